// The backend's one way into ONNX Runtime (the API table), its one way to
// turn a status into an error, the backend's error type, and the guard that
// keeps a session-derived resource on one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "corvane/ort/capi.h"

namespace corvane::ort {

// Diagnostic targets.
inline constexpr std::string_view kTargetEnv = "corvane_ort::env";
inline constexpr std::string_view kTargetSession = "corvane_ort::session";
inline constexpr std::string_view kTargetProviders = "corvane_ort::session::providers";
inline constexpr std::string_view kTargetPlugin = "corvane_ort::session::plugin";
inline constexpr std::string_view kTargetThreadAffinity = "corvane_ort::thread_affinity";
inline constexpr std::string_view kTargetBinding = "corvane_ort::binding";
inline constexpr std::string_view kTargetAllocator = "corvane_ort::allocator";

// One per thread that ever touches a thread-bound resource; never freed, so
// a reference stays valid after its thread has ended. Compared by address.
struct ThreadIdentity {
  uint64_t id = 0;
  std::optional<std::string> name;
  std::string render() const;
};

const ThreadIdentity& current_thread_identity();

struct ThreadAffinityError {
  const char* resource;
  const char* operation;
  const ThreadIdentity* owner;
  const ThreadIdentity* offender;
  const ThreadIdentity* created_on;
  std::string message() const;
};

enum class IoKind : uint8_t { NotFound, Other };

struct OrtError {
  struct Runtime {
    std::string message;
    int32_t code;
  };
  struct NullPointer {};
  struct ApiUnavailable {
    const char* name;
  };
  struct RuntimeLibrary {
    std::string text;
  };
  struct ApiVersionMismatch {
    std::string text;
  };
  struct InvalidArgument {
    std::string text;
  };
  struct SessionCreation {
    std::string text;
  };
  struct Tokenizer {
    std::string text;
  };
  struct Io {
    IoKind kind;
    std::string message;
  };
  struct ThreadAffinity {
    ThreadAffinityError error;
  };
  using Variant = std::variant<Runtime, NullPointer, ApiUnavailable, RuntimeLibrary, ApiVersionMismatch,
                               InvalidArgument, SessionCreation, Tokenizer, Io, ThreadAffinity>;
  Variant value;

  std::string message() const;
  // ONNX Runtime ran out of memory. Its statuses have no code for that: a
  // C++ allocation failure inside it reaches us as a status whose message
  // is the std::bad_alloc's text.
  bool is_out_of_memory() const;
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
};

template <typename T>
using Result = tl::expected<T, OrtError>;
using Status = tl::expected<void, OrtError>;

inline tl::unexpected<OrtError> fail(OrtError::Variant v) { return tl::unexpected(OrtError{std::move(v)}); }
inline tl::unexpected<OrtError> invalid_argument(std::string text) {
  return fail(OrtError::InvalidArgument{std::move(text)});
}
inline tl::unexpected<OrtError> null_pointer() { return fail(OrtError::NullPointer{}); }
inline tl::unexpected<OrtError> api_unavailable(const char* name) { return fail(OrtError::ApiUnavailable{name}); }

// The API table of version 29, fetched anew on every call.
Result<capi::Api> ort_api();

// Converts (and releases) a status; null is success.
Status ort_status_to_error(capi::OrtStatus* status);

// Takes an entry that must exist, or names it.
template <typename F>
Result<F> require(F fn, const char* name) {
  if (!fn) return api_unavailable(name);
  return fn;
}

// Whether a session configuration entry survives into a fallback chain.
bool keep_session_config_entry(bool keep_all, std::string_view key);

class ThreadAccess;

class OwnerThread {
 public:
  OwnerThread(const char* resource, bool unchecked);
  OwnerThread(const OwnerThread&) = delete;
  OwnerThread& operator=(const OwnerThread&) = delete;

  Result<ThreadAccess> enter(const char* operation);
  const char* resource() const { return resource_; }
  const ThreadIdentity* created_on() const { return created_on_; }
  const ThreadIdentity* owner() const { return owner_.load(std::memory_order_acquire); }
  uint32_t depth() const { return depth_.load(std::memory_order_acquire); }
  bool unchecked() const { return unchecked_; }
  // Writes the "drop" diagnostic when another thread is inside.
  void check_drop(std::string_view target) const;

 private:
  friend class ThreadAccess;
  void release();

  const char* resource_;
  const ThreadIdentity* created_on_;
  std::atomic<const ThreadIdentity*> owner_{nullptr};
  std::atomic<uint32_t> depth_{0};
  bool unchecked_;
};

// One use of a resource; ending the use is dropping the guard.
class ThreadAccess {
 public:
  ThreadAccess() = default;
  explicit ThreadAccess(OwnerThread* owner) : owner_(owner) {}
  ThreadAccess(ThreadAccess&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
  ThreadAccess& operator=(ThreadAccess&& o) noexcept;
  ThreadAccess(const ThreadAccess&) = delete;
  ThreadAccess& operator=(const ThreadAccess&) = delete;
  ~ThreadAccess();

 private:
  OwnerThread* owner_ = nullptr;
};

// A mutex that remembers that a holder unwound on a broken invariant.
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(&m), unwinding_(std::uncaught_exceptions()) { m.mu_.lock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding_) m_->poisoned_.store(true);
      m_->mu_.unlock();
    }

   private:
    PoisonMutex* m_;
    int unwinding_;
  };
  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// NUL-terminated copy of a text; nullopt when it holds a NUL byte.
std::optional<std::string> c_string(std::string_view text);

}  // namespace corvane::ort
