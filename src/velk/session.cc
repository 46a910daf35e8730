/*
 * Implements the Python InferenceSession class and the load function on top of the ostrel runtime
 * session. Loading checks the providers, gives the model's bytes or path to a builder and copies
 * the input and output descriptions into a SessionRecord. A run turns the Python feed into host
 * tensors, passes them to the runtime under the record's lock and converts the selected outputs
 * into numpy arrays, value wrappers or an outputs object. The functions Python calls run inside
 * py::guarded, so the inner ones return errors as values and throw only for broken invariants or
 * lack of memory.
 */
#include "velk/session.h"

#include <filesystem>

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "ostrel/session/run/run.h"
#include "ostrel/session/session_builder.h"
#include "ostrel/session/tensor/tensor.h"
#include "support/allocation_note.h"
#include "support/debug_fmt.h"
#include "support/internal_error.h"
#include "velk/bound_session.h"
#include "velk/convert.h"
#include "velk/dlpack_import.h"
#include "velk/py/args.h"
#include "velk/py/object.h"
#include "velk/session_errors.h"
#include "velk/value_classes.h"
#include "velk/velk_value.h"

namespace velk {

// Constructor and destructor are defined where RtSession is a complete type, which destroying the
// owned session requires.
SessionRecord::SessionRecord() = default;
SessionRecord::~SessionRecord() = default;

namespace {

namespace ss = ostrel::session;
using ostrel::ir::DataType;
using py::DeferredException;
using py::fetched;
using py::PyRef;
using py::PyResult;
using ss::Tensor;

// The record is held by pointer because new_instance moves the payload into the Python object, and
// the record contains a mutex, which cannot be moved. Its address therefore stays the same for the
// life of the session.
struct SessionPayload {
  std::unique_ptr<SessionRecord> record;
};

// The default provider, the one name check_providers accepts, and what a loaded session reports.
constexpr const char* kCpuProvider = "CPUExecutionProvider";

// Reinterprets the object's memory without a type check, so self has to be an instance created
// with SessionPayload. The reference is valid only while that object is alive.
SessionRecord& record_of(PyObject* self) { return *py::payload_of<SessionPayload>(self).record; }

template <typename T>
std::vector<std::string> names_of(const std::vector<T>& descs) {
  std::vector<std::string> out;
  out.reserve(descs.size());
  for (const auto& d : descs) out.push_back(d.name);
  return out;
}

PyResult<PyRef> str_list(const std::vector<std::string>& names) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return tl::unexpected(DeferredException::fetch());
  for (size_t i = 0; i < names.size(); ++i) {
    auto s = py::py_str(names[i]);
    if (!s) return tl::unexpected(std::move(s.error()));
    // PyList_SET_ITEM takes over the reference, hence release(). It does not drop an old item,
    // which is fine because a slot of a new list is still null.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s->release());
  }
  return list;
}

// Text of a str, or the object's repr for anything that cannot be read as one.
std::string key_text(PyObject* key) {
  if (PyUnicode_Check(key)) {
    if (auto t = py::utf8(key)) return *t;
    // A str without a UTF-8 form, such as one holding a lone surrogate, falls through to its repr,
    // which shows the odd character as an escape.
    PyErr_Clear();
  }
  PyRef r = PyRef::steal(PyObject_Repr(key));
  if (r) {
    if (auto t = py::utf8(r.get())) return *t;
  }
  // The text only serves to word another error, so a failing repr is dropped here. Left pending,
  // it would get mixed up with the error being reported.
  PyErr_Clear();
  return "<unprintable key>";
}

// ---- Loading ---------------------------------------------------------------

// UTF-8 of a str with every lone surrogate replaced by U+FFFD.
std::string lossy_utf8(PyObject* str) {
  // The interpreter's own encoder does the work for ordinary text. It fails on a lone surrogate;
  // that error is then cleared and the loop below encodes the string one code point at a time.
  Py_ssize_t len = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &len)) return std::string(data, static_cast<size_t>(len));
  PyErr_Clear();
  std::string out;
  const Py_ssize_t n = PyUnicode_GetLength(str);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(str, i);
    // The replacement is below 0x10000 and so takes the three-byte branch: 0xFFFD splits into 0xF,
    // 0x3F and 0x3D, which gives the bytes EF BF BD.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes carry 11 bits. U+00E9 splits into 3 and 0x29 and becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Four bytes carry 21 bits. U+1F600 splits into 0, 0x1F, 0x18 and 0 and becomes F0 9F 98 80.
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Passes only a non-empty list in which each name is the CPU provider. The first other name
// decides the error, so a list of CUDA followed by CPU is refused and does not fall back to the
// CPU. The lists load builds for its cuda and metal devices go through the same check.
PyResult<int> check_providers(const std::vector<std::string>& providers) {
  if (providers.empty()) {
    return tl::unexpected(py::value_error(
        "providers must be a non-empty list; pass [\"CPUExecutionProvider\"] or omit the argument for the default"));
  }
  for (const auto& p : providers) {
    if (p == kCpuProvider) continue;
    if (p == "CUDAExecutionProvider") {
      return tl::unexpected(py::value_error(
          "CUDAExecutionProvider is unavailable at runtime: velk could not construct a CUDA provider with a loadable "
          "driver, CUDA libraries, and device. Install a CUDA-enabled velk wheel plus its `cuda` extra, verify the "
          "NVIDIA driver, or request only \"CPUExecutionProvider\"."));
    }
    return tl::unexpected(py::value_error(fmt::format("unknown execution provider {}. Available providers on this machine: {}",
                                                      support::debug_str(p),
                                                      support::debug_str_list(std::vector<std::string>{kCpuProvider}))));
  }
  return 0;
}

std::vector<IoDesc> copy_descs(const std::vector<ss::ValueIoMeta>& metas) {
  std::vector<IoDesc> out;
  out.reserve(metas.size());
  // Copies the values, because the loaded session is moved away afterwards and the descriptions
  // are later read without the session lock.
  for (const auto& m : metas) out.push_back(IoDesc{m.name, m.dims, m.dtype, m.sequence});
  return out;
}

