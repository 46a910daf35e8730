/*
 * Selects, loads and applies low-rank weight adapters separately for each row of a request.
 * activate_request_adapters has to run first: it turns the selection tensors into adapter names
 * and scales per row, brings those adapters into rt.adapter_cache and stores the rows in
 * rt.adapter_context. run_parameter_overlay_adapter then reads both and computes the adapted
 * output for one parameter, failing when no context is stored. The context holds names and scales
 * but no weights, so an adapter must still be in the cache when the overlay looks it up.
 */
#include "corvane/engine/adapters/request_adapters.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/engine/adapters/adapter_texts.h"
#include "corvane/engine/adapters/adapters.h"
#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_adapters.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::engine::pipeline {

namespace fs = std::filesystem;
namespace sc = metadata::schema;
namespace at = adapter_text;
namespace ft = failure_text;
using metadata::Value;
using metadata::ValueKind;

namespace {

// Builds a two-level error: `cause` is the inner text, and `message` is the context wrapped around
// it.
tl::unexpected<BoxedError> fail_with_cause(std::string cause, std::string message) {
  return tl::unexpected(BoxedError::text(std::move(cause)).context(std::move(message)));
}

// How a scale is shown in a message: the shortest form that reads back.
std::string scale_text(float v) { return std::isnan(v) ? "NaN" : fmt::format("{}", v); }

// ---- the portable bundle: {"targets": {key: {"a": [...], "b": [...]}}} ----
// Either record may also be written as an array by position; unknown keys
// are skipped.
using namespace metadata::types;
inline constexpr metadata::TypeDesc kFactor = metadata::TypeDesc::list_of(kF32);
// The order matters because load_adapter reads by position: field(0) of a target is `a` and
// field(1) is `b`. Swapping them here would swap the two factors.
inline constexpr metadata::FieldDesc kJsonTargetFields[] = {{"a", &kFactor}, {"b", &kFactor}};
inline constexpr metadata::RecordDesc kJsonTargetRecord{"JsonTarget", kJsonTargetFields, true};
inline constexpr metadata::TypeDesc kJsonTarget = metadata::TypeDesc::of(kJsonTargetRecord);
inline constexpr metadata::TypeDesc kJsonTargetMap = metadata::TypeDesc::map_of(kJsonTarget);
inline constexpr metadata::FieldDesc kJsonBundleFields[] = {{"targets", &kJsonTargetMap}};
inline constexpr metadata::RecordDesc kJsonBundleRecord{"JsonBundle", kJsonBundleFields, true};
inline constexpr metadata::TypeDesc kJsonBundle = metadata::TypeDesc::of(kJsonBundleRecord);

// Narrows each number to float32. A result outside the finite range is not caught here, so
// load_adapter passes the vector to first_out_of_range afterwards.
std::vector<float> floats_of(const Value& list) {
  std::vector<float> out;
  out.reserve(list.items.size());
  for (const Value& v : list.items) out.push_back(static_cast<float>(v.f));
  return out;
}

// The reader rounds every element to the nearest float32, so a number past
// its range arrives as an infinity; the first such element, if any.
std::optional<size_t> first_out_of_range(const std::vector<float>& values) {
  for (size_t k = 0; k < values.size(); ++k)
    if (!std::isfinite(values[k])) return k;
  return std::nullopt;
}

// True when `path` is `root` or lies below it (both canonical).
bool lies_under(const fs::path& path, const fs::path& root) {
  // Compares whole path components, not characters, so "/pkg-old/x" does not count as lying below
  // "/pkg". Both paths must have their links and ".." parts resolved already, or the comparison
  // proves nothing.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// The bytes of the bundle at `path` (canonical, inside the package): a
// regular file no larger than the bundle limit.
Boxed<std::string> read_bundle_file(const fs::path& path) {
  // Built once because each failure below reports this same message around its own cause.
  const std::string failed = at::format(at::kLoadArtifact, path.string());
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return fail_with_cause(ec.message(), failed);
  // Tested before the file is opened, since opening something like a named pipe could block.
  if (!fs::is_regular_file(status)) return fail_with_cause(std::string(at::kNotRegularFile), failed);
  const uint64_t limit = max_adapter_bundle_bytes();
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return fail_with_cause(ec.message(), failed);
  if (size > limit) return fail_with_cause(at::format(at::kBundleTooLarge, size, limit), failed);
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_with_cause(std::strerror(errno), failed);
  // The limit holds for what is read, too: a file that grew since its size
  // was taken is refused the same way.
  std::string text;
  text.reserve(static_cast<size_t>(size));
  // Reads go in pieces of 65536 bytes, so the text can pass the limit by at most one piece before
  // the loop notices.
  std::vector<char> chunk(size_t{1} << 16);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short and ends the loop, so gcount decides how much is kept:
    // a file of 150000 bytes arrives as 65536, 65536 and 18928.
    text.append(chunk.data(), static_cast<size_t>(in.gcount()));
    if (text.size() > limit) return fail_with_cause(at::format(at::kBundleTooLarge, text.size(), limit), failed);
  }
  // Reaching the end of the file sets the eof and fail bits but not the bad bit, so only a real
  // read error gets here.
  if (in.bad()) return fail_with_cause(std::strerror(errno), failed);
  return text;
}

// Reads one artifact's JSON bundle and matches each of its bindings to a declared target and a
// pair of factors. Everything is built in a local LoadedAdapter, so a failure at any binding
// returns no partial adapter.
Boxed<LoadedAdapter> load_adapter(const fs::path& package_root, const Value& contract, const std::string& name,
                                  const Value& artifact) {
  const std::string& identity = artifact.field(sc::kArtifactIdentity).s;
  const std::string& version = artifact.field(sc::kArtifactVersion).s;
  const std::string& dtype = artifact.field(sc::kArtifactDtype).s;
  if (dtype != "float32" && dtype != "fp32") return at::fail(at::kBundleDtype, identity, version, dtype);
  const Value* weights = nullptr;
  // The first JSON entry wins. Entries in other formats are passed over, and an artifact that has
  // none in JSON is refused.
  for (const Value& w : artifact.field(sc::kArtifactWeights).items)
    if (w.field(sc::kWeightFormatKey).variant == 0) {  // json
      weights = &w;
      break;
    }
  if (!weights)
    return at::fail(at::kBundleNoJson, identity, version, contract.field(sc::kApplicationCapability).s);
  std::error_code ec;
  // Canonical paths have their symbolic links resolved, so the containment test below sees where
  // the file really is. A link inside the package that leads out of it is refused, and so is an
  // absolute location elsewhere, because `/` lets an absolute right-hand path replace the root.
  const fs::path root = fs::canonical(package_root, ec);
  if (ec) return fail_with_cause(ec.message(), at::format(at::kResolveRoot, package_root.string()));
  const fs::path joined = root / weights->field(sc::kWeightLocation).s;
  const fs::path resolved = fs::canonical(joined, ec);
  if (ec) return fail_with_cause(ec.message(), at::format(at::kResolveArtifact, joined.string()));
  if (!lies_under(resolved, root)) return at::fail(at::kArtifactOutside, resolved.string(), root.string());
  auto text = read_bundle_file(resolved);
  if (!text) return tl::unexpected(text.error());
  metadata::ReadOptions options;
  options.track_path = false;
  auto bundle = metadata::read_json_text(*text, kJsonBundle, options);
  if (!bundle) return fail_with_cause(bundle.error().message, at::format(at::kInvalidJson, resolved.string()));
  const Value& targets = bundle->field(0);
  const Value& manifest = contract.field(sc::kTargetManifestKey).field(0);
  LoadedAdapter out;
  out.name = name;
  for (const Value& binding : artifact.field(sc::kArtifactBindings).items) {
    const std::string& target_id = binding.field(sc::kBindingTarget).s;
    const Value* target = nullptr;
    // Finds the declared target by its id. The feature widths and the component and initializer
    // names come from this contract entry, not from the bundle.
    for (const Value& t : manifest.items)
      if (t.field(sc::kTargetId).s == target_id) {
        target = &t;
        break;
      }
    if (!target) return at::fail(at::kUndeclaredTarget, identity, version, target_id);
    const std::string& key = binding.field(sc::kBindingWeightKey).s;
    const Value* pair = targets.find(key);
    if (!pair) return at::fail(at::kNoTargetKey, identity, version, key);
    const Value& brank = binding.field(sc::kBindingRank);
    const Value& balpha = binding.field(sc::kBindingAlpha);
    // A binding may set its own rank and alpha. Each falls back to the artifact's value
    // separately, so a binding can override one and inherit the other.
    const uint64_t rank = brank.absent() ? artifact.field(sc::kArtifactRank).u : brank.u;
    const double alpha = balpha.absent() ? artifact.field(sc::kArtifactAlpha).f : balpha.f;
    LoadedAdapterTarget loaded;
    loaded.input_features = target->field(sc::kTargetInputFeatures).u;
    loaded.output_features = target->field(sc::kTargetOutputFeatures).u;
    loaded.rank = rank;
    const std::string& component = target->field(sc::kTargetComponent).s;
    const std::string& initializer = target->field(sc::kTargetInitializer).s;
    uint64_t a_len = 0, b_len = 0;
    // The single `|` is deliberate: `||` would skip the second multiplication after an overflow in
    // the first and leave b_len at 0 in the message below.
    const bool overflow = __builtin_mul_overflow(rank, loaded.input_features, &a_len) |
                          __builtin_mul_overflow(rank, loaded.output_features, &b_len);
    const Value& a = pair->field(0);
    const Value& b = pair->field(1);
    // Factor `a` holds rank rows of input_features, and `b` holds output_features rows of rank.
    // With rank 4, 8 inputs and 16 outputs, the lists must have 32 and 64 numbers.
    // apply_parameter_overlay indexes them without bounds checks and relies on this test.
    if (overflow || a.items.size() != a_len || b.items.size() != b_len)
      return at::fail(at::kFactorShape, component, initializer, a.items.size(), a_len, b.items.size(), b_len);
    loaded.a = floats_of(a);
    loaded.b = floats_of(b);
    for (auto [name, values] : {std::pair{"a", &loaded.a}, std::pair{"b", &loaded.b}})
      if (auto k = first_out_of_range(*values)) return at::fail(at::kFactorRange, resolved.string(), key, name, *k);
    // With this encoding the scale is already part of the weights, so the factor is 1. Otherwise
    // it is alpha / rank, for example 16 / 8 = 2.
    const bool baked = weights->field(sc::kWeightScaleEncoding).variant == 1;
    loaded.factor = baked ? 1.0f : static_cast<float>(alpha / static_cast<double>(rank));
    // Keyed by component and initializer, the same pair apply_parameter_overlay looks up. A later
    // binding for the same pair replaces the earlier one.
    out.targets.insert_or_assign({component, initializer}, std::move(loaded));
  }
  return out;
}

// Returns nullptr when the package has no adapter record, which activate_request_adapters treats
// as nothing to do, not as an error.
const Value* adapter_service(const PipelineRuntime& rt) {
  if (rt.metadata.kind != ValueKind::Record) return nullptr;
  const Value& a = rt.metadata.field(sc::kAdaptersKey);
  return a.kind == ValueKind::Record ? &a : nullptr;
}

}  // namespace

