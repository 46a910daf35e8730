#include "corvane/ort/memory.h"

#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <unordered_set>

#include <fmt/format.h>

#include "corvane/ort/session.h"
#include "ostrel/memory/host_allocator.h"

namespace corvane::ort {

Result<OrtMemoryInfo> OrtMemoryInfo::cpu() {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto create = require(api->CreateCpuMemoryInfo(), "CreateCpuMemoryInfo");
  if (!create) return tl::unexpected(create.error());
  capi::OrtMemoryInfo* info = nullptr;
  if (auto st = ort_status_to_error((*create)(capi::kArenaAllocator, capi::kMemTypeDefault, &info)); !st)
    return tl::unexpected(st.error());
  if (!info) return null_pointer();
  return OrtMemoryInfo("Cpu", info);
}

Result<OrtMemoryInfo> OrtMemoryInfo::webgpu_buffer() {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto create = require(api->CreateMemoryInfo_V2(), "CreateMemoryInfo_V2");
  if (!create) return tl::unexpected(create.error());
  capi::OrtMemoryInfo* info = nullptr;
  if (auto st = ort_status_to_error((*create)("WebGPU_Buffer", capi::kDeviceTypeGpu, 0, 0, capi::kDeviceMemoryDefault, 0,
                                              capi::kDeviceAllocator, &info));
      !st)
    return tl::unexpected(st.error());
  if (!info) return null_pointer();
  return OrtMemoryInfo("WebGPU_Buffer", info);
}

OrtMemoryInfo::~OrtMemoryInfo() {
  if (!handle_) return;
  if (auto api = ort_api())
    if (auto release = api->ReleaseMemoryInfo()) release(handle_);
}

Result<OrtAllocator> OrtAllocator::default_cpu() {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto get = require(api->GetAllocatorWithDefaultOptions(), "GetAllocatorWithDefaultOptions");
  if (!get) return tl::unexpected(get.error());
  capi::OrtAllocator* alloc = nullptr;
  if (auto st = ort_status_to_error((*get)(&alloc)); !st) return tl::unexpected(st.error());
  if (!alloc) return null_pointer();
  auto info = OrtMemoryInfo::cpu();
  if (!info) return tl::unexpected(info.error());
  return OrtAllocator(SessionRef{}, std::move(*info), std::make_unique<OwnerThread>("Allocator(default CPU)", true),
                      alloc, false);
}

Result<OrtAllocator> OrtAllocator::session_device(capi::OrtSession* session, OrtMemoryInfo info, SessionRef ref) {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto create = require(api->CreateAllocator(), "CreateAllocator");
  if (!create) return tl::unexpected(create.error());
  capi::OrtAllocator* alloc = nullptr;
  if (auto st = ort_status_to_error((*create)(session, info.handle(), &alloc)); !st) return tl::unexpected(st.error());
  if (!alloc) return null_pointer();
  return OrtAllocator(std::move(ref), std::move(info),
                      std::make_unique<OwnerThread>("Allocator(session device)", false), alloc, true);
}

OrtAllocator::OrtAllocator(OrtAllocator&& o) noexcept
    : session_(std::move(o.session_)), info_(std::move(o.info_)), owner_(std::move(o.owner_)), handle_(o.handle_),
      session_made_(o.session_made_) {
  o.handle_ = nullptr;
}

OrtAllocator::~OrtAllocator() {
  if (!handle_ || !session_made_) return;  // the process default is never released
  owner_->check_drop(kTargetAllocator);
  if (auto api = ort_api())
    if (auto release = api->ReleaseAllocator()) release(handle_);
}

Result<OrtTensor> OrtTensor::allocate(Shape shape, ElementType type, OrtAllocator& allocator) {
  auto count = validate_shape(shape);
  if (!count) return tl::unexpected(count.error());
  auto access = allocator.owner().enter("allocate tensor");
  if (!access) return tl::unexpected(access.error());
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto create = require(api->CreateTensorAsOrtValue(), "CreateTensorAsOrtValue");
  if (!create) return tl::unexpected(create.error());
  capi::OrtValue* value = nullptr;
  if (auto st = ort_status_to_error(
          (*create)(allocator.handle(), shape.data(), shape.size(), element_type_to_onnx(type), &value));
      !st)
    return tl::unexpected(st.error());
  if (!value) return null_pointer();
  return OrtTensor(std::move(shape), Storage(OrtOwned{}), value, type);
}

Result<OrtTensor> OrtTensor::allocate_cpu(Shape shape, ElementType type) {
  auto alloc = OrtAllocator::default_cpu();
  if (!alloc) return tl::unexpected(alloc.error());
  return allocate(std::move(shape), type, *alloc);
}

Result<OrtTensor> OrtTensor::to_host() const {
  auto alloc = OrtAllocator::default_cpu();
  if (!alloc) return tl::unexpected(alloc.error());
  auto out = allocate(shape_, type_, *alloc);
  if (!out) return tl::unexpected(out.error());
  if (auto st = copy_from(*out, *this); !st) return tl::unexpected(st.error());
  return out;
}

Result<IoBinding> IoBinding::create(SessionRef session) {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto create = require(api->CreateIoBinding(), "CreateIoBinding");
  if (!create) return tl::unexpected(create.error());
  capi::OrtIoBinding* handle = nullptr;
  if (auto st = ort_status_to_error((*create)(session.get()->handle(), &handle)); !st)
    return tl::unexpected(st.error());
  if (!handle) return null_pointer();
  return IoBinding(std::move(session), std::make_unique<OwnerThread>("IoBinding", false), handle);
}

IoBinding::~IoBinding() {
  if (!handle_) return;
  owner_->check_drop(kTargetBinding);
  if (auto api = ort_api())
    if (auto release = api->ReleaseIoBinding()) release(handle_);
}

Status IoBinding::bind_input(std::string_view name, const OrtTensor& tensor) {
  auto access = owner_->enter("bind_input");
  if (!access) return tl::unexpected(access.error());
  auto cname = c_string(name);
  if (!cname) return invalid_argument(fmt::format("name contains NUL: {}", name));
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto f = require(api->BindInput(), "BindInput");
  if (!f) return tl::unexpected(f.error());
  return ort_status_to_error((*f)(handle_, cname->c_str(), tensor.value()));
}

Status IoBinding::bind_output(std::string_view name, const OrtTensor& tensor) {
  auto access = owner_->enter("bind_output");
  if (!access) return tl::unexpected(access.error());
  auto cname = c_string(name);
  if (!cname) return invalid_argument(fmt::format("name contains NUL: {}", name));
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto f = require(api->BindOutput(), "BindOutput");
  if (!f) return tl::unexpected(f.error());
  return ort_status_to_error((*f)(handle_, cname->c_str(), tensor.value()));
}

Status IoBinding::bind_output_to_device(std::string_view name, const OrtMemoryInfo& info) {
  auto access = owner_->enter("bind_output_to_device");
  if (!access) return tl::unexpected(access.error());
  auto cname = c_string(name);
  if (!cname) return invalid_argument(fmt::format("name contains NUL: {}", name));
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto f = require(api->BindOutputToDevice(), "BindOutputToDevice");
  if (!f) return tl::unexpected(f.error());
  return ort_status_to_error((*f)(handle_, cname->c_str(), info.handle()));
}

Status IoBinding::clear_inputs() {
  auto access = owner_->enter("clear_inputs");
  if (!access) return tl::unexpected(access.error());
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto f = require(api->ClearBoundInputs(), "ClearBoundInputs");
  if (!f) return tl::unexpected(f.error());
  (*f)(handle_);
  return {};
}

Status IoBinding::clear() {
  auto access = owner_->enter("clear");
  if (!access) return tl::unexpected(access.error());
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto in = api->ClearBoundInputs();
  auto out = api->ClearBoundOutputs();
  if (!in) return api_unavailable("ClearBoundInputs");
  if (!out) return api_unavailable("ClearBoundOutputs");
  in(handle_);
  out(handle_);
  return {};
}

Result<std::vector<std::optional<OrtTensor>>> IoBinding::output_values(const std::vector<capi::OrtValue*>& leave_out) {
  auto access = owner_->enter("output_values");
  if (!access) return tl::unexpected(access.error());
  auto alloc = OrtAllocator::default_cpu();
  if (!alloc) return tl::unexpected(alloc.error());
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto get = api->GetBoundOutputValues();
  auto free_fn = api->AllocatorFree();
  auto data_of = api->GetTensorMutableData();
  auto release = api->ReleaseValue();
  if (!get) return api_unavailable("GetBoundOutputValues");
  if (!free_fn) return api_unavailable("AllocatorFree");
  if (!data_of) return api_unavailable("GetTensorMutableData");
  if (!release) return api_unavailable("ReleaseValue");
  // ONNX Runtime hands back fresh handles, so a left-out output is known by
  // the buffer it shares with the caller's value.
  auto data = [&](capi::OrtValue* v) -> void* {
    void* p = nullptr;
    return ort_status_to_error(data_of(v, &p)) ? p : nullptr;
  };
  std::unordered_set<void*> skip;
  for (capi::OrtValue* v : leave_out)
    if (void* p = v ? data(v) : nullptr) skip.insert(p);
  capi::OrtValue** array = nullptr;
  size_t count = 0;
  if (auto st = ort_status_to_error(get(handle_, alloc->handle(), &array, &count)); !st)
    return tl::unexpected(st.error());
  std::vector<std::optional<OrtTensor>> out;
  if (count == 0) return out;
  if (!array) return null_pointer();
  std::vector<capi::OrtValue*> handles(array, array + count);
  if (auto st = ort_status_to_error(free_fn(alloc->handle(), array)); !st) return tl::unexpected(st.error());
  out.reserve(handles.size());
  for (size_t i = 0; i < handles.size(); ++i) {
    if (!skip.empty() && handles[i] && skip.contains(data(handles[i]))) {
      release(handles[i]);
      out.emplace_back(std::nullopt);
      continue;
    }
    auto t = OrtTensor::from_ort_value(handles[i]);
    if (!t) {
      // The values not taken over would otherwise leak.
      for (size_t k = i; k < handles.size(); ++k)
        if (handles[k]) release(handles[k]);
      return tl::unexpected(t.error());
    }
    out.emplace_back(std::move(*t));
  }
  return out;
}

Result<std::vector<OrtTensor>> IoBinding::take_outputs() {
  auto values = output_values({});
  if (!values) return tl::unexpected(values.error());
  std::vector<OrtTensor> out;
  out.reserve(values->size());
  for (auto& v : *values) out.push_back(std::move(*v));
  return out;
}

// ---------------------------------------------------------------------------
// Session memory allocator

namespace {

// ONNX Runtime reserves a session's weights (initializers and the packed copies
// its kernels make of constant operands) once, then streams them on every
// decode step. Backed by 4 KiB pages, a step that reads the whole model walks
// hundreds of thousands of page-table entries and the hardware prefetchers stop
// at every page boundary; on 2 MiB pages the same read runs measurably faster.
// The kernel gives a private mapping huge pages only when asked (the common
// "madvise" setting), which the C heap never does, so reservations of at least
// one huge page get a mapping of their own, aligned and advised.
//
// The per-run blocks come from the C heap, whose large blocks are mappings of
// their own: a decode loop that frees and asks again for blocks of nearly the
// same size every step (a growing present KV) would fault its pages in anew
// each time, so freed large blocks are kept for reuse, up to a bound. Blocks
// of a huge page or more (a prompt's logits, a run's planned intermediates, a
// long KV) get aligned mappings advised for huge pages instead: a fresh one is
// then faulted in 2 MiB at a time rather than page by page by ONNX Runtime's
// threads inside a kernel.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kAlign = 64;
constexpr size_t kHeader = 64;                      // before every block: how to give it back
constexpr size_t kRecycleMin = size_t{128} << 10;   // the C heap's own mapping threshold
constexpr size_t kRecycleCap = size_t{64} << 20;
constexpr size_t kRecycleSlack = 8;

struct AllocatorTable {  // ONNX Runtime's OrtAllocator, version 29 layout
  uint32_t version;
  void* (*alloc)(AllocatorTable*, size_t);
  void (*free)(AllocatorTable*, void*);
  const capi::OrtMemoryInfo* (*info)(const AllocatorTable*);
  void* (*reserve)(AllocatorTable*, size_t);
  void* get_stats;
  void* alloc_on_stream;
  void* shrink;
};
static_assert(sizeof(AllocatorTable) == 64);

enum class BlockKind : uint64_t { Heap, Recycled, RecycledMapped, Mapped, Zeroed };
struct BlockHeader {
  BlockKind kind;
  size_t length;  // bytes at `base` (a recycled block's size class, a mapping's length)
  void* base;
};
static_assert(sizeof(BlockHeader) <= kHeader);

struct SessionAllocator {
  AllocatorTable table{};
  AllocatorTable zeroed_table{};
  capi::OrtMemoryInfo* memory_info = nullptr;
  std::atomic<size_t> mapped{0};  // reserved (weight) mappings only
  std::mutex lock;
  std::multimap<size_t, void*> recycled;  // freed large blocks by size class
  size_t recycled_bytes = 0;
};

SessionAllocator& session_allocator() {
  static SessionAllocator* a = new SessionAllocator();  // outlives every environment; never freed
  return *a;
}

void* finish_block(void* base, BlockKind kind, size_t length) {
  new (base) BlockHeader{kind, length, base};
  return static_cast<char*>(base) + kHeader;
}

void* heap_block(size_t size) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  void* base = nullptr;
  if (::posix_memalign(&base, kAlign, size + kHeader) != 0) return nullptr;
  return finish_block(base, BlockKind::Heap, size + kHeader);
}

// Gives back a kept run block (its header sits at `base`).
void release_recycled(void* base) {
  const BlockHeader h = *static_cast<const BlockHeader*>(base);
  if (h.kind == BlockKind::RecycledMapped)
    ostrel::memory::free_pages(base, h.length);
  else
    ::free(base);
}

// Four size classes per doubling: a block that grows a little every step
// (a present KV) stays in its class for many steps.
size_t size_class(size_t need) {
  const size_t step = std::bit_floor(need) / 4;
  return (need + step - 1) / step * step;
}

void* alloc_fn(AllocatorTable*, size_t size) {
  if (size < kRecycleMin || size > SIZE_MAX / 4) return heap_block(size);
  const size_t need = size + kHeader;
  const size_t cls = size_class(need);
  SessionAllocator& a = session_allocator();
  {
    std::lock_guard guard(a.lock);
    // The smallest kept block that fits, up to kRecycleSlack times the class:
    // a generation's KV starts small again after the last one grew, and
    // the larger blocks that one left serve it, so steps fault in no fresh
    // pages. Much larger blocks stay for requests of their size.
    auto it = a.recycled.lower_bound(cls);
    if (it != a.recycled.end() && it->first / kRecycleSlack <= cls) {
      void* base = it->second;
      a.recycled_bytes -= it->first;
      a.recycled.erase(it);
      return static_cast<char*>(base) + kHeader;
    }
  }
  // A fresh block has room to grow to twice the request. In a generation's
  // first turn every step asks for slightly larger present KV blocks, and
  // the blocks freed behind them are all too small: with blocks of the
  // request's own class each class change would map a new set, while one
  // that grows in place serves the next steps too. Only the pages written
  // are faulted in, so the room costs address space, not memory. A block
  // whose doubled room would reach a huge page keeps to its class: blocks
  // that size fault in 2 MiB at a time, and the bound on kept blocks holds
  // as many of them.
  const size_t grown = size_class(2 * need);
  const size_t room = grown < kHugePage ? grown : cls;
  if (room >= kHugePage)  // a class of this size is a multiple of 4 KiB
    if (void* base = ostrel::memory::allocate_pages(room)) return finish_block(base, BlockKind::RecycledMapped, room);
  void* base = nullptr;
  if (::posix_memalign(&base, kAlign, room) != 0) return nullptr;
  return finish_block(base, BlockKind::Recycled, room);
}

void* reserve_fn(AllocatorTable*, size_t size) {
  if (size < kHugePage || size > SIZE_MAX / 2) return heap_block(size);
  size_t length = (size + kHeader + 4095) & ~size_t{4095};
  void* start = ostrel::memory::allocate_pages(length);
  if (!start) return heap_block(size);
  session_allocator().mapped += length;
  return finish_block(start, BlockKind::Mapped, length);
}

void free_fn(AllocatorTable*, void* p) {
  if (!p) return;
  const BlockHeader h = *reinterpret_cast<const BlockHeader*>(static_cast<char*>(p) - kHeader);
  SessionAllocator& a = session_allocator();
  switch (h.kind) {
    case BlockKind::Heap:
      ::free(h.base);
      return;
    case BlockKind::Mapped:
      ostrel::memory::free_pages(h.base, h.length);
      a.mapped -= h.length;
      return;
    case BlockKind::Zeroed:
      ::munmap(h.base, h.length);
      return;
    case BlockKind::Recycled:
    case BlockKind::RecycledMapped: {
      std::vector<void*> evicted;
      {
        std::lock_guard guard(a.lock);
        a.recycled.emplace(h.length, h.base);
        a.recycled_bytes += h.length;
        // Over the bound the smallest go first: the loop's blocks grow.
        while (a.recycled_bytes > kRecycleCap) {
          auto it = a.recycled.begin();
          a.recycled_bytes -= it->first;
          evicted.push_back(it->second);
          a.recycled.erase(it);
        }
      }
      for (void* base : evicted) release_recycled(base);
      return;
    }
  }
}

// A block of a fresh mapping of its own, which reads as zeros: the kernel
// fills a page only when it is first touched, so a buffer that must start
// zeroed costs only the pages a run reaches rather than a write of all of it.
// Small pages, so that a first touch never clears a whole huge page.
void* zeroed_fn(AllocatorTable*, size_t size) {
  if (size > SIZE_MAX / 2) return nullptr;
  const size_t length = (size + kHeader + 4095) & ~size_t{4095};
  void* raw = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  (void)::madvise(raw, length, MADV_NOHUGEPAGE);
  return finish_block(raw, BlockKind::Zeroed, length);
}

const capi::OrtMemoryInfo* info_fn(const AllocatorTable*) { return session_allocator().memory_info; }

}  // namespace

