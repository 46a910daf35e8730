/*
 * Hands out the ONNX Runtime API table, turns its statuses and the backend's own failures into
 * readable text, and keeps a checked resource on one thread at a time. Status conversion goes
 * through ort_api itself, so reading a status can fail with a library or entry-point error instead
 * of the status's own message. The thread guard rests on identities that are created once per
 * thread and compared by address. OwnerThread::enter records the holder and a nesting depth, and
 * the ThreadAccess it returns undoes one level when it is destroyed, which must happen on the
 * thread that entered.
 */
#include "corvane/ort/error.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <deque>

#include <fmt/format.h>

#include "corvane/runtime_config/diagnostics.h"
#include "corvane/runtime_config/ort_library.h"
#include "corvane/runtime_config/runtime_env.h"
#include "support/thread_name.h"

namespace corvane::ort {
namespace rc = corvane::runtime_config;

namespace {

// Linux threads inherit the process name; only a name that differs from it
// counts as the thread's own. The main thread is called "main".
std::optional<std::string> own_thread_name() {
  std::string name = support::current_thread_name();
  bool is_main = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
  if (is_main) return std::string("main");
  // Linux keeps at most 15 bytes of a thread name, so the process name is cut the same way first;
  // otherwise a long inherited name would look like one the thread had chosen.
  std::string process = support::truncate_thread_name(program_invocation_short_name);
  if (name.empty() || name == process) return std::nullopt;
  return name;
}

// The lock covers both the id counter and the container, so ids are unique and start at 1. A deque
// is needed here because push_back leaves references to existing elements valid, while a vector
// could move them and break comparison by address.
const ThreadIdentity* make_identity() {
  static std::mutex mu;
  static std::deque<ThreadIdentity> identities;  // never shrinks: references stay valid
  static uint64_t next_id = 1;
  std::lock_guard lock(mu);
  identities.push_back(ThreadIdentity{next_id++, own_thread_name()});
  return &identities.back();
}

}  // namespace

std::string ThreadIdentity::render() const {
  if (name) return fmt::format("'{}' (ThreadId({}))", *name, id);
  return fmt::format("<unnamed> (ThreadId({}))", id);
}

const ThreadIdentity& current_thread_identity() {
  // Runs make_identity on a thread's first call only. The name is captured at that moment, so
  // renaming the thread later does not change how it is reported.
  thread_local const ThreadIdentity* identity = make_identity();
  return *identity;
}

std::string ThreadAffinityError::message() const {
  return fmt::format(
      "{} is in use by thread {} and cannot be used by thread {} at the same time (operation `{}`; the resource was "
      "created on thread {}). ORT io bindings, session-derived allocators, and the values bound to them are not "
      "thread-safe, so one thread must own the resource for a whole run. Fix: give each worker thread its own "
      "session-derived resources, or serialize the workers so only one is inside this resource at a time.",
      resource, owner->render(), offender->render(), operation, created_on->render());
}

std::string OrtError::message() const {
  // One overload per alternative of the variant: std::visit does not compile if one is missing, so
  // a new error kind has to be given its text here.
  struct Render {
    std::string operator()(const Runtime& e) const { return fmt::format("ORT error: {} (code: {})", e.message, e.code); }
    std::string operator()(const NullPointer&) const { return "Null pointer returned from ORT API"; }
    std::string operator()(const ApiUnavailable& e) const { return fmt::format("ORT API function unavailable: {}", e.name); }
    std::string operator()(const RuntimeLibrary& e) const { return e.text; }
    std::string operator()(const ApiVersionMismatch& e) const { return e.text; }
    std::string operator()(const InvalidArgument& e) const { return "Invalid argument: " + e.text; }
    std::string operator()(const SessionCreation& e) const { return "Session creation failed: " + e.text; }
    std::string operator()(const Tokenizer& e) const { return "Tokenizer error: " + e.text; }
    std::string operator()(const Io& e) const { return "IO error: " + e.message; }
    std::string operator()(const ThreadAffinity& e) const { return e.error.message(); }
  };
  return std::visit(Render{}, value);
}

Result<capi::Api> ort_api() {
  const rc::OrtApiBaseEntry* base = rc::ort_library::api_base();
  if (!base) {
    // A recorded load failure explains more than the null base does, so it is preferred over the
    // generic text.
    if (auto text = rc::ort_library::load_error_text()) return fail(OrtError::RuntimeLibrary{*text});
    return fail(OrtError::RuntimeLibrary{"Failed to load ONNX Runtime: OrtGetApiBase returned null"});
  }
  if (!base->GetApi) return api_unavailable("GetApi");
  const void* table = base->GetApi(rc::kOrtApiVersion);
  // GetApi returns null when the loaded library does not offer the requested version. Only then
  // are the library's path, source and version looked up, each with a placeholder in case it is
  // unknown.
  if (table) return capi::Api(table);
  auto api = rc::ort_library::api_version();
  return fail(OrtError::ApiVersionMismatch{fmt::format(
      "ONNX Runtime API version mismatch: loaded {} ({}), ORT version {}, API {}; corvane was built against API {} "
      "(ORT 1.29.x).\nFix: set CORVANE_ORT_LIB to the full path of the ORT 1.29 library (for example a conda env's "
      "onnxruntime.dll), set CORVANE_ORT_LIB_DIR to its containing directory, activate that conda env and put its "
      "library directory first on PATH/LD_LIBRARY_PATH/DYLD_LIBRARY_PATH, or rebuild so scripts/install-deps "
      "downloads ORT 1.29.0 into third_party/onnxruntime/lib.",
      rc::lossy_utf8(rc::ort_library::path_bytes().value_or("<unknown path>")),
      rc::ort_library::source_label().value_or("dynamic loader search path"),
      rc::ort_library::version_string().value_or("unknown"), api ? std::to_string(*api) : std::string("unknown"),
      rc::kOrtApiVersion)});
}

// Searches the text of the two kinds that can carry ONNX Runtime's own message. The match is a
// case-sensitive substring, so "std::bad_alloc" is found with other words around it.
bool OrtError::is_out_of_memory() const {
  constexpr std::string_view kBadAlloc = "bad_alloc";
  if (const auto* r = as<Runtime>()) return r->message.find(kBadAlloc) != std::string::npos;
  if (const auto* c = as<SessionCreation>()) return c->text.find(kBadAlloc) != std::string::npos;
  return false;
}

Status ort_status_to_error(capi::OrtStatus* status) {
  if (!status) return {};
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto get_code = api->GetErrorCode();
  auto get_message = api->GetErrorMessage();
  // Both readers are needed before either is used. If both are absent, GetErrorCode is the one
  // named.
  if (!get_code || !get_message) {
    // The status is released even when it cannot be read.
    if (auto release = api->ReleaseStatus()) release(status);
    return api_unavailable(get_code ? "GetErrorMessage" : "GetErrorCode");
  }
  int32_t code = get_code(status);
  const char* msg = get_message(status);
  // The message belongs to the status, so it has to be copied before the release below; afterwards
  // msg would dangle.
  std::string text = msg ? rc::lossy_utf8(msg) : std::string("<no ORT error message>");
  if (auto release = api->ReleaseStatus()) release(status);
  return fail(OrtError::Runtime{std::move(text), code});
}

// Both tests ignore ASCII case, but the first compares the whole key and the second only its first
// 11 characters, the length of "ep.context_". So "Ep.Context_file_path" is dropped, while
// "session.disable_cpu_ep_fallback_extra" is kept.
bool keep_session_config_entry(bool keep_all, std::string_view key) {
  if (keep_all) return true;
  if (rc::ascii_iequals(key, "session.disable_cpu_ep_fallback")) return false;
  if (key.size() >= 11 && rc::ascii_iequals(key.substr(0, 11), "ep.context_")) return false;
  return true;
}

// A C API reads a name up to its first NUL, so an embedded one would silently shorten it. Refusing
// the text lets the caller report the bad name instead.
std::optional<std::string> c_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

OwnerThread::OwnerThread(const char* resource, bool unchecked)
    : resource_(resource), created_on_(&current_thread_identity()), unchecked_(unchecked) {}

Result<ThreadAccess> OwnerThread::enter(const char* operation) {
  // An unchecked resource gets a guard without an owner, so its destruction releases nothing and
  // no holder is ever recorded.
  if (unchecked_) return ThreadAccess();
  const ThreadIdentity* me = &current_thread_identity();
  const ThreadIdentity* expected = nullptr;
  // Claims a free resource atomically, so two threads cannot both succeed. On failure the exchange
  // writes the current holder into `expected`, which the code below uses to tell a nested use from
  // a foreign one.
  if (owner_.compare_exchange_strong(expected, me, std::memory_order_acq_rel, std::memory_order_acquire)) {
    depth_.store(1, std::memory_order_relaxed);
    return ThreadAccess(this);
  }
  if (expected == me) {
    // Relaxed order is enough because only the holding thread changes the depth; the handover
    // between threads is ordered by the release store and acquire exchange on owner_.
    depth_.fetch_add(1, std::memory_order_relaxed);
    return ThreadAccess(this);
  }
  return fail(OrtError::ThreadAffinity{ThreadAffinityError{resource_, operation, expected, me, created_on_}});
}

void OwnerThread::release() {
  const ThreadIdentity* me = &current_thread_identity();
  const ThreadIdentity* holder = owner_.load(std::memory_order_acquire);
  if (holder == me) {
    // fetch_sub returns the value before the subtraction, so 1 marks the last use. With two nested
    // uses the depth goes 2, 1, 0 and only the second release clears the owner. The depth must
    // drop before the owner is cleared, or it could disturb the count of the next thread to enter.
    if (depth_.fetch_sub(1, std::memory_order_relaxed) == 1) owner_.store(nullptr, std::memory_order_release);
    return;
  }
  // A release from a foreign thread is only reported. Owner and depth stay as they are, since the
  // holder may still be inside.
  if (holder) {
    rc::error(kTargetThreadAffinity, ThreadAffinityError{resource_, "release", holder, me, created_on_}.message());
    return;
  }
  rc::error(kTargetThreadAffinity,
            fmt::format("{} was released twice: thread {} dropped a ThreadAccess for a resource that is not held. Fix: "
                        "do not reconstruct or duplicate access guards; take one from OwnerThread::enter and let it "
                        "drop.",
                        resource_, me->render()));
}

void OwnerThread::check_drop(std::string_view target) const {
  if (unchecked_) return;
  const ThreadIdentity* holder = owner_.load(std::memory_order_acquire);
  const ThreadIdentity* me = &current_thread_identity();
  // A holder on the dropping thread itself is not reported. This only writes a diagnostic and does
  // not stop the drop.
  if (holder && holder != me)
    rc::error(target, ThreadAffinityError{resource_, "drop", holder, me, created_on_}.message());
}

ThreadAccess& ThreadAccess::operator=(ThreadAccess&& o) noexcept {
  // Without this check a self-move would release the use and then forget it. Otherwise the use
  // already held ends before the new one is taken over.
  if (this != &o) {
    if (owner_) owner_->release();
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

ThreadAccess::~ThreadAccess() {
  // The owner is null after a move and for unchecked resources, so each use is released once, by
  // the guard that holds it last.
  if (owner_) owner_->release();
}

}  // namespace corvane::ort