// The model's bytes as the load reads them: the serialized bytes, or the
// file with the external weight files beside it.
std::string model_size_text(PyObject* model, const std::string& path) {
  // The text is built before each load, not only after a failure, so the bytes case answers from
  // the object's own size and touches no file.
  if (PyBytes_Check(model)) return fmt::format("{} bytes of model", PyBytes_GET_SIZE(model));
  namespace fs = std::filesystem;
  std::error_code ec;
  // The calls that read the file system use the error-code overloads: the text only explains a
  // possible later failure, and an unreadable directory must not make the load itself fail.
  uint64_t bytes = fs::file_size(path, ec);
  if (ec) return "size unknown";
  // External weights sit beside it under names that extend the file's.
  const fs::path file(path);
  const std::string name = file.filename().string();
  // A bare file name has an empty parent path, so the current directory is listed instead. An
  // error during the listing ends the loop and keeps the sum reached so far.
  for (fs::directory_iterator it(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // A code of its own, because the loop condition tests ec. An entry whose size cannot be read
    // is left out of the sum and the listing goes on.
    std::error_code size_ec;
    // The entry has to be longer than the model's name and start with it. For model.onnx this adds
    // model.onnx.data, while model.onnx itself, already counted above, is not longer and is not
    // added twice.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0)
      if (const auto extra = it->file_size(size_ec); !size_ec) bytes += extra;
  }
  return fmt::format("model and weight files of {} bytes", bytes);
}

PyResult<std::unique_ptr<SessionRecord>> resolve_providers_and_load(PyObject* model,
                                                                    const std::vector<std::string>& providers) {
  // Checked first, so a bad provider list is reported before the model is looked at.
  if (auto r = check_providers(providers); !r) return tl::unexpected(std::move(r.error()));
  ss::SessionBuilder builder;
  std::string source;
  if (PyBytes_Check(model)) {
    // The bytes are copied into a vector, so the builder does not depend on the memory of the
    // Python object.
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(model));
    const auto size = static_cast<size_t>(PyBytes_GET_SIZE(model));
    // Stands in for the path in error texts: a model of 4096 bytes is called <4096 bytes>.
    source = fmt::format("<{} bytes>", size);
    // The setters update the builder in place.
    std::move(builder).model_bytes(std::vector<uint8_t>(data, data + size));
  } else {
    // str() gives a str or a pathlib path as its text, and other objects are not refused by type.
    // The number 5 becomes the path "5" and is reported as not found if no such file exists. Only
    // an object whose str() fails gets the type error.
    PyRef text = PyRef::steal(PyObject_Str(model));
    if (!text) {
      PyErr_Clear();
      return tl::unexpected(py::type_error(
          "InferenceSession(path_or_bytes): expected a filesystem path (str/os.PathLike) or model bytes"));
    }
    source = lossy_utf8(text.get());
    struct stat st;
    // A NUL inside the text would end the C string early and make stat look at a shorter path, so
    // it is refused before stat is called.
    if (source.find('\0') != std::string::npos || ::stat(source.c_str(), &st) != 0) {
      return tl::unexpected(py::file_not_found_error(fmt::format(
          "model file not found: {}. Pass a path to an existing .onnx file, or pass the serialized model as bytes.",
          support::debug_str(source))));
    }
    std::move(builder).model_path(source);
  }
  // Out of memory anywhere in the load names the model and its size.
  auto loaded = support::while_allocating(
      fmt::format("the session of the model {} ({})", support::debug_str(source), model_size_text(model, source)),
      std::nullopt, [&] { return ss::load_session(std::move(builder)); });
  if (!loaded) return tl::unexpected(load_error_to_pyerr(source, std::move(loaded.error())));
  auto rec = std::make_unique<SessionRecord>();
  rec->inputs = copy_descs(loaded->inputs);
  rec->overridable = copy_descs(loaded->overridable_inputs);
  rec->outputs = copy_descs(loaded->outputs);
  // The caller's list is not kept. check_providers let nothing but the CPU provider through, so a
  // list naming it twice is still reported as one entry.
  rec->providers = {kCpuProvider};
  // Has to follow the three copies above, because it moves the loaded session, descriptions
  // included, into the record.
  rec->session = std::make_unique<ss::RtSession>(std::move(*loaded));
  return rec;
}

// Shared by the constructor and load, each passing its own argument spec. A null providers_arg
// stands for an argument that was not given and selects the CPU default, while an empty list is
// passed on and refused by check_providers.
PyResult<PyRef> new_session(PyTypeObject* type, PyObject* model, PyObject* providers_arg, const py::ArgSpec& spec) {
  std::vector<std::string> providers{kCpuProvider};
  if (providers_arg != nullptr) {
    auto list = py::arg_name_list(spec, "providers", providers_arg);
    if (!list) return tl::unexpected(std::move(list.error()));
    providers = std::move(*list);
  }
  auto rec = resolve_providers_and_load(model, providers);
  if (!rec) return tl::unexpected(std::move(rec.error()));
  return py::new_instance(type, SessionPayload{std::move(*rec)});
}

// The order of the names fixes the slot indexes the entry points read. For load, path is slot 0,
// and the keyword-only device and providers are slots 1 and 2. An optional argument that was left
// out shows up as a null slot.
const py::ArgSpec kNewSpec{"InferenceSession", {"path_or_bytes", "providers"}, 1};
const py::ArgSpec kLoadSpec{"load", {"path"}, 1, {"device", "providers"}};

// The whole load happens in __new__, and the object is allocated only after it succeeded. A method
// therefore never meets a session without a record.
PyObject* session_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto slots = py::parse_call_args(kNewSpec, args, kwargs);
    if (!slots) return tl::unexpected(std::move(slots.error()));
    return new_session(type, (*slots)[0], (*slots)[1], kNewSpec);
  });
}

// Changes only the letters A to Z and does not ask the C locale, so device names compare the same
// under any locale. Bytes of non-ASCII UTF-8 text pass unchanged.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

