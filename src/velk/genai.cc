/*
 * Lets Python load a text-generation model and run it on a thread that owns the engine. Each
 * method converts its arguments to plain C++ data under the interpreter lock, sends a job to the
 * owner thread with the lock released, and turns the answer into Python objects once the lock is
 * back. Jobs therefore answer with plain data, an error description or a carried Python exception.
 * Streaming is the exception to this split: its job takes the interpreter lock on the owner thread
 * for each callback. An interpreter gate surrounds every place where a thread takes the lock
 * again, so that shutdown is noticed first.
 */
#include "velk/genai.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/engine/core/engine.h"
#include "support/allocation_note.h"
#include "support/debug_fmt.h"
#include "velk/py/args.h"
#include "velk/py/deferred.h"
#include "velk/py/guard.h"
#include "velk/py/interpreter_gate.h"
#include "velk/py/module_util.h"
#include "velk/py/object.h"
#include "velk/thread_owned.h"

namespace velk {
namespace {

namespace ce = corvane::engine;
using owner::OwnerCallError;
using owner::StartError;
using owner::ThreadOwned;
using py::DeferredException;
using py::DetachedRef;
using py::PyRef;
using py::PyResult;

constexpr const char* kGenaiDoc = "Local text generation with velk's own generation engine, without a web server.";
constexpr const char* kEngineDoc =
    "A text-generation engine. The engine is owned by a thread of its own; this\nobject stores only a handle to "
    "that thread, and every method hands a job to\nthe thread and waits for the answer.";
constexpr uint64_t kDefaultPageSize = 16;
// The engine sees just this text when a callback stops the generation. The Python exception itself
// travels separately, in StreamBridge::raised.
constexpr const char* kStreamCallbackFailed = "Python streaming callback raised an exception";

// ---- results and failures that cross the thread boundary -------------------

// The Python-side fields of a generation result: plain data, made on the
// owner thread without the interpreter lock.
struct ResultData {
  std::string text;
  std::vector<uint32_t> token_ids;
  std::string finish_reason;
  uint64_t prefix_cache_hit_len = 0;
};

// An exception to raise in the caller, described without Python objects.
struct JobError {
  enum class Kind { Value, Runtime, Memory };
  Kind kind = Kind::Runtime;
  std::string message;
};

// An exception that Python code raised on the owner thread, carried as is.
struct RaisedException {
  DetachedRef type, value, traceback;
};

// What a job returns: its value, or one of the two failure forms. Which form it is stays open
// until to_python runs under the lock.
template <typename T>
using JobAnswer = tl::expected<T, std::variant<JobError, RaisedException>>;

ResultData generate_result_from_engine(ce::GenerateResult r) {
  return ResultData{std::move(r.text), std::move(r.token_ids), ce::finish_reason_name(r.finish_reason),
                    r.prefix_cache_hit_len};
}

// A generation that ran out of memory (in ONNX Runtime, say) is the
// caller's condition, like an allocation failure of the engine's own.
JobError generation_failed(const ce::BoxedError& e) {
  return JobError{e.is_out_of_memory() ? JobError::Kind::Memory : JobError::Kind::Runtime,
                  fmt::format("text generation failed: {}. Verify the prompt fits the model context, generation "
                              "parameters are valid, and the model directory contains matching ONNX graphs, "
                              "metadata/config, and tokenizer files.",
                              ce::error_chain(e))};
}

// ---- the interpreter lock around waits -------------------------------------

// Takes the interpreter lock back after a wait. Once the interpreter has
// begun to shut down, asking for the lock would end this thread by unwinding
// frames that must not be unwound; the thread parks instead and ends with
// the process.
void restore_thread(PyThreadState* state) {
  // The finalizing test is made inside the gate, so shutdown cannot begin between the test and
  // taking the lock. The gate is left only after the lock is held.
  if (py::enter_interpreter_gate()) {
    if (!_Py_IsFinalizing()) {
      PyEval_RestoreThread(state);
      py::leave_interpreter_gate();
      return;
    }
    py::leave_interpreter_gate();
  }
  // pause() returns after a handled signal, so the loop is needed to keep the thread parked.
  for (;;) pause();
}

// Releases the interpreter lock for a scope. The constructing thread must hold the lock, and no
// Python object may be touched until the scope ends. Copying is barred because one saved thread
// state must be restored exactly once.
class LockReleased {
 public:
  LockReleased() : state_(PyEval_SaveThread()) {}
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  ~LockReleased() {
    restore_thread(state_);
    // References dropped while their thread lacked the lock wait in a queue. This is a point where
    // the lock is surely held, so they are released here, after restore_thread and not before.
    py::apply_deferred_releases();
  }

