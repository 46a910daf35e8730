// Models written by the Python `onnx` package decode to exactly the fields
// that the package itself reads from them. The generator writes each model
// beside a JSON rendering of every set field; this test renders the decoded
// records the same way and compares.
#include <gtest/gtest.h>

#include "testing/fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "ostrel/onnx/decode.h"
#include "ostrel/onnx/encode.h"
#include "ostrel/onnx/text_format.h"

namespace ostrel::onnx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Set fields only: zero scalars and empty lists are left out, present
// messages and set oneof members are kept, bytes render as hex.
class Dump {
 public:
  // Starts as an object, so a record with no set field renders as {} and not as null. The setters
  // return the same Dump, which lets one expression build a record and read `out` at its end.
  json out = json::object();

  // Narrower integers and enum values widen to int64 on the way in, so one setter serves them.
  // Where a set zero must show, callers assign to `out` directly.
  Dump& scalar(const char* name, std::int64_t v) {
    if (v != 0) out[name] = v;
    return *this;
  }
  // `list` would not compile for this element type, because `to_json` has no uint64 overload and
  // the others are equally good matches. Assigning the vector also keeps values above the int64
  // range unsigned.
  Dump& u64s(const char* name, const std::vector<std::uint64_t>& v) {
    if (!v.empty()) out[name] = v;
    return *this;
  }
  // Negative zero is dropped along with zero, as in the encoder, and NaN would be kept. A float is
  // widened exactly, so the expected JSON has to hold the widened value: 0.1f arrives as about
  // 0.100000001, not 0.1.
  Dump& real(const char* name, double v) {
    if (v != 0) out[name] = v;
    return *this;
  }
  Dump& text(const char* name, const std::string& v) {
    if (!v.empty()) out[name] = v;
    return *this;
  }
  // Hex gives arbitrary bytes a form that JSON text can hold; a byte such as FF alone is not valid
  // UTF-8.
  Dump& bytes(const char* name, const std::string& v) {
    if (!v.empty()) out[name] = hex(v);
    return *this;
  }
  Dump& bytes(const char* name, const RawBytes& v) {
    return bytes(name, std::string(v.begin(), v.end()));
  }
  // The element type picks the `to_json` overload. Elements are never filtered, so a default
  // record in a list appears as {} and the positions stay comparable.
  template <typename T>
  Dump& list(const char* name, const std::vector<T>& v) {
    if (!v.empty()) {
      json a = json::array();
      for (const auto& e : v) a.push_back(to_json(e));
      out[name] = a;
    }
    return *this;
  }
  // Needed beside `list` because a std::string element would otherwise be rendered as text.
  Dump& bytes_list(const char* name, const std::vector<std::string>& v) {
    if (!v.empty()) {
      json a = json::array();
      for (const auto& e : v) a.push_back(hex(e));
      out[name] = a;
    }
    return *this;
  }
  // A present message with nothing set renders as {}, while an absent one has no entry at all. The
  // comparison can thus tell the two apart.
  template <typename T>
  Dump& msg(const char* name, const Boxed<T>& v) {
    if (v) out[name] = to_json(*v);
    return *this;
  }

  // The loop variable is unsigned so that byte FF prints as "ff" and not as a negative number. The
  // width of two keeps leading zeros: 0A becomes "0a", so two digits always stand for one byte.
  static std::string hex(const std::string& v) {
    std::string s;
    for (unsigned char c : v) s += fmt::format("{:02x}", c);
    return s;
  }