PyObject* load_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto slots = py::parse_args(kLoadSpec, args, nargs, kwnames);
    if (!slots) return tl::unexpected(std::move(slots.error()));
    PyObject* path = (*slots)[0];
    PyObject* device_arg = (*slots)[1];
    PyObject* providers_arg = (*slots)[2];
    std::string device = "cpu";
    if (device_arg != nullptr) {
      auto d = py::arg_text(kLoadSpec, "device", device_arg);
      if (!d) return tl::unexpected(std::move(d.error()));
      device = std::move(*d);
    }
    // Creates the class if nothing has asked for it yet. The pointer is not an owned reference;
    // the type stays alive for the whole process.
    auto type = inference_session_type();
    if (!type) return tl::unexpected(std::move(type.error()));
    // An explicit provider list wins; the device is then not interpreted.
    if (providers_arg != nullptr) return new_session(*type, path, providers_arg, kLoadSpec);
    // Without a colon, find gives npos and substr(0, npos) is the whole text. So "cuda" has the
    // kind cuda and no ordinal, and "CUDA:1" has the kind cuda and the ordinal "1".
    const size_t colon = device.find(':');
    const std::string kind = ascii_lower(device.substr(0, colon));
    PyRef providers;
    if (kind == "cpu") {
      providers = PyRef::steal(Py_BuildValue("[s]", kCpuProvider));
    } else if (kind == "cuda" || kind == "gpu") {
      if (colon != std::string::npos) {
        const std::string ordinal = device.substr(colon + 1);
        // Only the form of the ordinal is tested: "cuda:" and "cuda:-1" are refused, "cuda:1"
        // passes. The emptiness test is needed because all_of is true for an empty range. The
        // number does not go into the provider list.
        if (ordinal.empty() || !std::all_of(ordinal.begin(), ordinal.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return tl::unexpected(py::value_error(fmt::format(
              "invalid CUDA device ordinal in {}: expected a non-negative integer after ':', e.g. \"cuda:0\".",
              support::debug_str(device))));
        }
      }
      providers = PyRef::steal(Py_BuildValue("[ss]", "CUDAExecutionProvider", kCpuProvider));
    } else if (kind == "metal" || kind == "coreml") {
      providers = PyRef::steal(Py_BuildValue("[ss]", "CoreMLExecutionProvider", kCpuProvider));
    } else {
      return tl::unexpected(py::value_error(fmt::format(
          "unknown device {}. Supported devices: \"cpu\", \"cuda\" (or \"cuda:N\"), \"metal\". For full control pass "
          "providers=[...] instead.",
          support::debug_str(device))));
    }
    // One check for the three Py_BuildValue calls above, which return null with an exception
    // pending when they fail.
    if (!providers) return tl::unexpected(DeferredException::fetch());
    return new_session(*type, path, providers.get(), kLoadSpec);
  });
}

// The flags tell the interpreter the real signature of load_fn, which differs from PyCFunction;
// the cast goes through void (*)() so that compilers do not warn about the mismatch. A function
// object keeps a pointer to this definition, so it needs static storage.
PyMethodDef kLoad = {
    "load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_fn)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "load(path, *, device=None, providers=None)\n--\n\n`velk.load(path, *, device=None, providers=None)` \xE2\x80\x94 "
    "friendly loader that\nreturns a callable [`InferenceSession`].\n\n`device` is sugar over provider selection "
    "(`\"cpu\"` default, `\"cuda\"`/\n`\"cuda:N\"`, `\"metal\"`). If `providers` is given it wins and `device` is\n"
    "ignored (the advanced escape hatch). This just calls through to the existing\n`InferenceSession(path, "
    "providers=...)` constructor."};

// ---- Running ---------------------------------------------------------------

struct FeedEntry {
  // An entry owns its tensor or sequence. The run inputs built from it hold plain pointers, so the
  // vector of entries must outlive the run and must not grow once those pointers are taken.
  std::string name;
  // One of the two: a tensor input, or a sequence input given as a list.
  std::optional<Tensor> tensor;
  std::optional<ss::SequenceValue> sequence;
};

// Two parallel vectors: names[i] belongs to values[i], in the order the caller selected.
struct CoreResult {
  std::vector<std::string> names;
  std::vector<ss::SessionOutput> values;
};

// A sequence output's elements as tensors of their own, in order.
PyResult<std::vector<Tensor>> sequence_tensors(const std::string& name, const ss::SequenceValue& seq) {
  // One element that cannot be read or rebuilt fails the whole output, so a caller never gets a
  // list shorter than the sequence.
  std::vector<Tensor> out;
  out.reserve(seq.tensors.size());
  for (const ss::SequenceTensor& e : seq.tensors) {
    auto bytes = e.contiguous_bytes();
    if (!bytes) {
      return tl::unexpected(py::runtime_error(
          fmt::format("output {}: cannot read a sequence element: {}", support::debug_str(name), bytes.error().message())));
    }
    auto t = Tensor::from_host_data(e.dtype(), std::vector<uint64_t>(e.shape().begin(), e.shape().end()), *bytes);
    if (!t) {
      return tl::unexpected(py::runtime_error(
          fmt::format("output {}: cannot build a sequence element: {}", support::debug_str(name), t.error().message())));
    }
    out.push_back(std::move(*t));
  }
  return out;
}

// The tensor of an output that a single value must hold.
PyResult<Tensor> tensor_output(const std::string& name, ss::SessionOutput& value) {
  // The tensor is moved out, so the caller must not read value again afterwards. For a sequence
  // get_if gives null and value is left as it was.
  if (auto* t = std::get_if<Tensor>(&value)) return std::move(*t);
  return tl::unexpected(py::runtime_error(fmt::format(
      "output {} is a sequence; call run() or run_with_values() to receive it as a list", support::debug_str(name))));
}

// Turns output names into indexes into rec.outputs, in the order asked for: with outputs a, b, c,
// the selection c, a gives 2, 0. No selection means all outputs in declared order, whereas an
// empty one gives no positions. A repeated name is let through here and refused in
// session_run_core once the outputs are handed out.
PyResult<std::vector<size_t>> resolve_selection(const SessionRecord& rec,
                                                const std::optional<std::vector<std::string>>& selection) {
  std::vector<size_t> positions;
  if (!selection) {
    for (size_t i = 0; i < rec.outputs.size(); ++i) positions.push_back(i);
    return positions;
  }
  for (const auto& name : *selection) {
    auto it = std::find_if(rec.outputs.begin(), rec.outputs.end(), [&](const IoDesc& d) { return d.name == name; });
    if (it == rec.outputs.end()) {
      return tl::unexpected(py::value_error(fmt::format("requested output {} is not a model output. Model outputs are: {}",
                                                        support::debug_str(name),
                                                        support::debug_str_list(names_of(rec.outputs)))));
    }
    positions.push_back(static_cast<size_t>(it - rec.outputs.begin()));
  }
  return positions;
}

// One feed value as a host tensor: borrowed (a plain numpy array through
// its buffer, anything else through DLPack) when possible, else copied
// through numpy.
PyResult<Tensor> feed_tensor(PyObject* numpy, const std::string& name, PyObject* value) {
  // Tries the routes from cheapest to dearest. The returned tensor may refer to memory the Python
  // object owns, and it may lie on a device, which is why both callers test is_host().
  auto ndarray = numpy_ndarray_type(numpy);
  if (!ndarray) return tl::unexpected(std::move(ndarray.error()));
  // An exact type match, so an instance of an ndarray subclass skips this route and goes to
  // DLPack. A failed borrow is no error either; the value simply moves on to the next route.
  if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == *ndarray) {
    if (auto borrowed = ndarray_borrow(value)) return std::move(*borrowed);
  }
  // There are three outcomes: an error ends the feed, a tensor is used as it is, and an empty
  // inner value means DLPack did not apply and numpy has to convert the object.
  auto imported = dlpack_import(value);
  if (!imported) return tl::unexpected(std::move(imported.error()));
  if (*imported) return std::move(**imported);
  auto host = numpy_to_tensor(numpy, name, value);
  if (!host) return tl::unexpected(std::move(host.error()));
  auto t = Tensor::from_host_data(host->dtype, host->shape, host->bytes);
  if (!t) {
    return tl::unexpected(py::value_error(fmt::format("input {}: failed to build a {} tensor of shape {}: {}",
                                                      support::debug_str(name), type_text(host->dtype),
                                                      support::debug_list(host->shape), t.error().message())));
  }
  return std::move(*t);
}