 private:
  PyThreadState* state_;
};

// ---- Engine and GenerateResult payloads ------------------------------------

struct EngineHandle {
  std::unique_ptr<ThreadOwned<ce::Engine>> owned;
};

// Builds Python exceptions, so the interpreter lock must be held. A forked child and a busy engine
// have their own messages; whatever remains is reported as a state lost to an earlier panic, with
// the panic's text appended when there is one.
DeferredException owner_call_error(const OwnerCallError& e) {
  if (e.kind == OwnerCallError::Kind::ForkedChild) {
    return py::runtime_error(
        "velk genai Engine was created in another process: its owner thread does not exist after os.fork(); create "
        "the Engine in the process that uses it");
  }
  if (e.kind == OwnerCallError::Kind::Busy) {
    return py::runtime_error(
        "engine is in use by another thread \xE2\x80\x94 velk genai Engine is not re-entrant; serialize calls or use "
        "one Engine per thread");
  }
  constexpr const char* kUnavailable =
      "velk genai Engine state is unavailable because a previous generation panicked; create a new Engine instance";
  if (e.panic_message) return py::runtime_error(fmt::format("{}. The panic was: {}", kUnavailable, *e.panic_message));
  return py::runtime_error(kUnavailable);
}

DeferredException to_python(std::variant<JobError, RaisedException>&& failure) {
  if (auto* raised = std::get_if<RaisedException>(&failure)) {
    // PyErr_Restore takes over the three references, which is why each is released from its owner.
    // The exception is then fetched again at once, leaving nothing pending: the caller gets the
    // original object with its traceback, not a copy of its message.
    PyErr_Restore(raised->type.take().release(), raised->value.take().release(), raised->traceback.take().release());
    return DeferredException::fetch();
  }
  auto& e = std::get<JobError>(failure);
  if (e.kind == JobError::Kind::Value) return py::value_error(std::move(e.message));
  if (e.kind == JobError::Kind::Memory) return py::memory_error(std::move(e.message));
  return py::runtime_error(std::move(e.message));
}

// Sends `work` to the engine's owner thread and waits for its answer with
// the interpreter lock released.
template <typename T, typename F>
PyResult<T> run_on_owner_thread(EngineHandle& handle, F work) {
  tl::expected<JobAnswer<T>, OwnerCallError> reply;
  {
    LockReleased released;
    // Out of memory is the caller's condition: the engine goes on serving.
    reply = handle.owned->call([work = std::move(work)](ce::Engine& engine) mutable -> JobAnswer<T> {
      try {
        return work(engine);
      } catch (const std::bad_alloc& e) {
        return tl::unexpected(
            JobError{JobError::Kind::Memory, fmt::format("the engine ran out of memory: {}; the engine stays usable",
                                                         support::out_of_memory_text(e))});
      }
    });
  }
  // The outer layer is tested first, because the inner answer exists only when the call itself
  // succeeded.
  if (!reply) return tl::unexpected(owner_call_error(reply.error()));
  if (!*reply) return tl::unexpected(to_python(std::move(reply->error())));
  return std::move(**reply);
}

// Declared ahead because the bodies above the method tables create instances of these types, while
// the types themselves need those tables.
PyResult<PyTypeObject*> engine_type();
PyResult<PyTypeObject*> generate_result_type();

// Wraps a method body for CPython, with a null pointer as the value that signals a raised
// exception.
template <typename Body>
PyObject* entry(Body&& body) {
  return py::guarded<PyObject*>(nullptr, std::forward<Body>(body));
}

// ---- argument conversions ----------------------------------------------------

PyResult<uint64_t> arg_u64(const py::ArgSpec& spec, const char* param, PyObject* obj) {
  if (!PyIndex_Check(obj)) {
    return tl::unexpected(py::type_error(fmt::format("{}() argument '{}': '{}' object cannot be interpreted as an "
                                                     "integer",
                                                     spec.func_name, param, Py_TYPE(obj)->tp_name)));
  }
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return tl::unexpected(DeferredException::fetch());
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // 2**64 - 1 has the same bits as the error mark, so a pending exception is required as well.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return tl::unexpected(DeferredException::fetch());
    // CPython raises OverflowError for both directions. To tell them apart, the error is cleared
    // and the integer compared with zero; clearing comes first because Python calls must not start
    // with an exception pending. A failure of that comparison, or of making the zero, gives -1 and
    // is passed on.
    PyErr_Clear();
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    const int negative = zero ? PyObject_RichCompareBool(index.get(), zero.get(), Py_LT) : -1;
    if (negative < 0) return tl::unexpected(DeferredException::fetch());
    return tl::unexpected(py::overflow_error(
        fmt::format("{}() argument '{}' is out of range: got {} integer, expected one from 0 to {}", spec.func_name,
                    param, negative ? "a negative" : "a too large", std::numeric_limits<uint64_t>::max())));
  }
  return static_cast<uint64_t>(v);
}

// Takes any object that converts to a Python float. A TypeError is reworded to name the argument,
// and other exceptions pass through unchanged. Range checks are left to validate_generate_args,
// after the narrowing to float.
PyResult<float> arg_f32(const py::ArgSpec& spec, const char* param, PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return tl::unexpected(DeferredException::fetch());
    PyErr_Clear();
    return tl::unexpected(py::type_error(fmt::format("{}() argument '{}': must be real number, not {}", spec.func_name,
                                                     param, Py_TYPE(obj)->tp_name)));
  }
  return static_cast<float>(v);
}