  // Parsed JSON stores non-negative integers as unsigned while these are signed; nlohmann compares
  // the two kinds by value, so the difference does not matter.
  static json to_json(std::int64_t v) { return v; }
  static json to_json(std::int32_t v) { return v; }
  // Widened like the float passed to `real`, so list elements and single floats follow one rule.
  static json to_json(float v) { return static_cast<double>(v); }
  static json to_json(double v) { return v; }
  static json to_json(const std::string& v) { return v; }
  static json to_json(const StringStringEntryProto& m) { return Dump().text("key", m.key).text("value", m.value).out; }
  static json to_json(const OperatorSetIdProto& m) {
    return Dump().text("domain", m.domain).scalar("version", m.version).out;
  }
  static json to_json(const TensorProto::Segment& m) { return Dump().scalar("begin", m.begin).scalar("end", m.end).out; }
  // The order of the calls here and in the other overloads has no effect on the result, since
  // nlohmann's default object sorts its keys. What matters is that each name matches the one in
  // the generated JSON.
  static json to_json(const TensorProto& m) {
    return Dump()
        .list("dims", m.dims)
        .scalar("data_type", m.data_type)
        .msg("segment", m.segment)
        .list("float_data", m.float_data)
        .list("int32_data", m.int32_data)
        .bytes_list("string_data", m.string_data)
        .list("int64_data", m.int64_data)
        .text("name", m.name)
        .text("doc_string", m.doc_string)
        .bytes("raw_data", m.raw_data)
        .list("external_data", m.external_data)
        .scalar("data_location", m.data_location)
        .list("double_data", m.double_data)
        .u64s("uint64_data", m.uint64_data)
        .list("metadata_props", m.metadata_props)
        .out;
  }
  static json to_json(const SparseTensorProto& m) {
    return Dump().msg("values", m.values).msg("indices", m.indices).list("dims", m.dims).out;
  }
  static json to_json(const TensorShapeProto::Dimension& m) {
    Dump d;
    // Assigned directly, because `scalar` and `text` would drop a set zero or empty name. The
    // accessors return null for an alternative that is not set.
    if (m.dim_value()) d.out["dim_value"] = *m.dim_value();
    if (m.dim_param()) d.out["dim_param"] = *m.dim_param();
    return d.text("denotation", m.denotation).out;
  }
  static json to_json(const TensorShapeProto& m) { return Dump().list("dim", m.dim).out; }
  // At most one branch runs, and it stores its object even when that is {}, so an alternative with
  // no contents still shows which kind was chosen. With no alternative set, the result holds just
  // the denotation, if there is one.
  static json to_json(const TypeProto& m) {
    Dump d;
    if (auto* t = m.tensor_type()) {
      d.out["tensor_type"] = Dump().scalar("elem_type", t->elem_type).msg("shape", t->shape).out;
    } else if (auto* s = m.sequence_type()) {
      d.out["sequence_type"] = Dump().msg("elem_type", s->elem_type).out;
    } else if (auto* mp = m.map_type()) {
      d.out["map_type"] = Dump().scalar("key_type", mp->key_type).msg("value_type", mp->value_type).out;
    } else if (auto* o = m.optional_type()) {
      d.out["optional_type"] = Dump().msg("elem_type", o->elem_type).out;
    } else if (auto* sp = m.sparse_tensor_type()) {
      d.out["sparse_tensor_type"] = Dump().scalar("elem_type", sp->elem_type).msg("shape", sp->shape).out;
    } else if (auto* op = m.opaque_type()) {
      d.out["opaque_type"] = Dump().text("domain", op->domain).text("name", op->name).out;
    }
    return d.text("denotation", m.denotation).out;
  }
  // The `strings` entries are compared as hex through `bytes_list`, while names and documentation
  // stay readable text. Graph fields lead back to the graph overload, so nested bodies are
  // rendered to their full depth.
  static json to_json(const AttributeProto& m) {
    return Dump()
        .text("name", m.name)
        .text("ref_attr_name", m.ref_attr_name)
        .text("doc_string", m.doc_string)
        .scalar("type", m.type)
        .real("f", m.f)
        .scalar("i", m.i)
        .bytes("s", m.s)
        .msg("t", m.t)
        .msg("g", m.g)
        .msg("sparse_tensor", m.sparse_tensor)
        .msg("tp", m.tp)
        .list("floats", m.floats)
        .list("ints", m.ints)
        .bytes_list("strings", m.strings)
        .list("tensors", m.tensors)
        .list("graphs", m.graphs)
        .list("sparse_tensors", m.sparse_tensors)
        .list("type_protos", m.type_protos)
        .out;
  }
  static json to_json(const ValueInfoProto& m) {
    return Dump()
        .text("name", m.name)
        .msg("type", m.type)
        .text("doc_string", m.doc_string)
        .list("metadata_props", m.metadata_props)
        .out;
  }
  static json to_json(const IntIntListEntryProto& m) { return Dump().scalar("key", m.key).list("value", m.value).out; }
  static json to_json(const SimpleShardedDimProto& m) {
    Dump d;
    // Zero is a valid set value here too, so it bypasses `scalar`; the shard count below does not.
    if (m.dim_value()) d.out["dim_value"] = *m.dim_value();
    if (m.dim_param()) d.out["dim_param"] = *m.dim_param();
    return d.scalar("num_shards", m.num_shards).out;
  }
  static json to_json(const ShardedDimProto& m) {
    return Dump().scalar("axis", m.axis).list("simple_sharding", m.simple_sharding).out;
  }
  static json to_json(const ShardingSpecProto& m) {
    return Dump()
        .text("tensor_name", m.tensor_name)
        .list("device", m.device)
        .list("index_to_device_group_map", m.index_to_device_group_map)
        .list("sharded_dim", m.sharded_dim)
        .out;
  }
  static json to_json(const NodeDeviceConfigurationProto& m) {
    return Dump()
        .text("configuration_id", m.configuration_id)
        .list("sharding_spec", m.sharding_spec)
        .scalar("pipeline_stage", m.pipeline_stage)
        .out;
  }
  // Input and output lists keep their empty names, so a skipped optional input is compared by
  // position as well.
  static json to_json(const NodeProto& m) {
    return Dump()
        .list("input", m.input)
        .list("output", m.output)
        .text("name", m.name)
        .text("op_type", m.op_type)
        .text("domain", m.domain)
        .text("overload", m.overload)
        .list("attribute", m.attribute)
        .text("doc_string", m.doc_string)
        .list("metadata_props", m.metadata_props)
        .list("device_configurations", m.device_configurations)
        .out;
  }
  static json to_json(const TensorAnnotation& m) {
    return Dump()
        .text("tensor_name", m.tensor_name)
        .list("quant_parameter_tensor_names", m.quant_parameter_tensor_names)
        .out;
  }
  static json to_json(const GraphProto& m) {
    return Dump()
        .list("node", m.node)
        .text("name", m.name)
        .list("initializer", m.initializer)
        .list("sparse_initializer", m.sparse_initializer)
        .text("doc_string", m.doc_string)
        .list("input", m.input)
        .list("output", m.output)
        .list("value_info", m.value_info)
        .list("quantization_annotation", m.quantization_annotation)
        .list("metadata_props", m.metadata_props)
        .out;
  }
  static json to_json(const TrainingInfoProto& m) {
    return Dump()
        .msg("initialization", m.initialization)
        .msg("algorithm", m.algorithm)
        .list("initialization_binding", m.initialization_binding)
        .list("update_binding", m.update_binding)
        .out;
  }
  // `attribute` renders as an array of plain strings and `attribute_proto` as an array of objects,
  // following their element types.
  static json to_json(const FunctionProto& m) {
    return Dump()
        .text("name", m.name)
        .list("input", m.input)
        .list("output", m.output)
        .list("attribute", m.attribute)
        .list("attribute_proto", m.attribute_proto)
        .list("node", m.node)
        .text("doc_string", m.doc_string)
        .list("opset_import", m.opset_import)
        .text("domain", m.domain)
        .text("overload", m.overload)
        .list("value_info", m.value_info)
        .list("metadata_props", m.metadata_props)
        .out;
  }
  static json to_json(const DeviceConfigurationProto& m) {
    return Dump().text("name", m.name).scalar("num_devices", m.num_devices).list("device", m.device).out;
  }
  // The root of the rendering. A field missing from one of these chains shows up as a mismatch
  // once a fixture sets it, because the expected JSON lists it.
  static json to_json(const ModelProto& m) {
    return Dump()
        .scalar("ir_version", m.ir_version)
        .list("opset_import", m.opset_import)
        .text("producer_name", m.producer_name)
        .text("producer_version", m.producer_version)
        .text("domain", m.domain)
        .scalar("model_version", m.model_version)
        .text("doc_string", m.doc_string)
        .msg("graph", m.graph)
        .list("metadata_props", m.metadata_props)
        .list("training_info", m.training_info)
        .list("functions", m.functions)
        .list("configuration", m.configuration)
        .out;
  }
};

// Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that cannot
// be opened yields an empty string and no error from here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the fixture generator once into a temporary folder.
class PythonFixtures : public testing::Test {
 protected:
  // Runs once before the first test of the suite, and the outcome stays in `run_` for `SetUp` to
  // look at before each test. The tests share the folder, so files that one test adds are visible
  // to those after it.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<velk::testing::TempDir>("ostrel_onnx_fixtures");
    run_ = velk::testing::run_fixture_generator("tests/fixtures/onnx_models.py", dir_->path());
  }
  // Drops the folder object when the last test is done; `dir()` must not be called after this.
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { VELK_REQUIRE_FIXTURES(run_); }

  // A failed decode is reported under the model's name, then an empty model is returned so that
  // the calling test can go on. Callers that index into lists should check what they need first.
  static ModelProto load(const std::string& name) {
    const std::string bytes = read_file(dir() / (name + ".onnx"));
    auto model = decode_model_bytes(bytes);
    EXPECT_TRUE(model) << name << ": " << model.error().message();
    return model ? std::move(*model) : ModelProto{};
  }

  static fs::path dir() { return dir_->path(); }
  // Static because the suite-level setup runs without a fixture object, and because each test gets
  // a new object while the generated files are shared.
  static inline std::unique_ptr<velk::testing::TempDir> dir_;
  static inline velk::testing::FixtureRun run_;
};