// A sequence input given as a list (or tuple) of arrays: one element per
// item, each converted like a tensor input; an empty list is an empty
// sequence of the declared element type.
PyResult<ss::SequenceValue> feed_sequence(PyObject* numpy, const std::string& name, ostrel::ir::DataType dtype,
                                          PyObject* value) {
  // Tested before PySequence_Fast, which would accept any iterable: a bare two-dimensional array
  // would be split into its rows and fed as a sequence of them.
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    return tl::unexpected(py::type_error(fmt::format("input {} is a sequence: pass a list of arrays, got {}",
                                                     support::debug_str(name), Py_TYPE(value)->tp_name)));
  }
  PyRef items = PyRef::steal(PySequence_Fast(value, "input sequence"));
  if (!items) return tl::unexpected(DeferredException::fetch());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  // An empty list has no item to take a type from, so the declared one is used. With items, each
  // element brings the type of its own tensor.
  if (n == 0) return ss::SequenceValue::empty(dtype);
  std::vector<ss::SequenceTensor> elements;
  elements.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    auto tensor = feed_tensor(numpy, name, item.get());
    if (!tensor) return tl::unexpected(std::move(tensor.error()));
    // feed_tensor can return a device tensor imported through DLPack, so each element is tested
    // and the message gives its index.
    if (!tensor->is_host()) {
      return tl::unexpected(py::runtime_error(
          fmt::format("input {}: sequence element {} is not in host memory", support::debug_str(name), i)));
    }
    // Type and shape are read before into_shared() consumes the tensor; the shape is copied
    // because tensor->shape() refers to the tensor.
    const ostrel::ir::DataType element_type = tensor->dtype();
    std::vector<uint64_t> shape(tensor->shape().begin(), tensor->shape().end());
    auto element = ss::SequenceTensor::from_shared(std::move(*tensor).into_shared(), element_type, std::move(shape),
                                                   {}, 0);
    if (!element) {
      return tl::unexpected(
          py::value_error(fmt::format("input {}: {}", support::debug_str(name), element.error().message())));
    }
    elements.push_back(std::move(*element));
  }
  auto seq = ss::sequence_construct(std::move(elements));
  if (!seq) return tl::unexpected(py::value_error(fmt::format("input {}: {}", support::debug_str(name), seq.error().message())));
  return std::move(*seq);
}

// The description of a feedable input: one the caller must feed, or one
// with a default.
const IoDesc* find_input(const SessionRecord& rec, std::string_view name) {
  // Looks at the required inputs first, then at those with a default. The returned pointer goes
  // into the record, so it is valid as long as the record's lists are not changed.
  for (const auto* list : {&rec.inputs, &rec.overridable})
    for (const IoDesc& d : *list)
      if (d.name == name) return &d;
  return nullptr;
}

// Walks the dict with PyDict_Next and converts the values in dict order. PyDict_Next does not
// notice changes, and a conversion can run user code, so the size is compared with the starting
// size after each one. The first bad entry ends the walk, and the tensors converted so far are
// dropped with the vector.
PyResult<std::vector<FeedEntry>> convert_feed(const SessionRecord& rec, PyObject* numpy, PyObject* dict) {
  std::vector<FeedEntry> feed;
  const Py_ssize_t size = PyDict_Size(dict);
  feed.reserve(static_cast<size_t>(size));
  Py_ssize_t pos = 0;
  while (true) {
    // PyDict_Next moves pos on to the following entry, so the position of this one is kept for the
    // second look after the conversion.
    const Py_ssize_t entry_pos = pos;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    if (!PyDict_Next(dict, &pos, &k, &v)) break;
    // Strong references: the conversion runs user code that may change the dict.
    PyRef key = PyRef::borrow(k);
    PyRef value = PyRef::borrow(v);
    if (!PyUnicode_Check(key.get())) return tl::unexpected(py::type_error("input_feed keys must be strings (input names)"));
    auto name = py::utf8(key.get());
    if (!name) return tl::unexpected(std::move(name.error()));
    // An input with a default is accepted as well as a required one; the error text lists the
    // required ones.
    const IoDesc* desc = find_input(rec, *name);
    if (desc == nullptr) {
      return tl::unexpected(py::value_error(fmt::format("unknown input {} in input_feed. Model inputs are: {}",
                                                        support::debug_str(*name),
                                                        support::debug_str_list(names_of(rec.inputs)))));
    }
    if (desc->sequence) {
      auto seq = feed_sequence(numpy, *name, desc->dtype, value.get());
      if (!seq) return tl::unexpected(std::move(seq.error()));
      if (PyDict_Size(dict) != size) return tl::unexpected(py::runtime_error("dictionary changed size during iteration"));
      feed.push_back(FeedEntry{std::move(*name), std::nullopt, std::move(*seq)});
      continue;
    }
    auto tensor = feed_tensor(numpy, *name, value.get());
    if (!tensor) return tl::unexpected(std::move(tensor.error()));
    // A DLPack import may give a tensor that stays on its device. The runtime is only handed host
    // memory, so such a tensor is refused here rather than during the run.
    if (!tensor->is_host()) {
      return tl::unexpected(py::runtime_error(fmt::format(
          "input {} is on {} but this session executes on CPU; running device-resident (CUDA) tensors requires CUDA "
          "session execution, which is not yet supported \xE2\x80\x94 pass a CPU tensor (e.g. tensor.cpu()) or build "
          "with CUDA session support.",
          support::debug_str(*name), ostrel::ir::debug(tensor->device()))));
    }
    // A user hook (__array__, __dlpack__, ...) may have changed the dict.
    if (PyDict_Size(dict) != size) return tl::unexpected(py::runtime_error("dictionary changed size during iteration"));
    // Reads the same position again. Deleting one key and adding another leaves the size equal,
    // but then a different key object may stand here. Comparing addresses is enough, because key
    // holds a reference and its address cannot be reused in the meantime.
    Py_ssize_t again = entry_pos;
    PyObject* k2 = nullptr;
    PyObject* v2 = nullptr;
    if (!PyDict_Next(dict, &again, &k2, &v2) || k2 != key.get()) {
      return tl::unexpected(py::runtime_error("dictionary keys changed during iteration"));
    }
    feed.push_back(FeedEntry{std::move(*name), std::move(*tensor), std::nullopt});
  }
  return feed;
}

