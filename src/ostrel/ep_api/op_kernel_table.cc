/*
 * Keeps, for each normalized domain and operator name, a list of factories sorted by
 * since-version. Registration inserts in order or replaces in place, and every lookup goes through
 * find, which returns only non-empty lists, so callers may read the front entry unchecked. Nothing
 * here locks, so registration has to be complete before other threads look anything up.
 */
#include "ostrel/ep_api/op_kernel_table.h"

#include <algorithm>

namespace ostrel::ep {

// The result may point into the argument and then lives no longer than it does.
std::string_view normalize_op_domain(std::string_view domain) { return domain == "ai.onnx" ? "" : domain; }

namespace {
bool version_less(const std::pair<uint64_t, std::unique_ptr<KernelFactory>>& entry, uint64_t v) {
  return entry.first < v;
}
}  // namespace

void OpKernelTable::register_kernel(std::string_view op_type, std::string_view domain, uint64_t since_version,
                                    std::unique_ptr<KernelFactory> factory) {
  std::string_view d = normalize_op_domain(domain);
  auto dom = by_domain_.find(d);
  if (dom == by_domain_.end()) dom = by_domain_.emplace(std::string(d), NameMap<Versions>{}).first;
  auto op = dom->second.find(op_type);
  if (op == dom->second.end()) op = dom->second.emplace(std::string(op_type), Versions{}).first;
  Versions& list = op->second;
  auto it = std::lower_bound(list.begin(), list.end(), since_version, version_less);
  if (it != list.end() && it->first == since_version) {
    it->second = std::move(factory);
  } else {
    // The iterator marks the first greater version or the end, so 13 lands between 7 and 14.
    list.emplace(it, since_version, std::move(factory));
  }
}

const OpKernelTable::Versions* OpKernelTable::find(std::string_view op_type, std::string_view domain) const {
  auto dom = by_domain_.find(normalize_op_domain(domain));
  if (dom == by_domain_.end()) return nullptr;
  auto op = dom->second.find(op_type);
  if (op == dom->second.end() || op->second.empty()) return nullptr;
  return &op->second;
}

const KernelFactory* OpKernelTable::resolve(std::string_view op_type, std::string_view domain, uint64_t opset) const {
  const Versions* list = find(op_type, domain);
  if (list == nullptr) return nullptr;
  // Count the since-versions not above the opset; the last of them wins.
  auto it = std::upper_bound(list->begin(), list->end(), opset,
                             [](uint64_t v, const auto& entry) { return v < entry.first; });
  if (it == list->begin()) return nullptr;
  // The entry before the first one above the opset. The pointer survives later insertions, as the
  // factory lives on the heap, but not the replacement of its own version.
  return std::prev(it)->second.get();
}

bool OpKernelTable::supports(std::string_view op_type, std::string_view domain, uint64_t opset) const {
  const Versions* list = find(op_type, domain);
  // The list is ascending, so the front alone decides.
  return list != nullptr && list->front().first <= opset;
}

std::optional<uint64_t> OpKernelTable::first_version(std::string_view op_type, std::string_view domain) const {
  const Versions* list = find(op_type, domain);
  if (list == nullptr) return std::nullopt;
  return list->front().first;
}

std::vector<uint64_t> OpKernelTable::versions(std::string_view op_type, std::string_view domain) const {
  std::vector<uint64_t> out;
  if (const Versions* list = find(op_type, domain)) {
    for (const auto& [v, f] : *list) out.push_back(v);
  }
  return out;
}

}  // namespace ostrel::ep