// A str is itself a sequence of strings, so "END" could be read as the three stops "E", "N" and
// "D". It is refused, and the caller must write ["END"].
PyResult<std::vector<std::string>> arg_stop(const py::ArgSpec& spec, PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    return tl::unexpected(
        py::type_error(fmt::format("{}() argument 'stop': Can't extract `str` to `Vec`", spec.func_name)));
  }
  return py::arg_name_list(spec, "stop", obj);
}

// The converted arguments of generate and generate_stream.
struct GenerateArgs {
  std::string prompt;
  uint64_t max_tokens = 128;
  float temperature = 1.0f;
  float top_p = 1.0f;
  uint64_t top_k = 0;
  std::optional<uint64_t> seed;
  std::vector<std::string> stop;
};

// `slots` holds the prompt at 0 and the keyword-only options from `first_option` on.
PyResult<GenerateArgs> convert_generate_args(const py::ArgSpec& spec, const py::ArgSlots& slots, size_t first_option) {
  GenerateArgs a;
  auto prompt = py::arg_text(spec, "prompt", slots[0]);
  if (!prompt) return tl::unexpected(std::move(prompt.error()));
  a.prompt = std::move(*prompt);
  const auto opt = [&](size_t i) { return slots[first_option + i]; };
  if (opt(0) != nullptr) {
    auto v = arg_u64(spec, "max_tokens", opt(0));
    if (!v) return tl::unexpected(std::move(v.error()));
    a.max_tokens = *v;
  }
  if (opt(1) != nullptr) {
    auto v = arg_f32(spec, "temperature", opt(1));
    if (!v) return tl::unexpected(std::move(v.error()));
    a.temperature = *v;
  }
  if (opt(2) != nullptr) {
    auto v = arg_f32(spec, "top_p", opt(2));
    if (!v) return tl::unexpected(std::move(v.error()));
    a.top_p = *v;
  }
  if (opt(3) != nullptr) {
    auto v = arg_u64(spec, "top_k", opt(3));
    if (!v) return tl::unexpected(std::move(v.error()));
    a.top_k = *v;
  }
  if (opt(4) != nullptr) {
    auto v = arg_u64(spec, "seed", opt(4));
    if (!v) return tl::unexpected(std::move(v.error()));
    a.seed = *v;
  }
  if (opt(5) != nullptr) {
    auto v = arg_stop(spec, opt(5));
    if (!v) return tl::unexpected(std::move(v.error()));
    a.stop = std::move(*v);
  }
  return a;
}

// Checks the ranges and builds the engine's options before any job is sent, so a bad value is
// reported without waiting for the owner thread. A top_p of exactly 0 or 1 is accepted, and top_k
// and seed have no range check here.
PyResult<ce::GenerateOptions> validate_generate_args(GenerateArgs a) {
  if (a.prompt.empty()) return tl::unexpected(py::value_error("prompt must not be empty; pass text containing at least one model token"));
  if (a.max_tokens == 0) {
    return tl::unexpected(
        py::value_error("max_tokens must be greater than zero; choose the maximum number of new tokens"));
  }
  // isfinite is needed because NaN compares false with everything: a test for `< 0` alone would
  // let it through.
  if (!std::isfinite(a.temperature) || a.temperature < 0.0f) {
    return tl::unexpected(py::value_error("temperature must be finite and non-negative; use 0 for greedy decoding"));
  }
  if (!std::isfinite(a.top_p) || a.top_p < 0.0f || a.top_p > 1.0f) {
    return tl::unexpected(py::value_error("top_p must be finite and between 0 and 1 inclusive"));
  }
  ce::GenerateOptions o;
  o.prompt = ce::Prompt::from_text(std::move(a.prompt));
  o.max_new_tokens = a.max_tokens;
  o.temperature = a.temperature;
  o.top_p = a.top_p;
  o.top_k = a.top_k;
  o.seed = a.seed;
  for (auto& s : a.stop) o.stop.push_back(corvane::sampling::StopSequence::from_text(std::move(s)));
  // A temperature of 0 selects greedy decoding, as the error message above promises; any positive
  // value, however small, leaves it off.
  o.greedy = a.temperature == 0.0f;
  // Python callers have no argument for these settings. They are set to the usual neutral values,
  // 0 for the additive penalties and cutoffs and 1 for typical_p and the repetition factor, so the
  // sampling is shaped by the caller's own options.
  o.min_p = 0.0f;
  o.top_a = 0.0f;
  o.typical_p = 1.0f;
  o.repetition_penalty = 1.0f;
  o.frequency_penalty = 0.0f;
  o.presence_penalty = 0.0f;
  return o;
}