// Takes the session lock. The interpreter lock is given up only while
// waiting for another thread's run, so waiting never blocks other threads.
std::unique_lock<std::mutex> take_session_lock(SessionRecord& rec) {
  // The usual case, a free session, is settled by try_to_lock without giving up the interpreter
  // lock.
  std::unique_lock<std::mutex> guard(rec.lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    // A thread that has waited here holds the session lock while it asks for the interpreter lock
    // again. If another thread waited for the session lock without releasing the interpreter lock,
    // neither could go on. The two macros open and close a block, so nothing between them may
    // return or touch Python objects.
    Py_BEGIN_ALLOW_THREADS guard.lock();
    Py_END_ALLOW_THREADS
  }
  return guard;
}

// Runs the session for run, run_with_values and direct calls. Selection, feed and required inputs
// are checked before the session lock is taken, so wrong arguments cost no run. It also matters
// that the feed is converted without the lock: user code called there may use this same session,
// and the mutex cannot be locked twice by one thread.
PyResult<CoreResult> session_run_core(SessionRecord& rec, PyObject* numpy,
                                      const std::optional<std::vector<std::string>>& selection, PyObject* feed_dict) {
  auto positions = resolve_selection(rec, selection);
  if (!positions) return tl::unexpected(std::move(positions.error()));
  auto feed = convert_feed(rec, numpy, feed_dict);
  if (!feed) return tl::unexpected(std::move(feed.error()));
  // Only the required inputs are demanded. One from rec.overridable may be missing, since the
  // model has a default for it.
  for (const auto& input : rec.inputs) {
    const bool given = std::any_of(feed->begin(), feed->end(), [&](const FeedEntry& e) { return e.name == input.name; });
    if (!given) {
      std::vector<std::string> provided;
      for (const auto& e : *feed) provided.push_back(e.name);
      return tl::unexpected(py::value_error(fmt::format("missing required input {} of type {} in input_feed (provided: {})",
                                                        support::debug_str(input.name),
                                                        input.sequence ? fmt::format("seq({})", type_text(input.dtype))
                                                                       : type_text(input.dtype),
                                                        support::debug_str_list(provided))));
    }
  }
  std::vector<ss::RunInput> run_inputs;
  run_inputs.reserve(feed->size());
  // The pointers go into feed, which is not changed from here on and lives until the function
  // returns. One of the two is null, depending on whether the entry is a tensor or a sequence.
  for (const auto& e : *feed)
    run_inputs.push_back(ss::RunInput{e.name, e.tensor ? &*e.tensor : nullptr, e.sequence ? &*e.sequence : nullptr});

  // Declared outside the block so that it outlives the lock. The error it starts with is replaced
  // by the assignment below.
  ss::SessionResult<std::vector<ss::SessionOutput>> result = ss::fail_internal("run did not start");
  {
    auto guard = take_session_lock(rec);
    // The flag is read and written under the session lock, so a thread that waited for a failing
    // run sees it set.
    if (rec.poisoned) return tl::unexpected(py::runtime_error("velk session mutex poisoned"));
    try {
      result = ss::run_session_outputs(*rec.session, run_inputs);
    } catch (...) {
      // An exception may have left the runtime session half changed, so later runs and
      // get_modelmeta are refused. This covers any exception, a lack of memory included. An error
      // value returned by the run does not set the flag, and the session can be used again. The
      // flag is set before unwinding releases the lock.
      rec.poisoned = true;
      throw;
    }
  }
  if (!result) return tl::unexpected(runtime_error_to_pyerr(std::move(result.error())));
  // The positions were worked out from rec.outputs and index the result below, so a shorter result
  // would be read past its end. A wrong count is a broken invariant and not the caller's mistake,
  // so it is thrown, and guarded raises it as the panic exception.
  if (result->size() != rec.outputs.size()) {
    throw support::InternalError(fmt::format("run_session returned {} outputs for {} declared graph outputs",
                                             result->size(), rec.outputs.size()));
  }
  // Each output is moved out at most once, and the optional records whether it is still there. For
  // the selection a, b, a the positions are 0, 1, 0; the third step finds slot 0 empty and reports
  // the repeat. By then the run has already taken place.
  std::vector<std::optional<ss::SessionOutput>> slots;
  slots.reserve(result->size());
  for (auto& t : *result) slots.emplace_back(std::move(t));
  CoreResult core;
  for (size_t p : *positions) {
    if (!slots[p]) {
      return tl::unexpected(py::value_error(fmt::format(
          "output {} was requested more than once; request each output at most once", support::debug_str(rec.outputs[p].name))));
    }
    core.names.push_back(rec.outputs[p].name);
    core.values.push_back(std::move(*slots[p]));
    // Moving from the value leaves the optional engaged, so without the reset a repeated name
    // would hand out a moved-from tensor.
    slots[p].reset();
  }
  return core;
}

// Builds the object that a call returns when it does not have exactly one output. It holds tensors
// only: a sequence among the outputs ends in the error of tensor_output.
PyResult<PyRef> make_outputs_from(CoreResult core) {
  OutputsData data;
  for (size_t i = 0; i < core.names.size(); ++i) {
    auto tensor = tensor_output(core.names[i], core.values[i]);
    if (!tensor) return tl::unexpected(std::move(tensor.error()));
    auto shared = std::make_shared<Tensor>(std::move(*tensor));
    // Type and shape are taken down now, because shared is null once it has been moved into
    // velkvalue_new below.
    data.dtypes.push_back(shared->dtype());
    data.shapes.emplace_back(shared->shape().begin(), shared->shape().end());
    auto value = velkvalue_new(core.names[i], std::move(shared));
    if (!value) return tl::unexpected(std::move(value.error()));
    data.values.push_back(std::move(*value));
  }
  // Moved only after the loop, which still needs the names for the values and the error texts.
  data.names = std::move(core.names);
  return make_outputs(std::move(data));
}

// The two specs differ only in the function name, which appears in error texts. In both, slot 0 is
// output_names and slot 1 is input_feed.
const py::ArgSpec kRunSpec{"run", {"output_names", "input_feed"}, 2};
const py::ArgSpec kRunValuesSpec{"run_with_values", {"output_names", "input_feed"}, 2};

