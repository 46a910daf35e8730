// Memory descriptions, allocators and IO bindings. Session-derived
// allocators and bindings are not thread-safe in ONNX Runtime, so each
// carries an owner record that refuses a second thread while one is inside.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/ort/error.h"
#include "corvane/ort/tensor.h"

namespace corvane::ort {

class OrtSession;

// How a binding or allocator refers to its session.
struct SessionRef {
  const OrtSession* borrowed = nullptr;
  std::shared_ptr<const OrtSession> shared;
  static SessionRef borrow(const OrtSession& s) { return SessionRef{&s, nullptr}; }
  static SessionRef share(std::shared_ptr<const OrtSession> s) { return SessionRef{nullptr, std::move(s)}; }
  const OrtSession* get() const { return shared ? shared.get() : borrowed; }
};

class OrtMemoryInfo {
 public:
  static Result<OrtMemoryInfo> cpu();
  static Result<OrtMemoryInfo> webgpu_buffer();
  OrtMemoryInfo(OrtMemoryInfo&& o) noexcept : name_(std::move(o.name_)), handle_(o.handle_), device_id_(o.device_id_) {
    o.handle_ = nullptr;
  }
  OrtMemoryInfo& operator=(OrtMemoryInfo&&) = delete;
  ~OrtMemoryInfo();
  const std::string& name() const { return name_; }
  capi::OrtMemoryInfo* handle() const { return handle_; }
  int32_t device_id() const { return device_id_; }

 private:
  OrtMemoryInfo(std::string name, capi::OrtMemoryInfo* handle) : name_(std::move(name)), handle_(handle) {}
  std::string name_;
  capi::OrtMemoryInfo* handle_;
  int32_t device_id_ = 0;
};

class OrtAllocator {
 public:
  static Result<OrtAllocator> default_cpu();
  // The host allocator registered for sessions (`register_session_allocator`),
  // whose freed large blocks come back without faulting pages in again; the
  // default CPU allocator when none was registered.
  static Result<OrtAllocator> session_host();
  // Blocks that read as zeros and take memory only where written; the
  // session host allocator when none was registered.
  static Result<OrtAllocator> zero_filled_host();
  static Result<OrtAllocator> session_device(capi::OrtSession* session, OrtMemoryInfo info, SessionRef ref);
  OrtAllocator(OrtAllocator&& o) noexcept;
  OrtAllocator& operator=(OrtAllocator&&) = delete;
  ~OrtAllocator();

  capi::OrtAllocator* handle() const { return handle_; }
  // Whether its blocks come back reading as zeros.
  bool zero_filled() const;
  OwnerThread& owner() { return *owner_; }
  const OrtMemoryInfo& memory_info() const { return info_; }

 private:
  // One of the process's own host allocator tables.
  static Result<OrtAllocator> host_table(void* table, const char* name);
  OrtAllocator(SessionRef ref, OrtMemoryInfo info, std::unique_ptr<OwnerThread> owner, capi::OrtAllocator* handle,
               bool session_made)
      : session_(std::move(ref)), info_(std::move(info)), owner_(std::move(owner)), handle_(handle),
        session_made_(session_made) {}
  SessionRef session_;
  OrtMemoryInfo info_;
  std::unique_ptr<OwnerThread> owner_;
  capi::OrtAllocator* handle_;
  bool session_made_;
};

// Registers with the environment the allocator that its sessions use (they
// are created to use the environment's allocators): session weights of a huge
// page or more on huge pages, everything else from the C heap.
Status register_session_allocator(capi::OrtEnv* env);
// Bytes of reserved blocks (session weights) the registered allocator holds
// on huge-page mappings right now.
size_t session_allocator_mapped_bytes();

class IoBinding {
 public:
  static Result<IoBinding> create(SessionRef session);
  static Result<IoBinding> make(std::shared_ptr<const OrtSession> session) {
    return create(SessionRef::share(std::move(session)));
  }
  IoBinding(IoBinding&& o) noexcept : session_(std::move(o.session_)), owner_(std::move(o.owner_)), handle_(o.handle_) {
    o.handle_ = nullptr;
  }
  IoBinding& operator=(IoBinding&&) = delete;
  ~IoBinding();

  Status bind_input(std::string_view name, const OrtTensor& tensor);
  Status bind_output(std::string_view name, const OrtTensor& tensor);
  Status bind_output_to_device(std::string_view name, const OrtMemoryInfo& info);
  Status clear_inputs();
  Status clear();
  // One entry per bound output; an output whose buffer is that of a value in
  // `leave_out` comes back absent.
  Result<std::vector<std::optional<OrtTensor>>> output_values(const std::vector<capi::OrtValue*>& leave_out);
  Result<std::vector<OrtTensor>> take_outputs();

  capi::OrtIoBinding* handle() const { return handle_; }
  OwnerThread& owner() { return *owner_; }

 private:
  IoBinding(SessionRef session, std::unique_ptr<OwnerThread> owner, capi::OrtIoBinding* handle)
      : session_(std::move(session)), owner_(std::move(owner)), handle_(handle) {}

  SessionRef session_;
  std::unique_ptr<OwnerThread> owner_;
  capi::OrtIoBinding* handle_;
};

}  // namespace corvane::ort