PyResult<PyRef> new_generate_result(ResultData data) {
  auto t = generate_result_type();
  if (!t) return tl::unexpected(std::move(t.error()));
  return py::new_instance(*t, std::move(data));
}

// ---- Engine.from_dir ---------------------------------------------------------

const py::ArgSpec kFromDirSpec{"from_dir", {"model_dir"}, 1, {"page_size"}};

// `quoted_dir` arrives already quoted for display, so it is inserted as it is.
std::string load_failed(const std::string& quoted_dir, const std::string& error) {
  return fmt::format(
      "failed to load genai model from {}: {}. Verify the directory contains compatible ONNX graph(s), "
      "tokenizer.json, and inference_metadata.yaml or genai_config.json.",
      quoted_dir, error);
}

std::string spawn_failed(const std::string& error) {
  return fmt::format(
      "failed to start the thread that owns the genai engine: {}. Each Engine holds its ONNX Runtime handles on a "
      "dedicated thread.",
      error);
}

// The path's bytes as the file system sees them: str, bytes and os.PathLike
// as os.fsencode gives them (a name that is not UTF-8 included), any other
// object by its string form. Nothing when neither conversion works (the
// Python error is left pending).
std::optional<std::string> filesystem_path_bytes(PyObject* obj) {
  PyRef path = PyRef::steal(PyOS_FSPath(obj));
  if (!path) {
    // A TypeError means that the object is not path-like, and its string form is tried instead.
    // Any other exception, such as one raised by the object's own __fspath__, ends the conversion.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
    PyErr_Clear();
    path = PyRef::steal(PyObject_Str(obj));
    if (!path) return std::nullopt;
  }
  // Bytes are used untouched. A str goes through the file system encoding, which can restore bytes
  // that Python had escaped when it decoded a file name.
  PyRef bytes = PyBytes_Check(path.get()) ? path : PyRef::steal(PyUnicode_EncodeFSDefault(path.get()));
  if (!bytes) return std::nullopt;
  // Copied by length and not up to the first NUL, so that from_dir_body can detect a NUL and
  // refuse the path.
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// Checks the path and page size first, then starts the owner thread and waits for the load, and
// wraps the running engine in a Python object only at the end. Each failure before that point
// returns an exception and no Engine.
PyResult<PyRef> from_dir_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = py::parse_args(kFromDirSpec, args, nargs, kwnames);
  if (!slots) return tl::unexpected(std::move(slots.error()));
  std::optional<uint64_t> page_size;
  if ((*slots)[1] != nullptr) {
    auto v = arg_u64(kFromDirSpec, "page_size", (*slots)[1]);
    if (!v) return tl::unexpected(std::move(v.error()));
    page_size = *v;
  }
  std::optional<std::string> dir = filesystem_path_bytes((*slots)[0]);
  if (!dir) {
    // Whatever error the conversion left pending is dropped in favour of one message that names
    // the expected argument.
    PyErr_Clear();
    return tl::unexpected(py::type_error("Engine.from_dir(model_dir): expected a filesystem path (str/os.PathLike)"));
  }
  const std::string quoted = support::debug_str(*dir);
  struct stat st {};
  // A text with a NUL byte names no file (the system call would see only
  // the part before it).
  if (dir->find('\0') != std::string::npos || ::stat(dir->c_str(), &st) != 0) {
    return tl::unexpected(py::file_not_found_error(
        fmt::format("genai model directory not found: {}. Pass a directory containing the model ONNX graph(s), "
                    "tokenizer.json, and model metadata/config.",
                    quoted)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return tl::unexpected(py::value_error(fmt::format(
        "genai model path is not a directory: {}. Engine.from_dir expects a model directory, not an individual .onnx "
        "file.",
        quoted)));
  }
  ce::EngineConfig config;
  // page_size_chosen records whether the caller asked for the size: an explicit 16 and the default
  // 16 give the same number but a different flag.
  config.page_size = kDefaultPageSize;
  if (page_size) {
    if (*page_size == 0) return tl::unexpected(py::value_error("page_size must be greater than zero when provided"));
    config.page_size = *page_size;
    config.page_size_chosen = true;
  }
  // The loader runs on the new thread, so it captures its own copies of the path and
  // configuration. The engine is created there, on the thread that will go on using it.
  auto loader = [dir = *dir, config]() -> tl::expected<std::unique_ptr<ce::Engine>, owner::LoadFailure> {
    auto engine = [&] {
      try {
        return ce::Engine::load_on_owner_thread(dir, config);
      } catch (const std::bad_alloc& e) {
        return ce::EngineResult<ce::Engine>(tl::unexpected(ce::BoxedError::memory(support::out_of_memory_text(e))));
      }
    }();
    // With its causes: a context such as "ONNX Runtime could not load this
    // model" means little without ONNX Runtime's own status below it.
    if (!engine) return tl::unexpected(owner::LoadFailure{engine.error().render(), engine.error().is_out_of_memory()});
    // The engine moves to the heap, since ThreadOwned expects the loader to return it by pointer.
    return std::make_unique<ce::Engine>(std::move(*engine));
  };
  // Installed before an Engine exists, because the waits and callbacks of its methods all enter
  // the gate.
  if (auto r = py::install_interpreter_gate(); !r) return tl::unexpected(std::move(r.error()));
  // Loading keeps the interpreter lock: the owner thread does not need it.
  auto started = ThreadOwned<ce::Engine>::start(std::move(loader), "velk-genai");
  if (!started) {
    const StartError& e = started.error();
    switch (e.kind) {
      case StartError::Kind::SpawnFailed:
        return tl::unexpected(py::runtime_error(spawn_failed(e.text.value_or(""))));
      case StartError::Kind::LoadFailed:
        // Memory is tested first: the general message tells the user to check the directory's
        // files, which would mislead when the machine merely ran out of memory.
        if (e.out_of_memory)
          return tl::unexpected(
              py::memory_error(fmt::format("failed to load genai model from {}: {}", quoted, *e.text)));
        return tl::unexpected(py::value_error(load_failed(quoted, e.text.value_or(""))));
      case StartError::Kind::LoadPanicked:
        return tl::unexpected(py::value_error(fmt::format(
            "loading the genai model from {} panicked: {}. This is a bug in the engine rather than a problem with "
            "the model directory; please report it with the model's metadata/config.",
            quoted, e.text.value_or("no message"))));
    }
  }
  auto type = engine_type();
  if (!type) return tl::unexpected(std::move(type.error()));
  // The thread's handle moves into the new object's payload. Until then `started` owns it, so a
  // failure to create the type destroys the handle on return.
  return py::new_instance(*type, EngineHandle{std::move(*started)});
}

PyObject* from_dir_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] { return from_dir_body(args, nargs, kwnames); });
}