PyObject* session_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto a = parse_run_args("run", args, nargs, kwnames);
    if (!a) return tl::unexpected(std::move(a.error()));
    return session_run_numpy(self, std::move(a->selection), a->feed);
  });
}

PyObject* session_run_with_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto a = parse_run_args("run_with_values", args, nargs, kwnames);
    if (!a) return tl::unexpected(std::move(a.error()));
    return session_run_values(self, std::move(a->selection), a->feed);
  });
}

PyObject* session_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // No selection is passed, so calling the session directly returns all of its outputs.
  return py::guarded<PyObject*>(nullptr, [&]() { return bind_call_inputs(self, args, kwargs, std::nullopt); });
}

PyObject* session_bind_outputs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    // The interpreter may pass either a null pointer or an empty tuple when there are no keywords,
    // so both are accepted.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
      return tl::unexpected(py::type_error("bind_outputs() takes no keyword arguments"));
    }
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
      if (!PyUnicode_Check(args[i])) {
        return tl::unexpected(py::type_error(fmt::format("bind_outputs() argument 'names': '{}' object cannot be converted to 'str'",
                                                         Py_TYPE(args[i])->tp_name)));
      }
      auto s = py::utf8(args[i]);
      if (!s) return tl::unexpected(std::move(s.error()));
      names.push_back(std::move(*s));
    }
    const SessionRecord& rec = record_of(self);
    if (names.empty()) return tl::unexpected(py::value_error("bind_outputs: pass at least one output name to select"));
    // The names are compared with the outputs now, so a misspelt one fails where it was written
    // and not at the first call of the proxy.
    for (const auto& n : names) {
      if (std::none_of(rec.outputs.begin(), rec.outputs.end(), [&](const IoDesc& d) { return d.name == n; })) {
        return tl::unexpected(py::value_error(fmt::format("bind_outputs: {} is not a model output. Model outputs are: {}",
                                                          support::debug_str(n),
                                                          support::debug_str_list(names_of(rec.outputs)))));
      }
    }
    // self is only borrowed during this call, so the proxy is given a reference of its own.
    return make_bound_session(std::move(names), PyRef::borrow(self));
  });
}

// ---- Descriptive accessors -------------------------------------------------

PyResult<PyRef> node_args(const std::vector<IoDesc>& descs) {
  // Each call builds a new list with new objects, so a caller may change what it gets without
  // affecting the record.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(descs.size())));
  if (!list) return tl::unexpected(DeferredException::fetch());
  for (size_t i = 0; i < descs.size(); ++i) {
    auto arg = make_node_arg(NodeArgData{descs[i].name, descs[i].dtype, descs[i].shape, descs[i].sequence});
    if (!arg) return tl::unexpected(std::move(arg.error()));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), arg->release());
  }
  return list;
}

// The accessors down to output_names take no session lock: they read lists filled during the load
// and not changed here afterwards. They therefore also answer while another thread runs the
// session, and after a run has poisoned it.
PyObject* session_get_inputs(PyObject* self, PyObject*) {
  return py::guarded<PyObject*>(nullptr, [&]() { return node_args(record_of(self).inputs); });
}
PyObject* session_get_outputs(PyObject* self, PyObject*) {
  return py::guarded<PyObject*>(nullptr, [&]() { return node_args(record_of(self).outputs); });
}
PyObject* session_get_providers(PyObject* self, PyObject*) {
  return py::guarded<PyObject*>(nullptr, [&]() { return str_list(record_of(self).providers); });
}
PyObject* session_input_names(PyObject* self, void*) {
  return py::guarded<PyObject*>(nullptr, [&]() { return str_list(names_of(record_of(self).inputs)); });
}
PyObject* session_output_names(PyObject* self, void*) {
  return py::guarded<PyObject*>(nullptr, [&]() { return str_list(names_of(record_of(self).outputs)); });
}

PyObject* session_get_modelmeta(PyObject* self, PyObject*) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    SessionRecord& rec = record_of(self);
    ModelMetadataData data;
    {
      // Unlike the descriptions, the metadata lies inside the runtime session, so it is copied
      // under the lock. The block ends before the Python object is built, which keeps the lock
      // from being held during that work.
      auto guard = take_session_lock(rec);
      if (rec.poisoned) return tl::unexpected(py::runtime_error("InferenceSession state is unavailable"));
      const ss::ModelMetadata& m = rec.session->metadata;
      data.producer_name = m.producer_name;
      data.graph_name = m.graph_name;
      data.domain = m.domain;
      // A model without a description gives an empty string, so Python sees no difference between
      // a missing and an empty one.
      data.description = m.description.value_or("");
      data.version = m.model_version;
      data.custom_metadata = m.metadata_props;
    }
    return make_model_metadata(std::move(data));
  });
}

// The interpreter keeps pointers into this table, so it must have static storage, and the null
// entry marks its end. In each doc text the part before the "--" line becomes __text_signature__
// and has to stay in that form for inspect.signature to read it.
PyMethodDef kSessionMethods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_run)), METH_FASTCALL | METH_KEYWORDS,
     "run($self, output_names, input_feed)\n--\n\nRun inference. Mirrors `onnxruntime.InferenceSession.run`.\n\n"
     "* `output_names` \xE2\x80\x94 list of outputs to return, or `None` for all outputs\n  in graph order.\n"
     "* `input_feed` \xE2\x80\x94 `{name: numpy.ndarray}` mapping every model input.\n\n"
     "Returns a list of numpy arrays, one per requested output."},
    {"run_with_values", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_run_with_values)),
     METH_FASTCALL | METH_KEYWORDS,
     "run_with_values($self, output_names, input_feed)\n--\n\nRun inference and return zero-copy-capable "
     "[`VelkValue`] wrappers instead\nof eagerly-copied numpy arrays.\n\nSame arguments and output selection as "
     "[`run`](Self::run), but each\nresult is an `velk.VelkValue` implementing the DLPack producer protocol\n"
     "(`__dlpack__` / `__dlpack_device__`), so `torch.from_dlpack(v)` /\n`np.from_dlpack(v)` borrow velk's output "
     "buffer with **no copy**. Each\nvalue also has a `.numpy()` method for the copy-based path.\n\n`run()` still "
     "returns plain numpy arrays; this is the opt-in zero-copy\nentry point, so existing onnxruntime-compatible "
     "callers are unaffected."},
    {"bind_outputs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_bind_outputs)),
     METH_FASTCALL | METH_KEYWORDS,
     "bind_outputs($self, *names)\n--\n\nReturn a lightweight [`BoundSession`] proxy that selects which outputs\n"
     "its calls return, without mutating this session.\n\n```python\nwith sess.bind_outputs(\"logits\") as s:\n"
     "    logits = s(x)             # only \"logits\" is returned\n# or without a `with`:\n"
     "s = sess.bind_outputs(\"logits\")\nlogits = s(x)\n```\n\nThe selected names are validated against the model "
     "outputs immediately,\nwith an actionable error, and are fixed for the life of the returned\nproxy. Selection is "
     "currently a return-value convenience: inference still\ncomputes all graph outputs. Computation pruning may be "
     "added as a future\noptimization. The proxy owns its own output list, so it is thread-/async-safe:\n"
     "overlapping calls on distinct proxies (or the base session) never clobber\neach other. This session's own "
     "`run()`/`run_with_values()`/`__call__`\nare entirely unaffected."},
    {"get_inputs", session_get_inputs, METH_NOARGS,
     "get_inputs($self)\n--\n\nModel input metadata as onnxruntime-style `NodeArg`s."},
    {"get_outputs", session_get_outputs, METH_NOARGS,
     "get_outputs($self)\n--\n\nModel output metadata as onnxruntime-style `NodeArg`s."},
    {"get_modelmeta", session_get_modelmeta, METH_NOARGS,
     "get_modelmeta($self)\n--\n\nModel-level metadata, matching `onnxruntime.InferenceSession.get_modelmeta`."},
    {"get_providers", session_get_providers, METH_NOARGS,
     "get_providers($self)\n--\n\nThe execution provider actually applied to this session."},
    {nullptr, nullptr, 0, nullptr},
};

