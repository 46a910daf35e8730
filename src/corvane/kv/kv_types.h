// Small value types shared by the page table, its stores and its errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::kv {

// Where a page's data lives; ordered Gpu, Cpu, Disk.
struct Residency {
  enum class Kind : uint8_t { Gpu = 0, Cpu = 1, Disk = 2 };

  Kind kind = Kind::Cpu;
  uint64_t device = 0;  // meaningful for Gpu only

  static constexpr Residency gpu(uint64_t device) { return Residency{Kind::Gpu, device}; }
  static constexpr Residency cpu() { return Residency{Kind::Cpu, 0}; }
  static constexpr Residency disk() { return Residency{Kind::Disk, 0}; }

  bool is_gpu() const { return kind == Kind::Gpu; }
  friend bool operator==(const Residency& a, const Residency& b) {
    return a.kind == b.kind && (a.kind != Kind::Gpu || a.device == b.device);
  }
  // "Gpu(0)", "Cpu", "Disk".
  std::string debug() const;
};

struct ResidencyHash {
  size_t operator()(const Residency& r) const {
    return static_cast<size_t>(r.kind) * 0x9e3779b97f4a7c15ull ^ (r.is_gpu() ? r.device : 0);
  }
};

// How one key or value tensor of a page is stored.
enum class KvStorageType : uint8_t { F32 = 0, Int8 = 1, Fp8E4m3fn = 2, Fp8E5m2 = 3 };

// "f32", "int8", "fp8-e4m3fn", "fp8-e5m2".
std::string_view storage_type_name(KvStorageType type);

}  // namespace corvane::kv
