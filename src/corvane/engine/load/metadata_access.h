// Reading slots of a read inference-metadata document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "corvane/metadata/document/value.h"

namespace corvane::engine::load {

// The slot of a record when it holds a value; nullptr when absent.
inline const metadata::Value* present(const metadata::Value& record, std::size_t slot) {
  if (record.kind != metadata::ValueKind::Record || slot >= record.items.size()) return nullptr;
  const metadata::Value& v = record.items[slot];
  return v.absent() ? nullptr : &v;
}

inline std::optional<std::uint64_t> present_u64(const metadata::Value* record, std::size_t slot) {
  if (!record) return std::nullopt;
  const metadata::Value* v = present(*record, slot);
  if (!v || v->kind != metadata::ValueKind::UInt) return std::nullopt;
  return v->u;
}

}  // namespace corvane::engine::load