// Bounds both the size reported for the file and the number of bytes actually read from it.
uint64_t max_adapter_bundle_bytes() { return metadata::kMaxDocumentBytes; }

// Decodes three tensors: segments and scales, each a flat rows × M table, and counts, with one
// entry per row. With M = 3, a row with count 1 might hold ids [4, -1, -1] and scales [0.5, 0, 0],
// which gives one entry: the artifact with index 4 at scale 0.5.
Boxed<AdapterSelection> read_adapter_segments(const Value& contract, const Values& values, uint64_t rows) {
  const Value& selection = contract.field(sc::kSelectionKey);
  const std::string& segments_name = selection.field(sc::kSelectionSegments).s;
  const std::string& counts_name = selection.field(sc::kSelectionAdapterCounts).s;
  const std::string& scales_name = selection.field(sc::kSelectionScales).s;
  auto segments_value = values.find(segments_name);
  if (segments_value == values.end()) return at::fail(at::kSegmentsAbsent, segments_name);
  auto segments = segments_value->second.to_vec_i64();
  if (!segments) return fail_with_cause(segments.error().message(), at::format(at::kSegmentsType, segments_name));
  auto counts_value = values.find(counts_name);
  if (counts_value == values.end()) return at::fail(at::kCountsAbsent, counts_name);
  auto counts = counts_value->second.to_vec_i64();
  if (!counts) return fail_with_cause(counts.error().message(), at::format(at::kCountsInt64, counts_name));
  auto scales_value = values.find(scales_name);
  if (scales_value == values.end()) return at::fail(at::kScalesAbsent, scales_name);
  auto scales = scales_value->second.to_vec_f32();
  if (!scales) return fail_with_cause(scales.error().message(), at::format(at::kScalesType, scales_name));
  const uint64_t M = selection.field(sc::kSelectionMaxAdapters).u;
  uint64_t slots = 0;
  // The overflow check comes before the length tests, because a wrapped product could match a
  // short tensor and the index r * M + j would then run past its end.
  if (__builtin_mul_overflow(rows, M, &slots)) return decode::boxed(std::string(at::kSelectionOverflow));
  if (segments->size() != slots || scales->size() != slots) return at::fail(at::kSelectionLength, slots);
  if (counts->size() != rows) return at::fail(at::kCountsRows, counts->size(), rows);
  // The mapped pointers refer to the contract's own key strings, so they are good only while the
  // contract lives. If two artifacts share an index, emplace keeps the first.
  std::map<uint64_t, const std::string*> by_index;
  const Value& artifacts = contract.field(sc::kAdapterArtifacts);
  for (size_t k = 0; k < artifacts.keys.size(); ++k)
    by_index.emplace(artifacts.items[k].field(sc::kArtifactIndex).u, &artifacts.keys[k]);
  AdapterSelection out;
  out.rows.resize(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    const int64_t c = (*counts)[r];
    // Must come before the casts to unsigned below, where -1 would turn into a huge count.
    if (c < 0) return fail_with_cause(std::string(at::kNumberTooSmall), at::format(at::kCountNegative, r));
    if (static_cast<uint64_t>(c) > M) return at::fail(at::kCountAbove, c, r, M);
    for (uint64_t j = 0; j < M; ++j) {
      const int64_t id = (*segments)[r * M + j];
      const float scale = (*scales)[r * M + j];
      if (j < static_cast<uint64_t>(c)) {
        // A negative id goes straight to "not found" instead of being cast to a large unsigned
        // index.
        auto found = id < 0 ? by_index.end() : by_index.find(static_cast<uint64_t>(id));
        if (found == by_index.end()) return at::fail(at::kUndeclaredId, id, r, j);
        out.rows[r].emplace_back(*found->second, scale);
      } else if (id != -1 || scale != 0.0f) {
        return at::fail(at::kUnpaddedSlot, j, r);
      }
    }
  }
  return out;
}