// ---- Engine.generate -----------------------------------------------------------

const py::ArgSpec kGenerateSpec{
    "generate", {"prompt"}, 1, {"max_tokens", "temperature", "top_p", "top_k", "seed", "stop"}};

// Options are converted, validated and moved into the job, so the owner thread works without a
// reference to the Python arguments. The result crosses back as ResultData and becomes a Python
// object only after the lock is held again.
PyResult<PyRef> generate_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = py::parse_args(kGenerateSpec, args, nargs, kwnames);
  if (!slots) return tl::unexpected(std::move(slots.error()));
  auto converted = convert_generate_args(kGenerateSpec, *slots, 1);
  if (!converted) return tl::unexpected(std::move(converted.error()));
  auto options = validate_generate_args(std::move(*converted));
  if (!options) return tl::unexpected(std::move(options.error()));
  auto result = run_on_owner_thread<ResultData>(
      py::payload_of<EngineHandle>(self),
      [options = std::move(*options)](ce::Engine& engine) mutable -> JobAnswer<ResultData> {
        // `options` is moved out, which the mutable lambda permits; the job is meant to run once.
        auto r = engine.generate(std::move(options));
        if (!r) return tl::unexpected(generation_failed(r.error()));
        return generate_result_from_engine(std::move(*r));
      });
  if (!result) return tl::unexpected(std::move(result.error()));
  return new_generate_result(std::move(*result));
}

PyObject* generate_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] { return generate_body(self, args, nargs, kwnames); });
}

// ---- Engine.generate_stream ------------------------------------------------------

const py::ArgSpec kGenerateStreamSpec{
    "generate_stream", {"prompt", "callback"}, 2, {"max_tokens", "temperature", "top_p", "top_k", "seed", "stop"}};

