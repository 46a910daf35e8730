/*
 * Builds the tables through which weights in mapped files are reached, and the residency plan and
 * MoE descriptors derived from them. The tables come first: build_lazy_weight_handles gathers
 * expert layouts from the QMoE nodes, then gives weight initializers byte ranges and, where a
 * mapped window exists, a lazy handle. The plan is made from the ranges, the descriptors from both
 * tables. A handle carries a StoreResidentLoader, which copies and checks the bytes on demand.
 * PrefetchRecords guards its state with a lock; ReleasedOriginals has none, so its callers must
 * not overlap.
 */
#include "ostrel/session/executor/residency.h"

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "support/checked.h"
#include "support/huge_pages.h"
#include "support/internal_error.h"

namespace ostrel::session {

namespace {

// Reports `present` apart from the result, so that a caller can tell a missing attribute, which
// may have a default, from one that is there but is not an integer.
std::optional<int64_t> int_attribute(const ir::Node& node, std::string_view name, bool& present) {
  const ir::AttributeValue* a = node.attribute(name);
  present = a != nullptr;
  if (a == nullptr) return std::nullopt;
  if (const auto* i = a->as<ir::AttributeValue::Int>()) return i->value;
  return std::nullopt;
}

bool input_present(const ir::Node& node, size_t index) {
  return index < node.inputs.size() && node.inputs[index].has_value();
}

std::pair<ir::DataType, std::vector<uint64_t>> initializer_type(const ir::InitializerData& data) {
  if (const auto* in = data.as<ir::InitializerData::Inline>()) return {in->tensor.dtype, in->tensor.dims};
  const auto* ext = data.as<ir::InitializerData::External>();
  return {ext->dtype, ext->dims};
}

// For a known layout the dims recorded with it win over the caller's. Dims [8, 64, 32] give 8
// experts of 64 by 32; with any other rank than 3 the expert fields keep their defaults.
loader::ExpertTensorLayout tensor_layout(const ExpertLayout& layout, const std::vector<uint64_t>& dims) {
  loader::ExpertTensorLayout out;
  if (layout.known) {
    out.quantization = loader::ExpertQuantization{layout.known->bits, layout.known->block_size,
                                                  layout.known->blocks_per_row};
  }
  const std::vector<uint64_t>& shape = layout.known ? layout.known->dims : dims;
  if (shape.size() == 3) {
    out.experts = shape[0];
    out.expert_dims = {shape[1], shape[2]};
  }
  return out;
}

std::unordered_map<ir::ValueId, ep::WeightConsumerKind> consumer_kinds(const ir::Graph& graph) {
  std::unordered_map<ir::ValueId, ep::WeightConsumerKind> kinds;
  for (const ep::WeightInitializerEntry& e : ep::collect_weight_initializer_kinds(graph)) kinds[e.value] = e.kind;
  return kinds;
}

}  // namespace

void PrefetchRecords::record(ir::ValueId value, uint64_t plan_index) {
  std::lock_guard lock(mu_);
  if (poisoned_) throw support::InternalError("offloaded-weight prefetch records lock poisoned");
  try {
    // A later fetch of the same value replaces the index. If the insertion throws, the flag is set
    // before the exception leaves, so that the next record or take throws too instead of relying
    // on the map.
    records_.insert_or_assign(value, plan_index);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

std::optional<uint64_t> PrefetchRecords::take(ir::ValueId value) {
  std::lock_guard lock(mu_);
  if (poisoned_) throw support::InternalError("offloaded-weight prefetch records lock poisoned");
  auto it = records_.find(value);
  if (it == records_.end()) return std::nullopt;
  // Copied out before the erase, which invalidates the iterator.
  const uint64_t index = it->second;
  records_.erase(it);
  return index;
}

// Does not look at the poison flag, so the count can still be read after a failed insertion.
size_t PrefetchRecords::size() {
  std::lock_guard lock(mu_);
  return records_.size();
}

// Follows one Cast at most: behind two Casts in a row the inner one's output is no initializer,
// and the answer is null. The pointer leads into the graph's own map, so it is good only while
// that initializer stays in place.
const ir::InitializerData* initializer_behind_cast(const ir::Graph& graph, ir::ValueId value) {
  if (auto it = graph.initializers.find(value); it != graph.initializers.end()) return &it->second;
  const ir::Value* v = graph.try_value(value);
  if (v == nullptr || !v->producer) return nullptr;
  const ir::Node* cast = graph.try_node(*v->producer);
  if (cast == nullptr || cast->op_type != "Cast" || !cast->domain.empty() || !input_present(*cast, 0)) return nullptr;
  auto it = graph.initializers.find(*cast->inputs[0]);
  return it == graph.initializers.end() ? nullptr : &it->second;
}

// The layout is filed under the value the node reads, even when its data sit behind a Cast. Blocks
// per row come from the last scales dim, so scales of [8, 64, 4] give 4. Unless scales and tensor
// both have rank 3, the layout is filed as unknown, which still differs from having no entry.
// Registering a tensor again overwrites its earlier layout.
void register_expert_layout(const ir::Graph& graph, const std::vector<std::optional<ir::ValueId>>& inputs,
                            size_t scales_input, size_t tensor_input, uint64_t bits, uint64_t block_size,
                            ExpertLayoutMap& layouts) {
  if (tensor_input >= inputs.size() || !inputs[tensor_input]) return;
  const ir::ValueId tensor = *inputs[tensor_input];
  const ir::InitializerData* tensor_data = initializer_behind_cast(graph, tensor);
  if (tensor_data == nullptr) return;
  ExpertLayout layout;
  const ir::InitializerData* scales_data = scales_input < inputs.size() && inputs[scales_input]
                                               ? initializer_behind_cast(graph, *inputs[scales_input])
                                               : nullptr;
  if (scales_data != nullptr) {
    auto scale_dims = initializer_type(*scales_data).second;
    auto tensor_dims = initializer_type(*tensor_data).second;
    if (scale_dims.size() == 3 && tensor_dims.size() == 3)
      layout.known = ExpertLayout::Known{bits, block_size, scale_dims[2], std::move(tensor_dims)};
  }
  layouts[tensor] = std::move(layout);
}

LazyWeightTables build_lazy_weight_handles(const ir::Graph& graph,
                                           const std::shared_ptr<const loader::ExternalWeights>& weights,
                                           const ep::ExecutionProvider& provider) {
  LazyWeightTables out;
  const std::vector<std::string> tags = provider.capability_tags();
  // Without the tag both tables stay empty, the expert ranges included.
  if (std::find(tags.begin(), tags.end(), "velk") == tags.end()) return out;

  ExpertLayoutMap layouts;
  for (const ir::Node& node : graph.nodes) {
    if (node.op_type != "QMoE" || (node.domain != "com.microsoft" && !node.domain.empty())) continue;
    bool present = false;
    auto bits_attr = int_attribute(node, "expert_weight_bits", present);
    // A missing bit width means 4, but one of the wrong type skips the node. The block size has no
    // default: missing, mistyped or below 1, it skips the node as well.
    if (present && !bits_attr) continue;
    const int64_t bits = bits_attr.value_or(4);
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8) continue;
    auto block = int_attribute(node, "block_size", present);
    if (!block || *block < 1) continue;
    const auto b = static_cast<uint64_t>(bits);
    const auto bs = static_cast<uint64_t>(*block);
    const size_t n = node.inputs.size();
    auto reg = [&](size_t scales, size_t tensor) { register_expert_layout(graph, node.inputs, scales, tensor, b, bs, layouts); };
    // Scales sit at inputs 3, 6 and 9. Each is registered for the tensor just before it, for
    // itself, and for one optional later input (11, 12 or 13), all with the node's bits and block
    // size. Positions that are out of range or unbound are dropped inside register_expert_layout.
    reg(3, 2);
    reg(3, 3);
    if (n > 11 && input_present(node, 11)) reg(3, 11);
    reg(6, 5);
    reg(6, 6);
    if (n > 12 && input_present(node, 12)) reg(6, 12);
    if (n >= 9 && input_present(node, 8)) {
      reg(9, 8);
      reg(9, 9);
      if (n >= 14 && input_present(node, 13)) reg(9, 13);
    }
  }

  for (const ep::WeightInitializerEntry& entry : ep::collect_weight_initializer_kinds(graph)) {
    const ir::InitializerData& data = graph.initializers.at(entry.value);
    auto [dtype, dims] = initializer_type(data);
    // Ranges need only a layout, so they are computed before the checks for a weight store and a
    // mapped window; a weight can therefore have ranges and no handle.
    if (entry.kind == ep::WeightConsumerKind::QMoE) {
      if (auto layout = layouts.find(entry.value); layout != layouts.end())
        out.expert_ranges.emplace(entry.value, loader::expert_byte_ranges(data, tensor_layout(layout->second, dims)));
    }
    if (!weights) continue;
    auto window = weights->mapped_window(data);
    if (!window) continue;
    // The loader takes a share of the weight store and its own copy of the description, so it can
    // still load after this function has returned.
    auto loader = std::make_shared<const StoreResidentLoader>(weights, data, dims, dtype);
    auto handle = ep::WeightHandle::lazy({ep::MappedRegion{window->mapping_id, window->offset, window->length}}, dims,
                                         dtype, static_cast<uint8_t>(entry.kind), std::move(loader));
    // A refused handle is left out without an error. Users of the table must expect gaps, as
    // prefetch_offloaded_weights does.
    if (handle) out.handles.emplace(entry.value, std::move(*handle));
  }
  return out;
}

ResidencyPlan plan_whole_bank_residency(
    const ir::Graph& graph, const std::unordered_map<ir::ValueId, loader::ExpertRegionCatalog>& expert_ranges) {
  ResidencyPlan plan;
  const auto kinds = consumer_kinds(graph);
  for (const auto& [value, catalog] : expert_ranges) {
    // A value that has ranges but no weight consumer in this graph gets no entry, so it counts
    // neither as resident nor as degraded.
    if (!kinds.contains(value)) continue;
    ep::ExpertBank bank;
    bank.expert_count = catalog.layout.experts;
    // Only a catalog in the Ranges state makes its bank pageable and has its ranges counted as
    // validated; in other states the count is 0.
    const bool ranged = catalog.status.kind == loader::ExpertRegionStatus::Kind::Ranges;
    bank.validated_count = ranged ? catalog.status.ranges.size() : 0;
    bank.pageable = ranged;
    ep::ExpertPlanEntry entry;
    // Asks for the whole bank: 8 experts give the list 0 to 7. The outcome is stored whether the
    // bank accepts the list or not, so a refusal marks one weight as degraded and the other
    // weights are still planned.
    for (uint64_t e = 0; e < bank.expert_count; ++e) entry.experts.push_back(e);
    plan.entries.emplace(value, bank.validate_plan_entry(std::move(entry)));
  }
  return plan;
}

std::vector<MoeNodeBanks> collect_moe_bank_descriptors(const ir::Graph& graph, const LazyWeightTables& tables,
                                                       const std::shared_ptr<const loader::ExternalWeights>& weights) {
  std::vector<MoeNodeBanks> out;
  for (const ir::Node& node : graph.nodes) {
    auto kind = ep::weight_consumer_kind(node.domain, node.op_type);
    if (kind != ep::WeightConsumerKind::BlockQuantizedMoE && kind != ep::WeightConsumerKind::QMoE) continue;
    MoeNodeBanks banks{node.id, {}};
    for (const auto& in : node.inputs) {
      if (!in) continue;
      auto init = graph.initializers.find(*in);
      if (init == graph.initializers.end()) continue;
      const auto* ext = init->second.as<ir::InitializerData::External>();
      auto handle = tables.handles.find(*in);
      auto ranges = tables.expert_ranges.find(*in);
      // External data, a handle and ranges must all be there. The test for an empty handle also
      // has to come before regions().front(), which needs a first region.
      if (ext == nullptr || handle == tables.handles.end() || handle->second.empty() ||
          ranges == tables.expert_ranges.end())
        continue;
      const auto dims = handle->second.dims();
      // Location, dims, region and ranges are copied and the weight store is shared, so a
      // descriptor does not depend on the graph or the tables staying alive.
      banks.descriptors.push_back(MoeBankDescriptor{*ext, std::vector<uint64_t>(dims.begin(), dims.end()),
                                                    handle->second.regions().front(), weights, ranges->second, *in});
    }
    // A MoE node is listed even when none of its inputs qualified; its descriptors are then empty.
    out.push_back(std::move(banks));
  }
  return out;
}

uint64_t count_resident_weights(const ResidencyPlan& plan) {
  return static_cast<uint64_t>(
      std::count_if(plan.entries.begin(), plan.entries.end(), [](const auto& e) { return e.second.has_value(); }));
}

// Adds up with count_resident_weights to the number of entries, since an outcome holds either an
// entry or a reason.
uint64_t count_degraded_weights(const ResidencyPlan& plan) {
  return static_cast<uint64_t>(
      std::count_if(plan.entries.begin(), plan.entries.end(), [](const auto& e) { return !e.second.has_value(); }));
}

tl::expected<uint64_t, ep::WeightHandleError> resident_byte_count(ir::DataType dtype, uint64_t elements) {
  auto overflow = [] { return tl::unexpected(ep::WeightHandleError::invalid_resident("resident weight byte count overflow")); };
  uint64_t bytes = 0;
  switch (dtype) {
    case ir::DataType::Undefined:
      return overflow();
    case ir::DataType::String:
      // A string weight is sized as 0 bytes whatever its count, so load_resident_weight accepts
      // one only if its data are empty.
      bytes = 0;
      break;
    case ir::DataType::Uint4:
    case ir::DataType::Int4:
    case ir::DataType::Float4E2M1:
      // Five 4-bit elements take 5 / 2 + 5 % 2 = 3 bytes. Dividing first cannot overflow, while
      // elements + 1 would wrap at the largest count.
      bytes = elements / 2 + elements % 2;
      break;
    case ir::DataType::Uint2:
    case ir::DataType::Int2:
      // Nine 2-bit elements fill 2 bytes and start a third.
      bytes = elements / 4 + (elements % 4 != 0 ? 1 : 0);
      break;
    default: {
      uint64_t width = 1;
      switch (dtype) {
        case ir::DataType::Float32:
        case ir::DataType::Int32:
        case ir::DataType::Uint32:
          width = 4;
          break;
        case ir::DataType::Uint16:
        case ir::DataType::Int16:
        case ir::DataType::Float16:
        case ir::DataType::BFloat16:
          width = 2;
          break;
        case ir::DataType::Int64:
        case ir::DataType::Float64:
        case ir::DataType::Uint64:
        case ir::DataType::Complex64:
          width = 8;
          break;
        case ir::DataType::Complex128:
          width = 16;
          break;
        // Types named in neither switch count one byte per element, so a new type of another width
        // needs a case of its own.
        default:
          break;
      }
      auto product = support::checked_mul(elements, width);
      if (!product) return overflow();
      bytes = *product;
    }
  }
  // 2^60 Float64 elements make 2^63 bytes, which fits uint64_t but is one more than this limit.
  if (bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return tl::unexpected(ep::WeightHandleError::invalid_resident("resident weight byte count exceeds isize::MAX"));
  return bytes;
}

tl::expected<ep::ResidentWeight, ep::WeightHandleError> StoreResidentLoader::load_resident_weight() const {
  std::optional<std::span<const uint8_t>> bytes;
  // Inline bytes come from the loader's own copy of the initializer; only external data need the
  // store.
  if (const auto* in = data_.as<ir::InitializerData::Inline>()) {
    bytes = std::span<const uint8_t>(in->tensor.data);
  } else if (weights_) {
    bytes = weights_->tensor_bytes(data_);
  }
  if (!bytes)
    return tl::unexpected(ep::WeightHandleError::invalid_resident("external weight bytes are no longer available"));
  ep::ResidentWeight out;
  out.dims = dims_;
  out.bytes = std::make_shared<const std::vector<uint8_t>>(bytes->begin(), bytes->end());
  out.dtype = dtype_;
  auto elements = ep::checked_element_product(dims_);
  if (!elements) return tl::unexpected(elements.error());
  auto count = resident_byte_count(dtype_, *elements);
  if (!count) return tl::unexpected(count.error());
  // Float32 dims of [2, 3] expect 6 * 4 = 24 bytes. Any other length is refused, so a kernel
  // cannot get a buffer that disagrees with its shape.
  if (*count != out.bytes->size())
    return tl::unexpected(ep::WeightHandleError::invalid_resident(
        fmt::format("resident weight has {} bytes, expected {}", out.bytes->size(), *count)));
  out.byte_count = *count;
  return out;
}

ReleasedOriginals::~ReleasedOriginals() {
  // munmap needs the length as well as the address, which is why both are kept.
  for (auto& [value, reservation] : reservations_) ::munmap(reservation.first, static_cast<size_t>(reservation.second));
}

bool ReleasedOriginals::page_out(ir::ValueId value, const void* data, uint64_t len) {
  if (paged_out_.contains(value)) return false;
  const uint64_t dropped = support::drop_whole_pages(data, len);
  if (dropped == 0) return false;
  // Noted only once pages have gone, so a call that dropped nothing may be repeated, while a
  // repeat after success answers false and does not add to the total twice.
  paged_out_.insert(value);
  paged_out_bytes_ += dropped;
  return true;
}

void* ReleasedOriginals::reserve(ir::ValueId value, uint64_t len) {
  // A second reservation could not enter the map under the same key, and its address would be lost
  // without being unmapped, so it is stopped before mmap.
  if (len == 0 || reservations_.contains(value)) return nullptr;
  // PROT_NONE makes every access fault, and MAP_NORESERVE asks that no swap be set aside for a
  // range that is never written.
  void* addr = ::mmap(nullptr, static_cast<size_t>(len), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (addr == MAP_FAILED) return nullptr;
  reservations_.emplace(value, std::make_pair(addr, len));
  bytes_ += len;
  return addr;
}

}  // namespace ostrel::session