// Makes each adapter named by an active row resident and returns the per-row list the overlay will
// use. `active` needs one byte per row, and only its lowest bit counts.
Boxed<RequestAdapterContext> apply_adapter_overlays(AdapterCache& cache, const fs::path& package_root,
                                                    const Value& contract, const AdapterSelection& selection,
                                                    const std::vector<uint8_t>& active) {
  const size_t rows = selection.rows.size();
  if (active.size() != rows) return at::fail(at::kMaskRows, active.size(), rows);
  const uint64_t max_entries = contract.field(sc::kAdapterCacheKey).field(sc::kCacheMaxEntries).u;
  // Counts different names over the active rows alone. Refusing a set larger than the cache,
  // before anything is loaded, is what lets the eviction below never drop an adapter this request
  // has already used.
  std::set<std::string> distinct;
  for (size_t r = 0; r < rows; ++r)
    if (active[r] & 1)
      for (const auto& [name, scale] : selection.rows[r]) distinct.insert(name);
  if (distinct.size() > max_entries) return at::fail(at::kTooManyAdapters, distinct.size(), max_entries);
  const Value& artifacts = contract.field(sc::kAdapterArtifacts);
  const bool invalidate = contract.field(sc::kAdapterPlanningKey).field(sc::kInvalidateCaptureOnEviction).b;
  RequestAdapterContext out;
  out.rows.resize(rows);
  std::vector<std::string> row_texts;
  for (size_t r = 0; r < rows; ++r) {
    // An inactive row keeps an empty entry in the result, so row numbers still line up. Its text
    // "[]" is the same as that of an active row without adapters.
    if (!(active[r] & 1)) {
      row_texts.emplace_back("[]");
      continue;
    }
    std::set<std::string> seen;
    std::string items;
    for (const auto& [name, scale] : selection.rows[r]) {
      // A name may appear in several rows but only once within a row.
      if (!seen.insert(name).second) return at::fail(at::kDuplicateAdapter, r, name);
      // Scales from -16 to 16 are accepted, both ends included. NaN and infinity are caught by the
      // first test. Inactive rows have been skipped by now, so their scales are not checked.
      if (!std::isfinite(scale) || std::fabs(scale) > 16.0f) return at::fail(at::kScaleRange, name, scale_text(scale), r);
      const Value* artifact = artifacts.find(name);
      if (!artifact) return at::fail(at::kUndeclaredAdapter, r, name);
      if (cache.loaded.contains(name)) {
        ++cache.hits;
        // Moves the name to the back, so the front of `recency` is the adapter that has gone
        // unused the longest.
        cache.recency.remove(name);
        cache.recency.push_back(name);
      } else {
        // Evicts before loading, so the cache stays within max_entries. With room for two and A, B
        // cached, a request for C then A loads C in place of A, then A in place of B, and ends
        // with both C and A resident.
        if (cache.loaded.size() >= max_entries && !cache.recency.empty()) {
          cache.loaded.erase(cache.recency.front());
          cache.recency.pop_front();
          ++cache.evictions;
          if (invalidate) {
            // After this, a combination seen before counts as new again when its key comes back.
            cache.adapter_set_keys.clear();
            ++cache.capture_invalidations;
          }
        }
        // A failed load returns before the name is recorded, so `loaded` and `recency` continue to
        // list the same adapters.
        auto loaded = load_adapter(package_root, contract, name, *artifact);
        if (!loaded) return tl::unexpected(loaded.error());
        cache.loaded.insert_or_assign(name, std::move(*loaded));
        cache.recency.push_back(name);
        // `distinct_loads` rises only the first time a name is loaded, while `loads` also counts
        // reloads after an eviction.
        if (cache.ever_loaded.insert(name).second) ++cache.distinct_loads;
        ++cache.loads;
      }
      out.rows[r].emplace_back(name, scale);
      items += fmt::format("{}{}:{:.8f}", items.empty() ? "" : ",", name, scale);
    }
    row_texts.push_back("[" + items + "]");
  }
  // The key joins the capability with each row's text. For capability "c", a first row using A at
  // 0.5 and an inactive second row, it is "c|[A:0.50000000];[]". The order of rows and of adapters
  // within a row is part of the key.
  std::string key = contract.field(sc::kApplicationCapability).s + "|";
  for (size_t r = 0; r < row_texts.size(); ++r) key += (r ? ";" : "") + row_texts[r];
  if (cache.adapter_set_keys.insert(key).second) ++cache.new_keys;
  cache.last_key = std::move(key);
  cache.capability = contract.field(sc::kApplicationCapability).s;
  cache.portable = contract.field(sc::kPortableFallback).b;
  return out;
}