// Returns a new reference in both branches, None when the event has no reason, or null with an
// exception pending. The caller can therefore drop it like the other arguments.
PyObject* finish_reason_object(const std::optional<ce::FinishReason>& reason) {
  if (!reason) return Py_NewRef(Py_None);
  const std::string name = ce::finish_reason_name(*reason);
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// The Python end of the streaming callback, run on the owner thread.
//
// The interpreter gate keeps shutdown from starting while a callback runs.
// Should the thread still be ended by the interpreter (forced unwinding), no
// reference is released and the lock is not handed back on that path: the
// thread no longer holds the lock, and the objects are left to the process.
struct StreamBridge {
  DetachedRef callback;
  std::optional<RaisedException> raised;

  tl::expected<void, ce::BoxedError> operator()(const ce::TokenEvent& event) {
    // A shutting-down interpreter cannot run the callback; end the generation.
    if (!py::enter_interpreter_gate()) return tl::unexpected(ce::BoxedError::text(kStreamCallbackFailed));
    // Declared before the lock is taken, so its destructor leaves the gate after give_lock() has
    // run, on early returns and during unwinding as well.
    struct Leave {
      ~Leave() { py::leave_interpreter_gate(); }
    } leave;
    if (_Py_IsFinalizing()) return tl::unexpected(ce::BoxedError::text(kStreamCallbackFailed));
    take_lock();
    PyObject* argv[3] = {nullptr, nullptr, nullptr};
    PyObject* out = nullptr;
    bool ok = false;
    try {
      // A token can end in the middle of a multi-byte character. With "replace", the incomplete
      // bytes become the replacement character U+FFFD instead of raising UnicodeDecodeError.
      argv[0] = PyUnicode_DecodeUTF8(event.text.data(), static_cast<Py_ssize_t>(event.text.size()), "replace");
      argv[1] = PyLong_FromUnsignedLong(event.token_id);
      argv[2] = finish_reason_object(event.finish_reason);
      // A null argument means that creating it failed with an exception pending. The callback is
      // then skipped, `out` stays null, and the failure is handled like one raised by the
      // callback.
      if (argv[0] != nullptr && argv[1] != nullptr && argv[2] != nullptr) {
        out = PyObject_Vectorcall(callback.get(), argv, 3, nullptr);
      }
      for (PyObject* a : argv) Py_XDECREF(a);
      // Noted before `out` is released. The callback's return value is ignored, even False: only
      // an exception stops the stream.
      ok = out != nullptr;
      Py_XDECREF(out);
      if (!ok) keep_raised_exception();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Out of memory while keeping the exception: hand the lock back first.
      give_lock();
      throw;
    }
    give_lock();
    if (!ok) return tl::unexpected(ce::BoxedError::text(kStreamCallbackFailed));
    return {};
  }

  // Drops the thread state the callbacks kept, with the lock it was made
  // under. Runs on the owner thread once the generation is over; a
  // finalizing interpreter is left to drop it.
  void finish() {
    if (kept == nullptr) return;
    PyThreadState* state = std::exchange(kept, nullptr);
    if (!py::enter_interpreter_gate()) return;
    struct Leave {
      ~Leave() { py::leave_interpreter_gate(); }
    } leave;
    if (_Py_IsFinalizing()) return;
    PyEval_RestoreThread(state);
    PyGILState_Release(made);
  }

 private:
  // The first callback makes this thread's interpreter state; later ones
  // take the lock with it again, since making and dropping one per token
  // maps and unmaps its frame stack each time.
  void take_lock() {
    // `kept` is emptied while the lock is held, so a non-null value means exactly that the state
    // is parked and the lock is free.
    if (kept != nullptr) {
      PyEval_RestoreThread(std::exchange(kept, nullptr));
    } else {
      made = PyGILState_Ensure();
    }
  }
  // PyEval_SaveThread releases the lock but keeps the thread state alive for the next token.
  void give_lock() { kept = PyEval_SaveThread(); }

  // Set by the first take_lock and read once, in finish().
  PyGILState_STATE made = PyGILState_UNLOCKED;
  PyThreadState* kept = nullptr;

  // Moves the pending exception into `raised`, replacing an earlier one.
  void keep_raised_exception() {
    // Needs the lock and a pending exception. Fetching clears the error indicator, so the lock is
    // handed back with nothing pending.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // A fetched value may still be a bare message or null. Normalizing makes it a real exception
    // instance, to which the traceback can then be attached.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    raised.emplace(RaisedException{DetachedRef(PyRef::steal(type)), DetachedRef(PyRef::steal(value)),
                                   DetachedRef(PyRef::steal(tb))});
  }
};

