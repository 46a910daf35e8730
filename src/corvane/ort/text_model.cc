#include "corvane/ort/text_model.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <climits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "support/internal_error.h"

namespace corvane::ort {

extern const std::uint8_t kOnnxModelDescriptorSet[];
extern const std::size_t kOnnxModelDescriptorSet_size;

namespace {
namespace pb = google::protobuf;

class Schema {
 public:
  Schema() {
    pb::FileDescriptorSet set;
    if (!set.ParseFromArray(kOnnxModelDescriptorSet, static_cast<int>(kOnnxModelDescriptorSet_size)))
      throw support::InternalError("the embedded ONNX descriptor set must be valid");
    for (const auto& file : set.file())
      if (!pool_.BuildFile(file)) throw support::InternalError("the embedded ONNX descriptor set must be valid");
    const pb::Descriptor* model = pool_.FindMessageTypeByName("onnx.ModelProto");
    if (!model) throw support::InternalError("the embedded ONNX schema must define onnx.ModelProto");
    prototype_ = factory_.GetPrototype(model);
  }
  const pb::Message* prototype() const { return prototype_; }

 private:
  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_{&pool_};
  const pb::Message* prototype_ = nullptr;
};

class FirstError : public pb::io::ErrorCollector {
 public:
  void AddError(int line, pb::io::ColumnNumber column, const std::string& message) override {
    if (!text) text = fmt::format("{}:{}: {}", line + 1, column + 1, message);
  }
  std::optional<std::string> text;
};

}  // namespace

tl::expected<std::string, std::string> model_proto_from_text(std::string_view text) {
  static const Schema schema;
  std::unique_ptr<pb::Message> message(schema.prototype()->New());
  FirstError errors;
  pb::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  if (text.size() > static_cast<size_t>(INT_MAX)) return tl::unexpected(std::string("text model exceeds 2 GiB"));
  if (!parser.ParseFromString(std::string(text), message.get()))
    return tl::unexpected(errors.text.value_or("invalid text-format model"));
  std::string out;
  if (!message->SerializeToString(&out)) return tl::unexpected(std::string("the model cannot be encoded"));
  return out;
}

namespace {

GraphValueInfo value_info_of(const pb::Message& v) {
  const pb::Reflection* r = v.GetReflection();
  const pb::Descriptor* d = v.GetDescriptor();
  GraphValueInfo out;
  out.name = r->GetString(v, d->FindFieldByName("name"));
  const pb::FieldDescriptor* type_field = d->FindFieldByName("type");
  if (!r->HasField(v, type_field)) return out;
  const pb::Message& type = r->GetMessage(v, type_field);
  const pb::Reflection* tr = type.GetReflection();
  GraphValueType vt;
  const pb::OneofDescriptor* value = type.GetDescriptor()->FindOneofByName("value");
  const pb::FieldDescriptor* set_case = value ? tr->GetOneofFieldDescriptor(type, value) : nullptr;
  if (set_case) {
    if (set_case->name() != "tensor_type") {
      vt.value_case.emplace(std::nullopt);
    } else {
      const pb::Message& tensor = tr->GetMessage(type, set_case);
      const pb::Reflection* xr = tensor.GetReflection();
      const pb::Descriptor* xd = tensor.GetDescriptor();
      GraphTensorType t;
      t.elem_type = xr->GetInt32(tensor, xd->FindFieldByName("elem_type"));
      const pb::FieldDescriptor* shape_field = xd->FindFieldByName("shape");
      if (xr->HasField(tensor, shape_field)) {
        const pb::Message& shape = xr->GetMessage(tensor, shape_field);
        const pb::Reflection* sr = shape.GetReflection();
        const pb::FieldDescriptor* dims = shape.GetDescriptor()->FindFieldByName("dim");
        std::vector<std::optional<int64_t>> out_dims;
        for (int i = 0; i < sr->FieldSize(shape, dims); ++i) {
          const pb::Message& dim = sr->GetRepeatedMessage(shape, dims, i);
          const pb::FieldDescriptor* dv = dim.GetDescriptor()->FindFieldByName("dim_value");
          const pb::Reflection* dr = dim.GetReflection();
          if (dr->HasField(dim, dv) && dr->GetInt64(dim, dv) >= 0) {
            out_dims.emplace_back(dr->GetInt64(dim, dv));
          } else {
            out_dims.emplace_back(std::nullopt);
          }
        }
        t.shape = std::move(out_dims);
      }
      vt.value_case.emplace(std::move(t));
    }
  }
  out.type = std::move(vt);
  return out;
}

uint64_t external_length(const pb::Message& tensor) {
  const pb::Reflection* r = tensor.GetReflection();
  const pb::Descriptor* d = tensor.GetDescriptor();
  if (r->GetEnumValue(tensor, d->FindFieldByName("data_location")) != 1) return 0;
  const pb::FieldDescriptor* entries = d->FindFieldByName("external_data");
  for (int i = 0; i < r->FieldSize(tensor, entries); ++i) {
    const pb::Message& e = r->GetRepeatedMessage(tensor, entries, i);
    const pb::Descriptor* ed = e.GetDescriptor();
    if (e.GetReflection()->GetString(e, ed->FindFieldByName("key")) != "length") continue;
    const std::string text = e.GetReflection()->GetString(e, ed->FindFieldByName("value"));
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return 0;
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
        return UINT64_MAX;
    }
    return v;
  }
  return 0;
}

}  // namespace