Boxed<std::pair<std::vector<float>, uint64_t>> apply_parameter_overlay(const AdapterCache& cache,
                                                                        const RequestAdapterContext& context,
                                                                        const std::string& component,
                                                                        const std::string& parameter,
                                                                        const std::vector<float>& x, uint64_t rows,
                                                                        uint64_t features) {
  const auto key = std::make_pair(component, parameter);
  auto target_of = [&](const std::string& name) -> Boxed<const LoadedAdapterTarget*> {
    auto adapter = cache.loaded.find(name);
    if (adapter == cache.loaded.end()) return at::fail(at::kAdapterNotLoaded, name);
    auto target = adapter->second.targets.find(key);
    if (target == adapter->second.targets.end()) return at::fail(at::kAdapterNoTarget, name, component, parameter);
    return &target->second;
  };
  // The output width starts as the input width, so a request that uses no adapters passes through
  // unchanged. Otherwise the last adapter named sets it, and the width test in the main loop
  // refuses those that differ.
  uint64_t J = features;
  for (const auto& row : context.rows)
    for (const auto& [name, scale] : row) {
      auto t = target_of(name);
      if (!t) return tl::unexpected(t.error());
      J = (*t)->output_features;
    }
  uint64_t total = 0;
  if (__builtin_mul_overflow(rows, J, &total)) return decode::boxed(std::string(at::kSelectionOverflow));
  // The zero fill is needed when the widths differ: the input is then not copied in, and the
  // adapter results add up from 0.
  std::vector<float> y(static_cast<size_t>(total), 0.0f);
  std::vector<float> t;
  for (uint64_t r = 0; r < rows; ++r) {
    const float* xr = x.data() + r * features;
    float* yr = y.data() + r * J;
    const auto& entries = context.rows[r];
    // With different widths, a row without adapters has no value to give: its input does not fit
    // and nothing would be added to the zeros.
    if (entries.empty() && J != features) return at::fail(at::kBaseRowWidths, features, J);
    if (J == features) std::copy(xr, xr + features, yr);
    for (const auto& [name, scale] : entries) {
      auto target = target_of(name);
      if (!target) return tl::unexpected(target.error());
      const LoadedAdapterTarget& T = **target;
      if (T.input_features != features || T.output_features != J)
        return at::fail(at::kTargetWidths, name, component, parameter, T.input_features, T.output_features, features, J);
      const uint64_t k = T.rank;
      // Ranks can differ between adapters, so the buffer is resized and cleared for each one.
      t.assign(static_cast<size_t>(k), 0.0f);
      // Projects the input row down to rank values, then back up to J through `b`. With x = [3,
      // 4], a = [1, 2] and rank 1, t is [11]; with b = [0.5, 0] and s = 1, the row becomes [8.5,
      // 4]. Every adapter reads the untouched input row, so several on one row add up and do not
      // feed into each other.
      for (uint64_t i = 0; i < k; ++i) {
        float acc = 0.0f;
        const float* a = T.a.data() + i * features;
        for (uint64_t j = 0; j < features; ++j) acc += a[j] * xr[j];
        t[i] = acc;
      }
      const float s = scale * T.factor;
      for (uint64_t o = 0; o < J; ++o) {
        float acc = 0.0f;
        const float* b = T.b.data() + o * k;
        for (uint64_t i = 0; i < k; ++i) acc += b[i] * t[i];
        yr[o] += acc * s;
      }
    }
  }
  return std::make_pair(std::move(y), J);
}