TEST_F(PythonFixtures, EveryFieldMatchesThePythonDecode) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir())) {
    // The folder also holds the JSON renderings and what other tests write. Iteration does not
    // descend into subfolders, so models under "written" are not picked up.
    if (entry.path().extension() != ".onnx") continue;
    const std::string name = entry.path().stem().string();
    // The expected rendering shares the model's stem: "x.onnx" is compared with "x.json".
    const json expected = json::parse(read_file(dir() / (name + ".json")));
    EXPECT_EQ(Dump::to_json(load(name)), expected) << name;
    ++count;
  }
  // Without this count, a folder with no models in it would pass.
  EXPECT_EQ(count, 5);
}

TEST_F(PythonFixtures, FieldsTheLoaderReads) {
  const ModelProto cf = load("control_flow_opset21");
  // Stops the test before the graph is dereferenced below.
  ASSERT_TRUE(cf.graph);
  EXPECT_EQ(cf.opset_import[0].version, 21);
  const NodeProto& branch = cf.graph->node[0];
  EXPECT_EQ(branch.op_type, "If");
  ASSERT_EQ(branch.attribute.size(), 2u);
  // Attributes are checked by position, so this relies on the fixture storing the else branch
  // before the then branch.
  EXPECT_EQ(branch.attribute[0].type, AttributeProto::GRAPH);
  EXPECT_EQ(branch.attribute[0].name, "else_branch");
  EXPECT_EQ(branch.attribute[0].g->node[0].op_type, "Identity");
  EXPECT_EQ(branch.attribute[1].g->node[0].op_type, "Neg");
  // Reaches an initializer inside a graph held by an attribute, two levels below the model.
  EXPECT_EQ(cf.graph->node[1].attribute[0].g->initializer[0].name, "one");

  const ModelProto fn = load("functions_opset18");
  ASSERT_EQ(fn.functions.size(), 1u);
  EXPECT_EQ(fn.functions[0].overload, "v2");
  EXPECT_EQ(fn.functions[0].node[1].attribute[0].ref_attr_name, "alpha");
  // Exact comparison works because a float travels as its four bytes and is never converted to
  // decimal.
  EXPECT_EQ(fn.functions[0].attribute_proto[0].f, 0.1f);
  EXPECT_EQ(fn.graph->node[0].domain, "local.fns");

  const ModelProto t = load("tensors_opset17");
  // Relies on the generator adding the externally stored tensor last.
  const TensorProto& ext = t.graph->initializer.back();
  EXPECT_EQ(ext.data_location, TensorProto::EXTERNAL);
  EXPECT_EQ(ext.external_data[0], (StringStringEntryProto{"location", "weights.bin"}));
  ASSERT_EQ(t.graph->sparse_initializer.size(), 1u);
  EXPECT_EQ(t.graph->sparse_initializer[0].dims, (std::vector<std::int64_t>{2, 4}));
  // These are flat positions in the 2 by 4 tensor: 1 is row 0, column 1, and 7 is row 1, column 3.
  EXPECT_EQ(t.graph->sparse_initializer[0].indices->int64_data, (std::vector<std::int64_t>{1, 7}));

  const ModelProto mlp = load("mlp_opset13");
  EXPECT_EQ(mlp.metadata_props.size(), 2u);
  EXPECT_EQ(mlp.graph->node[0].metadata_props[0].key, "ostrel.placement");
  EXPECT_EQ(mlp.graph->initializer[0].raw_data.size(), 48u);
}