// Runs like generate_body, with a bridge added to the job. A callback that cannot be called is
// refused before the option ranges are checked and before any job is sent.
PyResult<PyRef> generate_stream_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = py::parse_args(kGenerateStreamSpec, args, nargs, kwnames);
  if (!slots) return tl::unexpected(std::move(slots.error()));
  auto converted = convert_generate_args(kGenerateStreamSpec, *slots, 2);
  if (!converted) return tl::unexpected(std::move(converted.error()));
  PyObject* callback = (*slots)[1];
  if (PyCallable_Check(callback) == 0) {
    return tl::unexpected(py::type_error("callback must be callable and accept (text, token_id, finish_reason)"));
  }
  auto options = validate_generate_args(std::move(*converted));
  if (!options) return tl::unexpected(std::move(options.error()));
  // Held by pointer so that its address stays the same while the job is moved to the owner thread.
  // The callback gets its own reference, since the argument slots only borrow it.
  auto bridge = std::make_unique<StreamBridge>();
  bridge->callback = DetachedRef(PyRef::borrow(callback));
  auto result = run_on_owner_thread<ResultData>(
      py::payload_of<EngineHandle>(self),
      [options = std::move(*options), bridge = std::move(bridge)](ce::Engine& engine) mutable -> JobAnswer<ResultData> {
        StreamBridge& b = *bridge;
        // Calls finish() on the owner thread however the job ends, also when generate_stream
        // throws. It is declared after `b` and destroyed before the lambda's captures, so the
        // bridge still exists at that moment.
        struct Finish {
          StreamBridge& b;
          ~Finish() { b.finish(); }
        } finish{b};
        // The adapter holds a reference to the bridge, so the copy of state that the engine's
        // callback changes is the one read below.
        ce::StreamCallback adapter = [&b](const ce::TokenEvent& event) { return b(event); };
        auto r = engine.generate_stream(std::move(options), adapter);
        // The callback is not needed any more; its release is deferred to
        // the next entry that holds the interpreter lock.
        b.callback.reset();
        // Tested before the engine's own result, which would only report kStreamCallbackFailed.
        // The caller thus gets the exception its callback raised. When shutdown stopped the
        // stream, `raised` is empty and the engine's error is used.
        if (b.raised) return tl::unexpected(std::move(*b.raised));
        if (!r) return tl::unexpected(generation_failed(r.error()));
        return generate_result_from_engine(std::move(*r));
      });
  if (!result) return tl::unexpected(std::move(result.error()));
  return new_generate_result(std::move(*result));
}

PyObject* generate_stream_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] { return generate_stream_body(self, args, nargs, kwnames); });
}

// ---- Engine.tokenize -----------------------------------------------------------

const py::ArgSpec kTokenizeSpec{"tokenize", {"text"}, 1};

// Even tokenizing goes through the owner thread, so it waits its turn or reports a busy engine
// like a generation. Failure here is a ValueError, unlike the RuntimeError of a failed generation.
PyResult<PyRef> tokenize_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = py::parse_args(kTokenizeSpec, args, nargs, kwnames);
  if (!slots) return tl::unexpected(std::move(slots.error()));
  auto text = py::arg_text(kTokenizeSpec, "text", (*slots)[0]);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto ids = run_on_owner_thread<std::vector<uint32_t>>(
      py::payload_of<EngineHandle>(self),
      [text = std::move(*text)](ce::Engine& engine) -> JobAnswer<std::vector<uint32_t>> {
        auto r = engine.tokenize(text);
        if (!r) {
          return tl::unexpected(JobError{
              JobError::Kind::Value,
              fmt::format("failed to tokenize input text: {}. Verify the model directory contains a valid "
                          "tokenizer.json compatible with the loaded model.",
                          ce::error_message(r.error()))});
        }
        return std::move(*r);
      });
  if (!ids) return tl::unexpected(std::move(ids.error()));
  // The list starts with null slots, and PyList_SET_ITEM takes over each new integer without
  // adding a reference. If an integer cannot be made, the partly filled list is still valid to
  // release.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids->size())));
  if (!list) return tl::unexpected(DeferredException::fetch());
  for (size_t i = 0; i < ids->size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLong((*ids)[i]);
    if (v == nullptr) return tl::unexpected(DeferredException::fetch());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

PyObject* tokenize_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] { return tokenize_body(self, args, nargs, kwnames); });
}

// ---- GenerateResult --------------------------------------------------------------

template <typename F>
PyObject* result_getter(PyObject* self, F&& f) {
  return entry([&]() -> PyResult<PyRef> { return f(py::payload_of<ResultData>(self)); });
}