// ---- the turn's activation ----

bool declares_adapter_service(const PipelineRuntime& rt) { return adapter_service(rt) != nullptr; }

// Prepares the adapters for a turn. The context is stored only after all steps succeed, so a
// failure leaves the previous one in place, although the cache may already have changed.
BoxedStatus activate_request_adapters(PipelineRuntime& rt, const Values& values) {
  const Value* contract = adapter_service(rt);
  if (!contract) return {};
  if (!contract->field(sc::kPortableFallback).b)
    return at::fail(at::kPortableDisabled, contract->field(sc::kApplicationCapability).s);
  const Value& selection = contract->field(sc::kSelectionKey);
  const std::string& counts_name = selection.field(sc::kSelectionAdapterCounts).s;
  auto counts_value = values.find(counts_name);
  if (counts_value == values.end()) return at::fail(at::kCountsUnavailable, counts_name);
  auto counts = counts_value->second.to_vec_i64();
  if (!counts) return fail_with_cause(counts.error().message(), at::format(at::kCountsType, counts_name));
  const uint64_t rows = counts->size();
  // Without a mask in the contract, every row is active. When there is one, it replaces this
  // vector, and apply_adapter_overlays checks that its length matches the row count.
  std::vector<uint8_t> active(static_cast<size_t>(rows), 1);
  if (const Value& mask = selection.field(sc::kSelectionActive); !mask.absent()) {
    auto read = read_predicate_rows(values, mask.s);
    if (!read) return tl::unexpected(read.error());
    active = std::move(*read);
  }
  auto segments = read_adapter_segments(*contract, values, rows);
  if (!segments) return tl::unexpected(segments.error());
  auto context = apply_adapter_overlays(rt.adapter_cache, rt.package_root, *contract, *segments, active);
  if (!context) return tl::unexpected(context.error());
  rt.adapter_context = std::move(*context);
  return {};
}