TEST_F(PythonFixtures, WrittenModelsLoadBackInTheOnnxPackage) {
  // A separate subfolder lets the rewritten models keep their file names without replacing the
  // originals that the script compares them with.
  const fs::path written = dir() / "written";
  fs::create_directories(written);
  std::string names;
  for (const auto& entry : fs::directory_iterator(dir())) {
    if (entry.path().extension() != ".onnx") continue;
    const std::string name = entry.path().stem().string();
    const ModelProto model = load(name);
    const std::vector<std::uint8_t> bytes = encode_linked_model(model);
    auto back = decode_model(bytes);
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    // Checks our own reader first, so a failure here is told apart from one in the Python check at
    // the end.
    EXPECT_EQ(*back, model) << name;
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before Python opens it.
    std::ofstream(written / (name + ".onnx"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Each name brings its own leading space and quotes, which is why the format string below has
    // no space before its last placeholder.
    names += " '" + name + "'";
  }
  const fs::path python = *velk::testing::project_python();
  const std::string cmd =
      fmt::format("'{}' '{}' '{}' '{}'{}", python.string(),
                  (velk::testing::source_dir() / "tests/fixtures/check_written_models.py").string(), dir().string(),
                  written.string(), names);
  // The test passes when the script exits with zero. It receives the original folder, the written
  // folder and then the model names.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// The structure-only decode sees what the full decode sees, level by level.
void expect_scan_matches(const ScanGraphProto& scan, const GraphProto& full) {
  // A failed ASSERT in this helper returns from the current level only; the caller carries on with
  // the next node or attribute.
  EXPECT_EQ(scan.name, full.name);
  // For graph metadata the number of entries is compared, not their contents; node metadata is
  // compared in full below.
  EXPECT_EQ(scan.metadata_props.size(), full.metadata_props.size());
  // The loop indexes both lists with one counter, so equal sizes must be settled first. The
  // graph's name is added to the message to show which level failed.
  ASSERT_EQ(scan.node.size(), full.node.size()) << full.name;
  for (std::size_t i = 0; i < full.node.size(); ++i) {
    const ScanNodeProto& sn = scan.node[i];
    const NodeProto& fn = full.node[i];
    EXPECT_EQ(sn.name, fn.name);
    EXPECT_EQ(sn.op_type, fn.op_type);
    EXPECT_EQ(sn.domain, fn.domain);
    ASSERT_EQ(sn.metadata_props.size(), fn.metadata_props.size());
    for (std::size_t k = 0; k < fn.metadata_props.size(); ++k) {
      EXPECT_EQ(sn.metadata_props[k].key, fn.metadata_props[k].key);
      EXPECT_EQ(sn.metadata_props[k].value, fn.metadata_props[k].value);
    }
    ASSERT_EQ(sn.attribute.size(), fn.attribute.size());
    for (std::size_t a = 0; a < fn.attribute.size(); ++a) {
      EXPECT_EQ(sn.attribute[a].name, fn.attribute[a].name);
      // Both sides must agree on presence before either box is dereferenced.
      ASSERT_EQ(sn.attribute[a].g.has_value(), fn.attribute[a].g.has_value());
      // Descends into the bodies of control-flow nodes, so an "If" inside a branch is compared as
      // well.
      if (fn.attribute[a].g) expect_scan_matches(*sn.attribute[a].g, *fn.attribute[a].g);
      ASSERT_EQ(sn.attribute[a].graphs.size(), fn.attribute[a].graphs.size());
      for (std::size_t k = 0; k < fn.attribute[a].graphs.size(); ++k) {
        expect_scan_matches(sn.attribute[a].graphs[k], fn.attribute[a].graphs[k]);
      }
    }
  }
}

TEST_F(PythonFixtures, ScanAgreesWithTheFullDecode) {
  for (const auto& entry : fs::directory_iterator(dir())) {
    if (entry.path().extension() != ".onnx") continue;
    const std::string name = entry.path().stem().string();
    // Adds the model's name to failures raised in the recursive helper, which does not know it.
    SCOPED_TRACE(name);
    const ModelProto full = load(name);
    const std::string bytes = read_file(entry.path());
    // The scan decoder takes unsigned bytes while the file was read as chars; the cast changes the
    // view, not the data.
    auto scan = ScanModelProto::decode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(scan) << scan.error().message();
    // Equal presence is established here, so testing the full model alone is enough before both
    // graphs are dereferenced at the end.
    ASSERT_EQ(scan->graph.has_value(), full.graph.has_value());
    ASSERT_EQ(scan->metadata_props.size(), full.metadata_props.size());
    for (std::size_t k = 0; k < full.metadata_props.size(); ++k) {
      EXPECT_EQ(scan->metadata_props[k].key, full.metadata_props[k].key);
      EXPECT_EQ(scan->metadata_props[k].value, full.metadata_props[k].value);
    }
    if (full.graph) expect_scan_matches(*scan->graph, *full.graph);
  }
}

// Our schema file against the schema that the `onnx` package carries:
// every message, nested message, enumeration, field number, type, label
// and oneof, and nothing more.
void expect_same_message(const google::protobuf::Descriptor* ours, const json& theirs) {
  namespace pb = google::protobuf;
  // The lookups that supply `ours` return null for an unknown name, so a message we lack fails
  // here instead of crashing.
  ASSERT_NE(ours, nullptr);
  SCOPED_TRACE(ours->full_name());
  // The equal count gives the "nothing more" half of the check. Once each of their field numbers
  // is also found in ours, no room is left for an extra field.
  ASSERT_EQ(static_cast<std::size_t>(ours->field_count()), theirs["fields"].size());
  for (const json& f : theirs["fields"]) {
    // Looked up by number and not by name, because the number is what appears in the encoded
    // bytes. A renamed field is then reported as a name mismatch.
    const pb::FieldDescriptor* field = ours->FindFieldByNumber(f["number"].get<int>());
    ASSERT_NE(field, nullptr) << f["name"];
    EXPECT_EQ(field->name(), f["name"].get<std::string>());
    EXPECT_EQ(static_cast<int>(field->type()), f["type"].get<int>()) << field->name();
    EXPECT_EQ(field->is_repeated(), f["repeated"].get<bool>()) << field->name();
    // Message and enum fields have a full type name, such as "onnx.TensorProto"; other fields give
    // an empty string, which the generated schema has to use as well.
    const std::string type_name = field->message_type() ? field->message_type()->full_name()
                                  : field->enum_type()  ? field->enum_type()->full_name()
                                                        : "";
    EXPECT_EQ(type_name, f["type_name"].get<std::string>()) << field->name();
    // The "real" variant ignores the hidden one-field oneof that protobuf creates for a proto3
    // `optional` field.
    const auto* oneof = field->real_containing_oneof();
    EXPECT_EQ(oneof ? oneof->name() : "", f["oneof"].get<std::string>()) << field->name();
  }
  ASSERT_EQ(static_cast<std::size_t>(ours->nested_type_count()), theirs["nested"].size());
  for (const auto& [name, nested] : theirs["nested"].items()) {
    // Nested messages are found through their parent, so a type declared at the wrong level fails
    // even if its fields match.
    expect_same_message(ours->FindNestedTypeByName(name), nested);
  }
  ASSERT_EQ(static_cast<std::size_t>(ours->enum_type_count()), theirs["enums"].size());
  for (const auto& [name, values] : theirs["enums"].items()) {
    const pb::EnumDescriptor* e = ours->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr) << name;
    ASSERT_EQ(static_cast<std::size_t>(e->value_count()), values.size());
    for (int i = 0; i < e->value_count(); ++i) {
      // Values are compared by index, so the two enums must also list them in the same order.
      EXPECT_EQ(e->value(i)->name(), values[i][0].get<std::string>());
      EXPECT_EQ(e->value(i)->number(), values[i][1].get<int>());
    }
  }
}

TEST_F(PythonFixtures, SchemaMatchesTheOnnxPackage) {
  namespace pb = google::protobuf;
  const json theirs = json::parse(read_file(dir() / "schema.json"));
  pb::FileDescriptorSet set;
  const auto bytes = onnx_descriptor_set();
  // The descriptor set is itself an encoded protobuf message, so the library's own parser can read
  // it.
  ASSERT_TRUE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  // One file means the schema has no imports packed beside it, which allows it to be built alone
  // below.
  ASSERT_EQ(set.file_size(), 1);
  const pb::FileDescriptorProto& file_proto = set.file(0);
  EXPECT_EQ(file_proto.name(), "onnx.proto3");
  EXPECT_EQ(file_proto.package(), "onnx");
  EXPECT_EQ(file_proto.syntax(), "proto3");
  EXPECT_EQ(file_proto.options().optimize_for(), pb::FileOptions::LITE_RUNTIME);
  // Source information holds comments and positions. It is kept on request when a descriptor set
  // is made, so its presence has to be tested separately.
  EXPECT_TRUE(file_proto.has_source_code_info());

  // The pool owns the descriptors built from it and must outlive `file` and the pointers obtained
  // through it.
  pb::DescriptorPool pool;
  // Besides converting the data, this validates it: the result is null for an unresolved type name
  // or a clashing field number.
  const pb::FileDescriptor* file = pool.BuildFile(file_proto);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(theirs["package"], "onnx");
  // As with fields, the equal count together with the lookup of each name rules out extra
  // top-level messages.
  ASSERT_EQ(static_cast<std::size_t>(file->message_type_count()), theirs["messages"].size());
  for (const auto& [name, message] : theirs["messages"].items()) {
    expect_same_message(file->FindMessageTypeByName(name), message);
  }
  // Top-level enums are not reached through any message, so they need this second pass with the
  // same positional comparison.
  ASSERT_EQ(static_cast<std::size_t>(file->enum_type_count()), theirs["enums"].size());
  for (const auto& [name, values] : theirs["enums"].items()) {
    const pb::EnumDescriptor* e = file->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr) << name;
    ASSERT_EQ(static_cast<std::size_t>(e->value_count()), values.size()) << name;
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), values[i][0].get<std::string>());
      EXPECT_EQ(e->value(i)->number(), values[i][1].get<int>());
    }
  }
}