size_t session_allocator_mapped_bytes() { return session_allocator().mapped.load(); }

Result<OrtAllocator> OrtAllocator::host_table(void* table, const char* name) {
  auto info = OrtMemoryInfo::cpu();
  if (!info) return tl::unexpected(info.error());
  return OrtAllocator(SessionRef{}, std::move(*info), std::make_unique<OwnerThread>(name, true),
                      reinterpret_cast<capi::OrtAllocator*>(table), false);
}

Result<OrtAllocator> OrtAllocator::session_host() {
  SessionAllocator& a = session_allocator();
  if (!a.table.alloc) return default_cpu();
  return host_table(&a.table, "Allocator(session host)");
}

Result<OrtAllocator> OrtAllocator::zero_filled_host() {
  SessionAllocator& a = session_allocator();
  if (!a.zeroed_table.alloc) return session_host();
  return host_table(&a.zeroed_table, "Allocator(zero-filled host)");
}

bool OrtAllocator::zero_filled() const {
  return handle_ == reinterpret_cast<capi::OrtAllocator*>(&session_allocator().zeroed_table);
}

Status register_session_allocator(capi::OrtEnv* env) {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto reg = require(api->RegisterAllocator(), "RegisterAllocator");
  if (!reg) return tl::unexpected(reg.error());
  SessionAllocator& a = session_allocator();
  if (!a.memory_info) {
    auto create = require(api->CreateCpuMemoryInfo(), "CreateCpuMemoryInfo");
    if (!create) return tl::unexpected(create.error());
    capi::OrtMemoryInfo* info = nullptr;
    if (auto st = ort_status_to_error((*create)(capi::kDeviceAllocator, capi::kMemTypeDefault, &info)); !st)
      return tl::unexpected(st.error());
    if (!info) return null_pointer();
    a.memory_info = info;
    a.table = AllocatorTable{29, alloc_fn, free_fn, info_fn, reserve_fn, nullptr, nullptr, nullptr};
    a.zeroed_table = AllocatorTable{29, zeroed_fn, free_fn, info_fn, zeroed_fn, nullptr, nullptr, nullptr};
  }
  return ort_status_to_error((*reg)(env, reinterpret_cast<capi::OrtAllocator*>(&a.table)));
}

}  // namespace corvane::ort