// ---- the parameter overlay adapter ----

BoxedStatus run_parameter_overlay_adapter(PipelineRuntime& rt, const std::string& component, const Bindings& inputs,
                                          const Bindings& outputs, const Value& declaration, Values& values,
                                          const SymbolTable&, const SymbolTable&) {
  const Value& contract = declaration.field(sc::kComponentContractKey);
  // The kind is tested first because the id can only be read from a record.
  if (contract.kind != ValueKind::Record || contract.field(sc::kContractId).s != "corvane.parameter-overlay")
    return decode::boxed(std::string(at::kOverlayContract));
  auto input_port = contract_binding(contract, "input");
  if (!input_port) return tl::unexpected(input_port.error());
  auto output_port = contract_binding(contract, "output");
  if (!output_port) return tl::unexpected(output_port.error());
  auto target_component = contract_string_parameter(contract, "component");
  if (!target_component) return tl::unexpected(target_component.error());
  auto parameter = contract_string_parameter(contract, "parameter");
  if (!parameter) return tl::unexpected(parameter.error());
  // The contract supplies the port's name, and the invocation's bindings turn that into the name
  // of a workflow value.
  auto in = inputs.find(*input_port);
  if (in == inputs.end()) return at::fail(at::kOverlayNoInput, component, *input_port);
  auto out = outputs.find(*output_port);
  if (out == outputs.end()) return at::fail(at::kOverlayNoOutput, component, *output_port);
  auto value = values.find(in->second);
  if (value == values.end()) return at::fail(ft::kParameterOverlayInputUnavailable, in->second);
  const Shape& shape = value->second.shape();
  if (shape.size() != 2) return at::fail(at::kOverlayRank, in->second, ort::render_shape(shape));
  // Both dimensions must be known to be non-negative before they are cast to unsigned sizes.
  if (shape[0] < 0) return decode::boxed(std::string(at::kOverlayBatchNegative));
  if (shape[1] < 0) return decode::boxed(std::string(at::kOverlayFeaturesNegative));
  const auto R = static_cast<uint64_t>(shape[0]);
  const auto N = static_cast<uint64_t>(shape[1]);
  auto x = value->second.to_vec_f32();
  if (!x) return fail_with_cause(x.error().message(), std::string(at::kOverlayHostFloat));
  if (!rt.adapter_context) return decode::boxed(std::string(at::kOverlayNoContext));
  // apply_parameter_overlay indexes the context by row without checking, so the batch must have
  // exactly as many rows as the last activation.
  if (rt.adapter_context->rows.size() != R) return at::fail(at::kOverlayContextRows, rt.adapter_context->rows.size(), R);
  auto y = apply_parameter_overlay(rt.adapter_cache, *rt.adapter_context, *target_component, *parameter, *x, R, N);
  if (!y) return tl::unexpected(y.error());
  auto tensor = OrtTensor::from_vec_f32(std::move(y->first), {shape[0], static_cast<int64_t>(y->second)});
  if (!tensor) return backend_error(tensor.error());
  // Done last, so any failure above leaves `values` unchanged. The output may carry the input's
  // name, since the calculation is finished by then.
  values.insert_or_assign(out->second, std::move(*tensor));
  return {};
}

}  // namespace corvane::engine::pipeline