tl::expected<ModelGraphInfo, std::string> decode_model_graph(std::string_view bytes) {
  static const Schema schema;
  std::unique_ptr<pb::Message> model(schema.prototype()->New());
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return tl::unexpected(std::string("model exceeds 2 GiB"));
  if (!model->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return tl::unexpected(std::string("the bytes are not a valid ONNX ModelProto"));
  ModelGraphInfo info;
  const pb::FieldDescriptor* graph_field = model->GetDescriptor()->FindFieldByName("graph");
  if (!model->GetReflection()->HasField(*model, graph_field)) return info;
  info.has_graph = true;
  const pb::Message& graph = model->GetReflection()->GetMessage(*model, graph_field);
  const pb::Reflection* r = graph.GetReflection();
  const pb::Descriptor* d = graph.GetDescriptor();
  for (const char* side : {"input", "output"}) {
    const pb::FieldDescriptor* f = d->FindFieldByName(side);
    auto& list = side[0] == 'i' ? info.inputs : info.outputs;
    for (int i = 0; i < r->FieldSize(graph, f); ++i) list.push_back(value_info_of(r->GetRepeatedMessage(graph, f, i)));
  }
  const pb::FieldDescriptor* nodes = d->FindFieldByName("node");
  for (int i = 0; i < r->FieldSize(graph, nodes); ++i) {
    const pb::Message& node = r->GetRepeatedMessage(graph, nodes, i);
    const pb::Reflection* nr = node.GetReflection();
    const pb::Descriptor* nd = node.GetDescriptor();
    const std::string domain = nr->GetString(node, nd->FindFieldByName("domain"));
    if (!domain.empty() && domain != "ai.onnx") continue;
    const std::string op = nr->GetString(node, nd->FindFieldByName("op_type"));
    const pb::FieldDescriptor* outs = nd->FindFieldByName("output");
    const pb::FieldDescriptor* ins = nd->FindFieldByName("input");
    ModelGraphInfo::Node entry;
    for (int o = 0; o < nr->FieldSize(node, outs); ++o) {
      entry.outputs.push_back(nr->GetRepeatedString(node, outs, o));
      info.producers[entry.outputs.back()] = op;
    }
    for (int k = 0; k < nr->FieldSize(node, ins); ++k) entry.inputs.push_back(nr->GetRepeatedString(node, ins, k));
    info.nodes.push_back(std::move(entry));
  }
  const pb::FieldDescriptor* inits = d->FindFieldByName("initializer");
  for (int i = 0; i < r->FieldSize(graph, inits); ++i) {
    const pb::Message& t = r->GetRepeatedMessage(graph, inits, i);
    info.initializers.insert(t.GetReflection()->GetString(t, t.GetDescriptor()->FindFieldByName("name")));
    if (__builtin_add_overflow(info.external_bytes, external_length(t), &info.external_bytes))
      info.external_bytes = UINT64_MAX;
  }
  return info;
}

tl::expected<WeightGraph, std::string> decode_weight_graph(std::string_view bytes) {
  static const Schema schema;
  std::unique_ptr<pb::Message> model(schema.prototype()->New());
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return tl::unexpected(std::string("model exceeds 2 GiB"));
  if (!model->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return tl::unexpected(std::string("the bytes are not a valid ONNX ModelProto"));
  const pb::FieldDescriptor* graph_field = model->GetDescriptor()->FindFieldByName("graph");
  if (!model->GetReflection()->HasField(*model, graph_field))
    return tl::unexpected(std::string("the model has no graph"));
  const pb::Message& graph = model->GetReflection()->GetMessage(*model, graph_field);
  const pb::Reflection* r = graph.GetReflection();
  const pb::Descriptor* d = graph.GetDescriptor();
  auto strings = [](const pb::Message& m, const char* name) {
    const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
    std::vector<std::string> out;
    for (int i = 0; i < m.GetReflection()->FieldSize(m, f); ++i)
      out.push_back(m.GetReflection()->GetRepeatedString(m, f, i));
    return out;
  };
  WeightGraph out;
  const pb::FieldDescriptor* nodes = d->FindFieldByName("node");
  for (int i = 0; i < r->FieldSize(graph, nodes); ++i) {
    const pb::Message& node = r->GetRepeatedMessage(graph, nodes, i);
    const pb::Reflection* nr = node.GetReflection();
    const pb::Descriptor* nd = node.GetDescriptor();
    out.nodes.push_back({nr->GetString(node, nd->FindFieldByName("op_type")),
                         nr->GetString(node, nd->FindFieldByName("domain")), strings(node, "input"),
                         strings(node, "output")});
  }
  for (const char* side : {"input", "output"}) {
    const pb::FieldDescriptor* f = d->FindFieldByName(side);
    auto& list = side[0] == 'i' ? out.inputs : out.outputs;
    for (int i = 0; i < r->FieldSize(graph, f); ++i) {
      const pb::Message& v = r->GetRepeatedMessage(graph, f, i);
      list.push_back(v.GetReflection()->GetString(v, v.GetDescriptor()->FindFieldByName("name")));
    }
  }
  const pb::FieldDescriptor* inits = d->FindFieldByName("initializer");
  for (int i = 0; i < r->FieldSize(graph, inits); ++i) {
    const pb::Message& t = r->GetRepeatedMessage(graph, inits, i);
    const pb::Reflection* tr = t.GetReflection();
    const pb::Descriptor* td = t.GetDescriptor();
    WeightGraphInitializer init;
    init.name = tr->GetString(t, td->FindFieldByName("name"));
    init.data_type = tr->GetInt32(t, td->FindFieldByName("data_type"));
    const pb::FieldDescriptor* dims = td->FindFieldByName("dims");
    for (int k = 0; k < tr->FieldSize(t, dims); ++k) init.dims.push_back(tr->GetRepeatedInt64(t, dims, k));
    const pb::FieldDescriptor* raw = td->FindFieldByName("raw_data");
    if (tr->GetEnumValue(t, td->FindFieldByName("data_location")) == 1) {
      init.recorded_bytes = external_length(t);
    } else if (tr->HasField(t, raw)) {
      init.recorded_bytes = tr->GetString(t, raw).size();
    }
    out.initializers.push_back(std::move(init));
  }
  return out;
}

}  // namespace corvane::ort