PyObject* result_text(PyObject* self, void*) {
  return result_getter(self, [](const ResultData& d) { return py::py_str(d.text); });
}
PyObject* result_finish_reason(PyObject* self, void*) {
  return result_getter(self, [](const ResultData& d) { return py::py_str(d.finish_reason); });
}
PyObject* result_prefix_cache_hit_len(PyObject* self, void*) {
  return result_getter(self, [](const ResultData& d) -> PyResult<PyRef> {
    PyObject* v = PyLong_FromUnsignedLongLong(d.prefix_cache_hit_len);
    if (v == nullptr) return tl::unexpected(DeferredException::fetch());
    return PyRef::steal(v);
  });
}
// Each read returns a new list, so a caller who changes it does not alter the stored result.
PyObject* result_token_ids(PyObject* self, void*) {
  return result_getter(self, [](const ResultData& d) -> PyResult<PyRef> {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(d.token_ids.size())));
    if (!list) return tl::unexpected(DeferredException::fetch());
    for (size_t i = 0; i < d.token_ids.size(); ++i) {
      PyObject* v = PyLong_FromUnsignedLong(d.token_ids[i]);
      if (v == nullptr) return tl::unexpected(DeferredException::fetch());
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    return list;
  });
}
PyObject* result_repr(PyObject* self) {
  return result_getter(self, [](const ResultData& d) {
    // token_ids shows the number of tokens, not the ids: a result of 200 tokens prints
    // token_ids=200, which keeps the text short.
    return py::py_str(fmt::format("GenerateResult(text={}, token_ids={}, finish_reason={}, prefix_cache_hit_len={})",
                                  support::debug_str(d.text), d.token_ids.size(), support::debug_str(d.finish_reason),
                                  d.prefix_cache_hit_len));
  });
}

// The setters are null, which makes the attributes read-only. The all-null entry ends the table
// and must stay last.
PyGetSetDef kResultGetters[] = {
    {"text", result_text, nullptr, nullptr, nullptr},
    {"token_ids", result_token_ids, nullptr, nullptr, nullptr},
    {"finish_reason", result_finish_reason, nullptr, nullptr, nullptr},
    {"prefix_cache_hit_len", result_prefix_cache_hit_len, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Converts a fast-call function to the pointer type a method table holds. It is correct only
// together with METH_FASTCALL | METH_KEYWORDS in the same entry, which restores the real calling
// form.
template <typename Fn>
PyCFunction fastcall(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// from_dir is static, so it is called on the class and receives no instance. The others are marked
// with `$self` in their signature text, which CPython uses to hide the bound argument.
PyMethodDef kEngineMethods[] = {
    {"from_dir", fastcall(from_dir_fn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_dir(model_dir, *, page_size=None)\n--\n\n"},
    {"generate", fastcall(generate_fn), METH_FASTCALL | METH_KEYWORDS,
     "generate($self, prompt, *, max_tokens=128, temperature=1.0, top_p=1.0, top_k=0, seed=None, stop=None)\n--\n\n"},
    {"generate_stream", fastcall(generate_stream_fn), METH_FASTCALL | METH_KEYWORDS,
     "generate_stream($self, prompt, callback, *, max_tokens=128, temperature=1.0, top_p=1.0, top_k=0, seed=None, "
     "stop=None)\n--\n\n"},
    {"tokenize", fastcall(tokenize_fn), METH_FASTCALL | METH_KEYWORDS, "tokenize($self, text)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Creates the type on first use and caches it, so module setup and from_dir share one class. A
// failed creation is not cached and the next call tries again. The unguarded static relies on
// callers holding the interpreter lock.
PyResult<PyTypeObject*> engine_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  auto t = py::create_payload_type<EngineHandle>({"velk.genai.Engine", kEngineDoc, false, {{Py_tp_methods, kEngineMethods}}});
  if (t) type = *t;
  return t;
}

// Cached in the same way as engine_type, so that results are instances of the very class the
// module exports.
PyResult<PyTypeObject*> generate_result_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  auto t = py::create_payload_type<ResultData>(
      {"velk.genai.GenerateResult", "", false,
       {{Py_tp_getset, kResultGetters}, {Py_tp_repr, reinterpret_cast<void*>(result_repr)}}});
  if (t) type = *t;
  return t;
}

}  // namespace

// Creates both types while the module is being set up, so a failure shows at import and not at the
// first generation. It stops at the first error.
PyResult<int> fill_genai(PyObject* genai) {
  if (auto r = py::module_add(genai, "__doc__", PyRef::steal(PyUnicode_FromString(kGenaiDoc))); !r) return r;
  if (auto r = py::module_add_type(genai, "Engine", engine_type()); !r) return r;
  return py::module_add_type(genai, "GenerateResult", generate_result_type());
}

}  // namespace velk