// The null in the setter place makes both attributes read-only.
PyGetSetDef kSessionGetters[] = {
    {"input_names", session_input_names, nullptr, "Model input names in graph order (convenience over `get_inputs()`).",
     nullptr},
    {"output_names", session_output_names, nullptr,
     "Model output names in graph order (convenience over `get_outputs()`).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kSessionDoc =
    "InferenceSession(path_or_bytes, providers=None)\n--\n\nA loaded model ready for inference \xE2\x80\x94 the "
    "Python-facing mirror of\n`onnxruntime.InferenceSession`.\n\n"
    "Running the wrapped runtime session needs exclusive access to it, and a\nfree-threaded interpreter may call "
    "methods of one session concurrently, so\nthe runtime session sits behind a mutex: sharing a session between "
    "threads\nis sound without relying on the interpreter lock to serialise inference.";

}  // namespace

// Parses the two arguments shared by run and run_with_values. Any func_name other than "run"
// selects the spec of run_with_values.
py::PyResult<RunArgs> parse_run_args(const char* func_name, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  const py::ArgSpec& spec = std::string_view(func_name) == "run" ? kRunSpec : kRunValuesSpec;
  auto slots = py::parse_args(spec, args, nargs, kwnames);
  if (!slots) return tl::unexpected(std::move(slots.error()));
  RunArgs out;
  // None leaves the selection unset, which resolve_selection reads as all outputs.
  if ((*slots)[0] != Py_None) {
    auto names = py::arg_name_list(spec, "output_names", (*slots)[0]);
    if (!names) return tl::unexpected(std::move(names.error()));
    out.selection = std::move(*names);
  }
  // Subclasses of dict pass as well. Other mappings are refused, because convert_feed walks the
  // feed with PyDict_Next, which works on real dicts only.
  if (!PyDict_Check((*slots)[1])) {
    return tl::unexpected(py::type_error(fmt::format("{}() argument 'input_feed': '{}' object cannot be converted to 'PyDict'",
                                                     spec.func_name, Py_TYPE((*slots)[1])->tp_name)));
  }
  // A borrowed pointer: the arguments of the running call keep the dict alive, so a RunArgs must
  // not be kept beyond that call.
  out.feed = (*slots)[1];
  return out;
}

// Gives read access from outside. The caller has to keep the session object alive for as long as
// it uses the reference.
const SessionRecord& session_record(PyObject* session) { return record_of(session); }

// Runs the session and turns each selected output into a Python object.
template <typename Convert>
PyResult<PyRef> session_run_list(PyObject* session, std::optional<std::vector<std::string>> selection,
                                 PyObject* feed, Convert&& convert) {
  // numpy is needed on both sides of the run, for converting the feed and, in session_run_numpy,
  // for building the results.
  auto numpy = import_numpy();
  if (!numpy) return numpy;
  auto core = session_run_core(record_of(session), numpy->get(), selection, feed);
  if (!core) return tl::unexpected(std::move(core.error()));
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(core->names.size())));
  if (!list) return tl::unexpected(DeferredException::fetch());
  for (size_t i = 0; i < core->names.size(); ++i) {
    PyResult<PyRef> item;
    // For a tensor output followed by a sequence of two elements the result is [x, [y, z]].
    // convert may move a tensor out, so each one is passed to it once.
    if (auto* seq = std::get_if<ss::SequenceValue>(&core->values[i])) {
      // A sequence output is a list with one item per element.
      auto tensors = sequence_tensors(core->names[i], *seq);
      if (!tensors) return tl::unexpected(std::move(tensors.error()));
      PyRef elements = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(tensors->size())));
      if (!elements) return tl::unexpected(DeferredException::fetch());
      for (size_t k = 0; k < tensors->size(); ++k) {
        auto element = convert(numpy->get(), core->names[i], (*tensors)[k]);
        if (!element) return element;
        PyList_SET_ITEM(elements.get(), static_cast<Py_ssize_t>(k), element->release());
      }
      item = std::move(elements);
    } else {
      item = convert(numpy->get(), core->names[i], std::get<Tensor>(core->values[i]));
    }
    // Returning here drops the list while its later slots are still null, which list deallocation
    // allows.
    if (!item) return item;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

PyResult<PyRef> session_run_numpy(PyObject* session, std::optional<std::vector<std::string>> selection,
                                  PyObject* feed) {
  return session_run_list(session, std::move(selection), feed,
                          [](PyObject* numpy, const std::string& name, Tensor& tensor) {
                            // The tensor is not read again after the conversion, so it is given
                            // away rather than copied.
                            return tensor_into_numpy(numpy, name, std::move(tensor));
                          });
}

PyResult<PyRef> session_run_values(PyObject* session, std::optional<std::vector<std::string>> selection,
                                   PyObject* feed) {
  return session_run_list(session, std::move(selection), feed, [](PyObject*, const std::string& name, Tensor& tensor) {
    // The output goes into shared ownership, so the wrapper can keep the buffer after the result
    // of the run is gone.
    return velkvalue_new(name, std::make_shared<Tensor>(std::move(tensor)));
  });
}