TEST_F(PythonFixtures, TextFormOfAPythonModelEncodesTheSameModel) {
  // The onnx package prints the text form; parsing it back must give the
  // model that the binary file decodes to.
  const fs::path python = *velk::testing::project_python();
  // The extension keeps this file out of the loops that look for ".onnx" in the shared folder.
  const fs::path text_path = dir() / "tensors_opset17.textproto";
  // The script sits in double quotes for the shell so that it can use single quotes itself, and
  // the paths go in as arguments. External data is not loaded, because this model names a weights
  // file and loading would change the tensor being compared.
  const std::string cmd = fmt::format(
      "'{}' -c \"import onnx,sys; from google.protobuf import text_format; "
      "m = onnx.load(sys.argv[1], load_external_data=False); open(sys.argv[2], 'w').write(text_format.MessageToString(m))\" '{}' '{}'",
      python.string(), (dir() / "tensors_opset17.onnx").string(), text_path.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The text parser returns encoded bytes, not a record, so they go through the same decoder as a
  // model file.
  auto bytes = parse_text_format_model(read_file(text_path));
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto model = decode_model_bytes(*bytes);
  ASSERT_TRUE(model) << model.error().message();
  // Records are compared and not bytes, since two valid encodings of one model may order or pack
  // their fields differently.
  EXPECT_EQ(*model, load("tensors_opset17"));
}

}  // namespace
}  // namespace ostrel::onnx