// Builds a feed dict from the arguments of a call and runs it. A single positional argument that
// looks like a mapping supplies inputs by name, and keywords may add more. Otherwise positional
// arguments fill the required inputs in order and keywords name the rest. With inputs a and b,
// s(x, b=y) and s({"a": x, "b": y}) build the same feed.
PyResult<PyRef> bind_call_inputs(PyObject* session, PyObject* args, PyObject* kwargs,
                                 std::optional<std::vector<std::string>> selection) {
  auto numpy = import_numpy();
  if (!numpy) return numpy;
  SessionRecord& rec = record_of(session);
  PyRef feed = PyRef::steal(PyDict_New());
  if (!feed) return tl::unexpected(DeferredException::fetch());
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  // Only a lone argument can be the feed mapping. In s(d, x) the dict d is taken as the value of
  // the first input.
  PyObject* first = nargs == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  // Attribute errors while probing count as "not a mapping".
  const bool mapping =
      first != nullptr && PyObject_HasAttrString(first, "keys") == 1 && PyObject_HasAttrString(first, "items") == 1;
  if (mapping) {
    auto items = fetched(PyObject_CallMethod(first, "items", nullptr));
    if (!items) return items;
    auto iter = fetched(PyObject_GetIter(items->get()));
    if (!iter) return iter;
    // Each item is read by the indexes 0 and 1, so any indexable pair will do, not just a tuple.
    // The keys are not checked here; convert_feed refuses those that are not strings.
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    PyRef one = PyRef::steal(PyLong_FromLong(1));
    if (!zero || !one) return tl::unexpected(DeferredException::fetch());
    while (PyObject* raw = PyIter_Next(iter->get())) {
      PyRef item = PyRef::steal(raw);
      auto key = fetched(PyObject_GetItem(item.get(), zero.get()));
      if (!key) return key;
      auto value = fetched(PyObject_GetItem(item.get(), one.get()));
      if (!value) return value;
      if (PyDict_SetItem(feed.get(), key->get(), value->get()) < 0) return tl::unexpected(DeferredException::fetch());
    }
    // PyIter_Next returns null both at the end and on failure, and only a pending exception tells
    // the two apart.
    if (PyErr_Occurred()) return tl::unexpected(DeferredException::fetch());
    if (kwargs != nullptr) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(kwargs, &pos, &k, &v)) {
        // Tested before storing, because PyDict_SetItem would quietly replace the value from the
        // mapping. A negative answer means that hashing or comparing the key failed.
        int present = PyDict_Contains(feed.get(), k);
        if (present < 0) return tl::unexpected(DeferredException::fetch());
        if (present == 1) {
          return tl::unexpected(py::value_error(fmt::format(
              "input {} was supplied both in the feed mapping and as a keyword argument; provide it only once",
              support::debug_str(key_text(k)))));
        }
        if (PyDict_SetItem(feed.get(), k, v) < 0) return tl::unexpected(DeferredException::fetch());
      }
    }
  } else {
    const size_t n = static_cast<size_t>(nargs);
    const size_t m = rec.inputs.size();
    // Counts against the required inputs, so one with a default can be given only by keyword or in
    // a mapping. For two required inputs, three arrays are refused; one array passes, and
    // session_run_core reports the second input if no keyword supplies it.
    if (n > m) {
      return tl::unexpected(py::value_error(fmt::format(
          "too many positional inputs: got {}, but the model has {} input(s): {}. Pass at most {} positional "
          "array(s), or use keyword arguments by input name.",
          n, m, support::debug_str_list(names_of(rec.inputs)), m)));
    }
    for (size_t i = 0; i < n; ++i) {
      if (PyDict_SetItemString(feed.get(), rec.inputs[i].name.c_str(), PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i))) < 0)
        return tl::unexpected(DeferredException::fetch());
    }
    if (kwargs != nullptr) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(kwargs, &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) return tl::unexpected(py::type_error("keyword-argument input names must be strings"));
        auto name = py::utf8(k);
        if (!name) return tl::unexpected(std::move(name.error()));
        auto it = std::find_if(rec.inputs.begin(), rec.inputs.end(), [&](const IoDesc& d) { return d.name == *name; });
        // Reaching the end of rec.inputs is not enough to call a name unknown: it may be an input
        // with a default, which find_input also searches.
        if (it == rec.inputs.end() && find_input(rec, *name) == nullptr) {
          return tl::unexpected(py::value_error(fmt::format("unknown input {} passed as a keyword argument. Model inputs are: {}",
                                                            support::debug_str(*name),
                                                            support::debug_str_list(names_of(rec.inputs)))));
        }
        // The first n inputs were filled by position. With inputs a, b, c and two arrays, the
        // keyword b has index 1 and is refused, while c has index 2 and is added. For an input
        // with a default the index is m, and since n is at most m it never counts as filled.
        if (static_cast<size_t>(it - rec.inputs.begin()) < n) {
          return tl::unexpected(py::value_error(fmt::format(
              "input {} was supplied both positionally and as a keyword argument; provide it only once",
              support::debug_str(*name))));
        }
        if (PyDict_SetItem(feed.get(), k, v) < 0) return tl::unexpected(DeferredException::fetch());
      }
    }
  }
  auto core = session_run_core(rec, numpy->get(), selection, feed.get());
  if (!core) return tl::unexpected(std::move(core.error()));
  // The count is taken after the selection, so a model with three outputs and one selected also
  // gives a bare value. No outputs, or several, give an outputs object.
  if (core->names.size() == 1) {
    auto tensor = tensor_output(core->names[0], core->values[0]);
    if (!tensor) return tl::unexpected(std::move(tensor.error()));
    return velkvalue_new(std::move(core->names[0]), std::make_shared<Tensor>(std::move(*tensor)));
  }
  return make_outputs_from(std::move(*core));
}

// Returns the one class object, which is created by the first call and kept in the static. The
// pointer carries no reference for the caller; module_add_type takes its own when it adds the
// class to a module.
PyResult<PyTypeObject*> inference_session_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  auto t = py::create_payload_type<SessionPayload>({"velk.InferenceSession",
                                                    kSessionDoc,
                                                    true,
                                                    {{Py_tp_new, reinterpret_cast<void*>(session_tp_new)},
                                                     {Py_tp_call, reinterpret_cast<void*>(session_call)},
                                                     {Py_tp_methods, kSessionMethods},
                                                     {Py_tp_getset, kSessionGetters}}});
  // Stored only on success, so after a failure the next call tries to create the class again.
  if (t) type = *t;
  return t;
}

// Points to static storage, as a function object made from the definition requires.
PyMethodDef* load_def() { return &kLoad; }

}  // namespace velk
