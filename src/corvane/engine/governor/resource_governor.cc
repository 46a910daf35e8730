/*
 * Turns configured memory limits and measured capacity into the byte budgets and ledgers an engine
 * allocates against. Limits are resolved first, then a KV page budget is derived from the VRAM
 * limit, or from the host limit when VRAM cannot be measured, and its available bytes seed a
 * mutex-guarded budget handle. init_engine_memory_governor runs that chain, builds or acquires the
 * device ledger, adds a local one and charges the model weights. model_memory_plan later ties the
 * handle to the device ledger, so admission also follows what the ledger has left. Unknown
 * capacity travels as an empty optional, distinct from zero and from an error.
 */
#include "corvane/engine/governor/resource_governor.h"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "corvane/runtime_config/diagnostics.h"
#include "support/checked.h"
#include "support/debug_fmt.h"
#include "support/env.h"
#include "support/internal_error.h"

namespace corvane::engine::governor {

namespace rc = corvane::runtime_config;
using support::checked_add;
using support::checked_mul;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Clamps to the maximum instead of wrapping, so an overflowing total reads as very large and not
// as a small number.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  auto r = checked_add(a, b);
  return r ? *r : kMax;
}

// Stops at 0. A limit can drop below what is already in use, and unsigned wrap-around would then
// report enormous headroom.
uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// f64 -> u64 the way a saturating float-to-integer conversion does it: NaN
// and negatives to 0, values past the range to the maximum.
uint64_t saturating_u64(double v) {
  // The negated comparison is what catches NaN: NaN fails every ordered comparison, so testing v
  // <= 0.0 would let it reach the cast.
  if (!(v > 0.0)) return 0;
  // The constant is 2^64. kMax has no exact double and would round up to this value, and casting
  // anything at or above it to uint64_t is undefined behaviour.
  if (v >= 18446744073709551616.0) return kMax;
  return static_cast<uint64_t>(v);
}

// Share of measured capacity used for an Auto limit. Tiers not named here, such as disk spill, get
// the whole capacity.
double default_fraction(std::string_view tier) {
  if (tier == kTierHostRam) return 0.25;
  // The float is widened on purpose-visible terms: 0.9f is slightly below 0.9, so a capacity of
  // 1000000000 resolves to 899999976 and not 900000000. An explicit fraction of 0.9f takes the
  // same widening in resolve_limit and gives the same bytes.
  if (tier == kTierVram) return static_cast<double>(0.9f);
  return 1.0;
}

// Reads one cgroup limit file's text. "max" is the v2 word for no cap; it, empty text and
// unparsable text give an empty result, which the caller skips. The trailing newline has to be
// stripped first or "max\n" would not match.
std::optional<uint64_t> parse_cgroup_limit(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (t.empty() || t == "max") return std::nullopt;
  return support::parse_u64(std::string_view(t), false);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<FilesystemFacts> statvfs_facts(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged processes, so space held back for root is not
  // reported as available.
  return FilesystemFacts{static_cast<uint64_t>(st.f_frsize), static_cast<uint64_t>(st.f_bsize),
                         static_cast<uint64_t>(st.f_blocks), static_cast<uint64_t>(st.f_bavail)};
}

LedgerGovernor new_governor(uint64_t device, uint64_t host, uint64_t disk) {
  return LedgerGovernor(ostrel::memory::LeaseLedger::create(ostrel::memory::TierBytes{device, host, disk}));
}

// Host buffers issued through a binding registry over the device ledger's
// host memory, with the C heap as its one mechanism.
tl::expected<ostrel::memory::BindingIssuer, ostrel::memory::BindingError> local_memory_manager(
    const std::shared_ptr<ostrel::memory::LeaseLedger>& ledger) {
  namespace om = ostrel::memory;
  // Registration order matters: the mechanism is registered with the authority and context
  // identities, so both must exist first, and the handle it returns is what gets selected for the
  // host key. A failure at either fallible step returns before an issuer exists.
  auto registry = om::BindingRegistry::create();
  if (!registry) return tl::unexpected(registry.error());
  const om::DeviceKey host{om::MemoryTier::Host, 0};
  const om::AuthorityIdentity authority = (*registry)->register_authority(ledger);
  const om::ProviderContextIdentity context = (*registry)->register_provider_context(host);
  auto mechanism = (*registry)->register_mechanism(context, authority, host, om::host_mechanism());
  if (!mechanism) return tl::unexpected(mechanism.error());
  if (auto selected = (*registry)->select_mechanism(host, *mechanism); !selected) return tl::unexpected(selected.error());
  // The registry is moved in last, after its final use above, and the issuer starts with a fresh
  // account.
  return om::BindingIssuer{std::move(*registry), host, std::make_shared<om::BindingAccount>()};
}

}  // namespace

// Formats the float itself, not a widened double, so 0.9f shows as 0.9 and not 0.8999999761581421
// in the error built by resolve_limit. Non-finite values are spelled out because they are among
// the fractions that error reports.
std::string fraction_text(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  return fmt::format("{}", f);
}

// One immutable provider with neither capacity nor free bytes, shared by all callers. The static
// keeps it alive, so code below may hold a plain reference to it after the returned pointer is
// gone.
std::shared_ptr<const CapacityProvider> unmeasured_capacity() {
  static const auto provider = std::make_shared<const FixedCapacity>(std::nullopt, std::nullopt);
  return provider;
}

// Smallest memory cap found over the process's cgroups, or empty when the membership file cannot
// be read or no group states a numeric cap. Both paths are parameters, so any directory tree with
// the same layout can be read.
std::optional<uint64_t> cgroup_memory_limit(const std::filesystem::path& self_cgroup_file,
                                            const std::filesystem::path& cgroup_root) {
  auto groups = read_small_file(self_cgroup_file);
  if (!groups) return std::nullopt;
  std::optional<uint64_t> limit;
  // Every group from the process's own up to the hierarchy's root may cap
  // it, so the smallest limit holds. A path that climbs out is ignored.
  auto walk = [&](std::filesystem::path dir, const std::string& rel, const char* file) {
    std::vector<std::filesystem::path> chain{dir};
    // relative_path() drops the leading slash; otherwise the root component would replace dir when
    // appended. For "/a/b" the chain becomes the root, root/a and root/a/b.
    for (const auto& part : std::filesystem::path(rel).relative_path()) {
      // Returning here happens before any limit file is read, so a rejected path contributes
      // nothing, not even its valid leading part.
      if (part == ".." || part == ".") return;
      dir /= part;
      chain.push_back(dir);
    }
    for (const auto& group : chain) {
      // A missing or unreadable file just means that this level sets no cap; the walk goes on with
      // the other levels.
      auto text = read_small_file(group / file);
      auto value = text ? parse_cgroup_limit(*text) : std::nullopt;
      if (value && (!limit || *value < *limit)) limit = value;
    }
  };
  std::istringstream lines(*groups);
  for (std::string line; std::getline(lines, line);) {
    // "<id>:<controllers>:<path>": id 0 with no controllers is the unified
    // (v2) hierarchy; a v1 hierarchy lists "memory" among its controllers.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // Takes everything after the second colon, so a group path that itself contains colons stays
    // whole.
    const std::string rel = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      walk(cgroup_root, rel, "memory.max");
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');)
      if (name == "memory") walk(cgroup_root / "memory", rel, "memory.limit_in_bytes");
  }
  return limit;
}

// Gathers the raw facts without combining them; host_ram_provider decides which one holds.
HostMemoryFacts read_host_memory_facts() {
  HostMemoryFacts facts;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf reports -1 on failure. Checking both signs before the casts keeps -1 from turning into
  // a huge unsigned count, and physical_bytes is then left alone.
  if (pages > 0 && page_size > 0) {
    facts.physical_bytes = checked_mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size));
  }
  facts.cgroup_limit_bytes = cgroup_memory_limit("/proc/self/cgroup", "/sys/fs/cgroup");
  return facts;
}

// The usable amount is the lower of physical memory and the cgroup cap, or whichever one is known.
// With 64 GiB installed and an 8 GiB cap it is 8 GiB; a cap above physical memory has no effect.
std::shared_ptr<const CapacityProvider> host_ram_provider(const HostMemoryFacts& facts) {
  std::optional<uint64_t> usable = facts.physical_bytes;
  if (facts.cgroup_limit_bytes && (!usable || *facts.cgroup_limit_bytes < *usable)) usable = facts.cgroup_limit_bytes;
  // Zero is treated as unknown, which resolve_limits reports as an unmeasured host tier unless the
  // host limit is given in bytes.
  if (!usable || *usable == 0) return unmeasured_capacity();
  // Free is set equal to capacity, since current use is not measured here.
  // ResourceGovernor::snapshot therefore shows no external use for this provider.
  return std::make_shared<const FixedCapacity>(usable, usable);
}

std::shared_ptr<const CapacityProvider> detect_host_ram() { return host_ram_provider(read_host_memory_facts()); }

namespace {
// Total and available bytes; none when a product overflows or the file
// system reports no blocks.
std::optional<std::pair<uint64_t, uint64_t>> capacity_of(const std::optional<FilesystemFacts>& facts) {
  if (!facts) return std::nullopt;
  // statvfs counts blocks in fragment units, so the fragment size comes first and the block size
  // only stands in when it is 0. With 1000 blocks, a fragment size of 4096 and a block size of
  // 65536, capacity is 4096000 bytes.
  const uint64_t block = facts->fragment_size != 0 ? facts->fragment_size : facts->block_size;
  auto capacity = checked_mul(facts->blocks, block);
  auto free = checked_mul(facts->blocks_available, block);
  if (!capacity || !free || *capacity == 0) return std::nullopt;
  return std::pair{*capacity, *free};
}
}  // namespace

std::shared_ptr<const CapacityProvider> filesystem_provider(const std::optional<FilesystemFacts>& facts) {
  auto c = capacity_of(facts);
  if (!c) return unmeasured_capacity();
  return std::make_shared<const FixedCapacity>(c->first, c->second);
}

// Measures the file system that holds path. When path is not a directory, for instance a file that
// does not exist yet, its parent is measured, because statvfs needs an existing path.
std::optional<std::pair<uint64_t, uint64_t>> filesystem_capacity(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path measured = path;
  if (!std::filesystem::is_directory(path, ec) && path.has_parent_path()) measured = path.parent_path();
  return capacity_of(statvfs_facts(measured));
}

// Measures the file system of the working directory, falling back to the temporary directory when
// the working directory cannot be determined, for example after it was removed.
std::shared_ptr<const CapacityProvider> detect_filesystem_capacity() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) dir = std::filesystem::temp_directory_path(ec);
  if (ec) return unmeasured_capacity();
  return filesystem_provider(statvfs_facts(dir));
}

// p.disk stays null unless disk spill is configured, while a configured but unreadable disk gets
// the unmeasured provider. resolve_limits tells the two apart with different errors. VRAM is left
// unmeasured here, so a caller that can measure it has to supply its own provider.
CapacityProviders capacity_providers(bool disk_spill_configured, const std::optional<std::filesystem::path>& disk_tier) {
  CapacityProviders p;
  p.vram = unmeasured_capacity();
  p.host = detect_host_ram();
  if (disk_spill_configured) {
    if (disk_tier) {
      auto c = filesystem_capacity(*disk_tier);
      p.disk = c ? std::make_shared<const FixedCapacity>(c->first, c->second) : unmeasured_capacity();
    } else {
      p.disk = detect_filesystem_capacity();
    }
  }
  return p;
}

// Three outcomes: an error for a bad fraction, an empty value when the limit depends on a capacity
// nobody could measure, and otherwise the bytes. For example, Auto on host RAM with 16 GiB gives
// 0.25 x 16 GiB = 4 GiB.
tl::expected<std::optional<uint64_t>, GovernorError> resolve_limit(const ResourceLimit& limit,
                                                                   const CapacityProvider& provider,
                                                                   std::string_view tier) {
  double fraction = 0.0;
  switch (limit.kind) {
    case ResourceLimit::Kind::Bytes:
      // A byte limit is returned without asking the provider, so it works on unmeasured tiers and
      // may exceed the real capacity.
      return std::optional<uint64_t>(limit.bytes);
    case ResourceLimit::Kind::Fraction:
      // Runs before the capacity is looked at, so a bad fraction is an error even on an unmeasured
      // tier. Both 0 and 1 are accepted.
      if (!std::isfinite(limit.fraction) || limit.fraction < 0.0f || limit.fraction > 1.0f)
        return tl::unexpected(GovernorError::invalid_fraction(std::string(tier), fraction_text(limit.fraction)));
      fraction = static_cast<double>(limit.fraction);
      break;
    case ResourceLimit::Kind::Auto:
      fraction = default_fraction(tier);
      break;
  }
  const auto capacity = provider.capacity_bytes();
  if (!capacity) return std::optional<uint64_t>();
  // Rounds to the nearest byte, and saturates because a capacity close to 2^64 can round up to
  // 2^64 as a double.
  return std::optional<uint64_t>(saturating_u64(std::round(fraction * static_cast<double>(*capacity))));
}

// Disk and host must resolve to a number, whereas VRAM may stay empty and callers then use the
// host limit in its place. Tiers are resolved in the order disk, VRAM, host, so the first failure
// in that order is the one reported.
tl::expected<ResolvedLimits, GovernorError> resolve_limits(const ResourceLimit& gpu_limit,
                                                           const ResourceLimit& host_limit,
                                                           const std::optional<ResourceLimit>& disk_spill_limit,
                                                           const CapacityProviders& providers) {
  ResolvedLimits out;
  if (disk_spill_limit) {
    if (!providers.disk) return tl::unexpected(GovernorError::missing_disk_capacity_provider());
    auto disk = resolve_limit(*disk_spill_limit, *providers.disk, kTierDiskSpill);
    if (!disk) return tl::unexpected(disk.error());
    if (!*disk) return tl::unexpected(GovernorError::unmeasured_capacity(std::string(kTierDiskSpill)));
    out.disk = *disk;
  }
  // The conditional yields a reference, not a copy; the fallback provider lives in a static, so it
  // outlasts the temporary pointer returned by unmeasured_capacity().
  auto vram = resolve_limit(gpu_limit, providers.vram ? *providers.vram : *unmeasured_capacity(), kTierVram);
  if (!vram) return tl::unexpected(vram.error());
  out.vram = *vram;
  auto host = resolve_limit(host_limit, providers.host ? *providers.host : *unmeasured_capacity(), kTierHostRam);
  if (!host) return tl::unexpected(host.error());
  if (!*host) return tl::unexpected(GovernorError::unmeasured_capacity(std::string(kTierHostRam)));
  out.host = **host;
  return out;
}

// Size in bytes of one KV page summed over the layers. For 8 heads, head_dim 128 and page_size
// 256: 8 x 2 = 16 rows, 4096 row-tokens, 524288 elements. Unquantized that is 2097152 bytes;
// quantized it is 524288 + 4096 x 4 = 540672.
tl::expected<KvPageGeometry, std::string> kv_page_accounting(const std::optional<std::vector<KvLayerConfig>>& layers,
                                                             uint64_t page_size, bool kv_quantized) {
  if (page_size == 0) return tl::unexpected(std::string(kPageSizeZeroMessage));
  KvPageGeometry g;
  g.tokens_per_page = page_size;
  g.kv_required = true;
  // Without layer data the page size stays unset while kv_required is true, which
  // derive_kv_page_budget rejects as unknown geometry. An empty layer list differs: it yields a
  // zero-byte page, rejected there with another error.
  if (!layers) return g;
  const std::string value_overflow = "KV page value count overflowed Resource Governor accounting";
  const std::string byte_overflow = "KV page byte size overflowed Resource Governor accounting";
  uint64_t total = 0;
  for (const auto& layer : *layers) {
    // Must precede the cast, which would turn a negative head count into a huge unsigned one.
    if (layer.num_heads < 0) return tl::unexpected(value_overflow);
    auto rows = checked_mul(static_cast<uint64_t>(layer.num_heads), uint64_t{2});
    auto values = rows ? checked_mul(*rows, page_size) : std::nullopt;
    auto elements = values ? checked_mul(*values, layer.head_dim) : std::nullopt;
    if (!elements) return tl::unexpected(value_overflow);
    uint64_t bytes = 0;
    if (!kv_quantized) {
      auto b = checked_mul(*elements, uint64_t{4});
      if (!b) return tl::unexpected(byte_overflow);
      bytes = *b;
    } else {
      // A quantized element takes one byte, plus one 4-byte scale for each head, row and token;
      // *values is that count, taken before head_dim is multiplied in.
      auto scales = checked_mul(*values, uint64_t{4});
      if (!scales) return tl::unexpected(std::string("KV quantization scale size overflowed Resource Governor accounting"));
      auto b = checked_add(*elements, *scales);
      if (!b) return tl::unexpected(byte_overflow);
      bytes = *b;
    }
    auto sum = checked_add(total, bytes);
    if (!sum) return tl::unexpected(std::string("total KV page byte size overflowed Resource Governor accounting"));
    total = *sum;
  }
  g.page_size_bytes = total;
  return g;
}

// Splits the ceiling into fixed reservations and KV pages. With ceiling 1000, fixed 300, page 200
// and 256 tokens per page: 700 bytes available, 3 pages, 768 tokens. The 100 bytes left over stay
// in available_bytes. With fixed 900 not even one page fits beside it, so the reservation is
// dropped and 1000 bytes give 5 pages.
tl::expected<KvPageBudget, GovernorError> derive_kv_page_budget(std::optional<uint64_t> ceiling,
                                                                const FixedReservations& reservations,
                                                                const KvPageGeometry& geometry) {
  // Unknown activations and runtime overhead count as 0 in this sum, so the result is a lower
  // bound on what is really reserved.
  auto f1 = checked_add(reservations.activation_bytes.value_or(0), reservations.model_weight_bytes);
  auto fixed_sum = f1 ? checked_add(*f1, reservations.runtime_overhead_bytes.value_or(0)) : std::nullopt;
  if (!fixed_sum)
    return tl::unexpected(GovernorError::budget_arithmetic_overflow(
        "summing model weights, activations, and runtime overhead",
        "the fixed VRAM reservations exceed the representable byte range"));
  const uint64_t fixed = *fixed_sum;
  const uint64_t tokens_per_page = geometry.tokens_per_page;

  // No ceiling means there is nothing to divide: a zero budget that still reports the fixed bytes
  // and marks them as not applied. ResourceGovernor::create passes a ceiling every time, so only
  // direct callers reach this.
  if (!ceiling) {
    if (geometry.kv_required && !geometry.page_size_bytes)
      return tl::unexpected(GovernorError::unknown_kv_geometry(tokens_per_page));
    return KvPageBudget{0, 0, 0, fixed, false};
  }
  const uint64_t c = *ceiling;

  // Engines without paged KV get a plain byte budget with zero pages and tokens. If the fixed
  // bytes exceed the ceiling they are dropped with a warning instead of failing, which also keeps
  // c - reserved from wrapping.
  if (!geometry.page_size_bytes) {
    if (geometry.kv_required) return tl::unexpected(GovernorError::unknown_kv_geometry(tokens_per_page));
    uint64_t reserved = fixed;
    if (c < fixed) {
      rc::warn(kSchedulerGovernorTarget,
               "fixed memory reservation does not fit under the resolved ceiling; deriving the non-paged KV budget "
               "without it. Raise the VRAM limit (--vram-limit / serving.memory.limits.vram_limit) so the runtime "
               "is sized against real capacity.",
               {{"reserved_bytes", std::to_string(fixed)}, {"resolved_vram_bytes", std::to_string(c)}});
      reserved = 0;
    }
    // The last field says whether the fixed bytes were really taken out of the ceiling. It is
    // false both when they were dropped and when there were none, and init_engine_memory_governor
    // uses it to decide on charging weights.
    return KvPageBudget{c - reserved, 0, 0, reserved, reserved != 0};
  }

  const uint64_t page = *geometry.page_size_bytes;
  auto page_plus_fixed = checked_add(page, fixed);
  if (!page_plus_fixed)
    return tl::unexpected(
        GovernorError::budget_arithmetic_overflow("adding one KV page to the fixed VRAM reservations",
                                                  "even the one-page minimum exceeds the representable byte range"));
  // Must come before the division by page further down. The reason blames the fixed reservations
  // when they alone exceed the ceiling, and the zero-byte page otherwise.
  if (page == 0) {
    std::string reason = fixed <= c ? std::string("the model reports a zero-byte KV page, so no valid page budget can "
                                                  "be derived")
                                    : fmt::format("fixed model weights, activations, and runtime overhead reserve {} B",
                                                  fixed);
    return tl::unexpected(GovernorError::cannot_satisfy_lowered_limit(c, fixed, std::move(reason)));
  }
  uint64_t reserved = fixed;
  // Asks whether one page fits beside the reservation. When it does not, the reservation is given
  // up, and the check below then fails only if a page does not fit under the bare ceiling.
  if (fixed != 0 && *page_plus_fixed > c) {
    rc::warn(kSchedulerGovernorTarget,
             "fixed memory reservation does not fit under the resolved ceiling; deriving the KV budget without it. "
             "Raise the VRAM limit (--vram-limit / serving.memory.limits.vram_limit) so the KV cache is sized "
             "against real capacity.",
             {{"reserved_bytes", std::to_string(fixed)},
              {"resolved_vram_bytes", std::to_string(c)},
              {"page_size_bytes", std::to_string(page)}});
    reserved = 0;
  }
  if (page + reserved > c)  // cannot overflow: page + fixed did not
    return tl::unexpected(GovernorError::cannot_satisfy_lowered_limit(
        c, page + reserved, fmt::format("the remaining {} B cannot hold one {} B KV page", c - reserved, page)));
  // Cannot wrap: the check above ensured page + reserved <= c, which also means at least one page
  // results.
  const uint64_t available = c - reserved;
  const uint64_t pages = available / page;
  auto tokens = checked_mul(pages, tokens_per_page);
  if (!tokens)
    return tl::unexpected(GovernorError::budget_arithmetic_overflow(
        "multiplying KV pages by tokens per page",
        fmt::format("{} pages at {} tokens per page exceed the representable token range", pages, tokens_per_page)));
  return KvPageBudget{available, pages, *tokens, reserved, reserved != 0};
}

// ---- scheduler budget handle ----

KvByteBudget::KvByteBudget(uint64_t limit_bytes) : state_(std::make_shared<State>()) { state_->limit = limit_bytes; }

// Copies the pointer under the mutex and calls the ceiling after unlocking. The ceiling may query
// a ledger, and that should not happen while budget users are blocked; the copied pointer keeps it
// alive if it is replaced meanwhile.
std::optional<uint64_t> KvByteBudget::ceiling_bytes() const {
  std::shared_ptr<const AdmissionCeiling> ceiling;
  {
    std::lock_guard lock(state_->mutex);
    ceiling = state_->ceiling;
  }
  if (!ceiling) return std::nullopt;
  return ceiling->ceiling_bytes();
}

// The admission ceiling can only lower the fixed limit, not raise it. The caller must hold the
// state mutex.
uint64_t KvByteBudget::effective(const State& s, std::optional<uint64_t> ceiling) {
  return ceiling ? std::min(s.limit, *ceiling) : s.limit;
}

tl::expected<uint64_t, KvByteBudget::Refusal> KvByteBudget::reserve_exact(uint64_t bytes) {
  // Has to come before the lock: ceiling_bytes() takes the same non-recursive mutex and would
  // deadlock if called with it held. The other methods that need the ceiling follow this order
  // too.
  const auto ceiling = ceiling_bytes();
  std::lock_guard lock(state_->mutex);
  const uint64_t limit = effective(*state_, ceiling);
  // A shrinking ceiling can fall below current use. With limit 100, ceiling 60 and 80 used,
  // available is 0 and a request for 10 is refused with a shortfall of 10; bytes already granted
  // stay granted.
  const uint64_t available = floor_sub(limit, state_->used);
  if (available < bytes) return tl::unexpected(Refusal{state_->used, limit, available, bytes - available});
  state_->used += bytes;
  return bytes;
}

// Grants full if it fits, otherwise the largest multiple of step that does, provided it reaches
// minimum. With full 100, step 30, minimum 50 and 70 available, the grant is 60. The caller must
// use the returned amount, which is also what has to be released.
tl::expected<uint64_t, KvByteBudget::Refusal> KvByteBudget::reserve_range(uint64_t full, uint64_t minimum,
                                                                          uint64_t step) {
  const auto ceiling = ceiling_bytes();
  std::lock_guard lock(state_->mutex);
  const uint64_t limit = effective(*state_, ceiling);
  const uint64_t available = floor_sub(limit, state_->used);
  uint64_t grant = full;
  // A step of 0 rules out partial grants and avoids dividing by zero.
  if (available < full) grant = step == 0 ? 0 : available / step * step;
  if (grant < minimum) return tl::unexpected(Refusal{state_->used, limit, available, floor_sub(minimum, available)});
  state_->used += grant;  // grant <= available, so no overflow
  return grant;
}

// Releasing more than is in use leaves 0 instead of wrapping.
void KvByteBudget::release(uint64_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->used = floor_sub(state_->used, bytes);
}

// The configured limit alone; effective_limit() also applies the admission ceiling.
uint64_t KvByteBudget::limit() const {
  std::lock_guard lock(state_->mutex);
  return state_->limit;
}

uint64_t KvByteBudget::effective_limit() const {
  const auto ceiling = ceiling_bytes();
  std::lock_guard lock(state_->mutex);
  return effective(*state_, ceiling);
}

// Limit, use and availability are computed under one lock, so the three numbers agree with each
// other.
KvByteBudget::Snapshot KvByteBudget::snapshot() const {
  const auto ceiling = ceiling_bytes();
  std::lock_guard lock(state_->mutex);
  const uint64_t limit = effective(*state_, ceiling);
  return {limit, state_->used, floor_sub(limit, state_->used)};
}

std::shared_ptr<const AdmissionCeiling> KvByteBudget::admission_ceiling() const {
  std::lock_guard lock(state_->mutex);
  return state_->ceiling;
}

// Replaces any earlier ceiling; a null pointer removes it and leaves the fixed limit alone in
// force.
void KvByteBudget::set_admission_ceiling(std::shared_ptr<const AdmissionCeiling> ceiling) {
  std::lock_guard lock(state_->mutex);
  state_->ceiling = std::move(ceiling);
}

// ---- resource governor ----

ResourceGovernor::ResourceGovernor(FixedReservations reservations, KvPageGeometry geometry,
                                   CapacityProviders providers, KvByteBudget handle, ResolvedLimits limits,
                                   ResourceLimit gpu, ResourceLimit host, std::optional<ResourceLimit> disk,
                                   KvPageBudget budget)
    : reservations_(std::move(reservations)),
      geometry_(geometry),
      providers_(std::move(providers)),
      budget_handle_(std::move(handle)),
      limits_(limits),
      gpu_limit_(gpu),
      host_limit_(host),
      disk_spill_limit_(disk),
      budget_(budget) {}

// Every fallible step runs before the object is built, so a governor exists only with resolved
// limits and a derived budget.
tl::expected<std::shared_ptr<ResourceGovernor>, GovernorError> ResourceGovernor::create(
    const ResourceLimit& gpu_limit, const ResourceLimit& host_limit,
    const std::optional<ResourceLimit>& disk_spill_limit, CapacityProviders providers,
    FixedReservations reservations, KvPageGeometry geometry) {
  auto limits = resolve_limits(gpu_limit, host_limit, disk_spill_limit, providers);
  if (!limits) return tl::unexpected(limits.error());
  // With unmeasured VRAM the host limit acts as the ceiling for the page budget.
  const uint64_t ceiling = limits->vram ? *limits->vram : limits->host;
  auto budget = derive_kv_page_budget(ceiling, reservations, geometry);
  if (!budget) return tl::unexpected(budget.error());
  // The handle starts from available_bytes, from which applied fixed reservations are already
  // subtracted, so they must not be reserved through it again.
  KvByteBudget handle(budget->available_bytes);
  return std::shared_ptr<ResourceGovernor>(new ResourceGovernor(std::move(reservations), geometry,
                                                                std::move(providers), std::move(handle), *limits,
                                                                gpu_limit, host_limit, disk_spill_limit, *budget));
}

// Lock order is snapshot_mutex_ first, then the budget's own mutex inside
// budget_handle_.snapshot().
GovernorSnapshot ResourceGovernor::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  GovernorSnapshot s;
  s.limits = limits_;
  s.reservations = reservations_;
  s.budget = budget_;
  const auto kv = budget_handle_.snapshot();
  s.kv_limit_bytes = kv.effective_limit;
  s.kv_used_bytes = kv.used;
  s.kv_available_bytes = kv.available;
  auto tier = [](uint64_t limit, const std::shared_ptr<const CapacityProvider>& provider) {
    TierHeadroom t;
    t.limit_bytes = limit;
    if (provider) {
      auto capacity = provider->capacity_bytes();
      auto free = provider->free_bytes();
      // External use is capacity minus free, with free clamped to capacity so the difference
      // cannot wrap. Capacity 64, free 40 and limit 48 give 24 in external use and 24 of headroom.
      // If either figure is unknown, no use is derived.
      if (capacity && free) t.external_use_bytes = *capacity - std::min(*free, *capacity);
    }
    t.headroom_bytes = floor_sub(limit, t.external_use_bytes);
    return t;
  };
  s.host = tier(limits_.host, providers_.host);
  if (limits_.disk) s.disk = tier(*limits_.disk, providers_.disk);
  return s;
}

// Fraction of free VRAM that may be mapped, read from the environment. Unset or blank values give
// the default silently; anything else outside (0, 1], such as "1.5", "nan" or "0x1p-1", gives it
// with a warning.
double read_vmm_mapped_fraction() {
  constexpr double kDefault = 0.9;
  const auto raw = support::env_value(kMappedFractionVar);
  if (!raw) return kDefault;
  const std::string text(support::trim_unicode_space(*raw));
  if (text.empty()) return kDefault;
  double value = std::numeric_limits<double>::quiet_NaN();
  // strtod also takes hexadecimal forms and leading blanks; plain decimal
  // (with inf/nan words) is the accepted syntax.
  if (text.find_first_of("xX \t\n\r") == std::string::npos) {
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so demanding that it consumed the whole
    // text rejects input such as "0.8abc". value otherwise stays NaN and fails the range check.
    if (end == text.c_str() + text.size()) value = parsed;
  }
  if (std::isfinite(value) && value > 0.0 && value <= 1.0) return value;
  rc::warn(kGovernorTarget,
           fmt::format("ignoring {}: expected a finite fraction in (0, 1]; using default {}", kMappedFractionVar,
                       kDefault),
           {{"value", *raw}});
  return kDefault;
}

tl::expected<std::optional<uint64_t>, GovernorError> vram_ceiling(const ResourceLimit& gpu_limit,
                                                                  const CapacityProviders& providers) {
  return resolve_limit(gpu_limit, providers.vram ? *providers.vram : *unmeasured_capacity(), kTierVram);
}

// Returns the VRAM limit when it resolves and falls back to the host limit only when VRAM capacity
// is unknown. The early return covers both an error and a known value.
tl::expected<std::optional<uint64_t>, GovernorError> host_ram_limit(const ResourceLimit& gpu_limit,
                                                                    const ResourceLimit& host_limit,
                                                                    const CapacityProviders& providers) {
  auto vram = vram_ceiling(gpu_limit, providers);
  if (!vram || *vram) return vram;
  return resolve_limit(host_limit, providers.host ? *providers.host : *unmeasured_capacity(), kTierHostRam);
}

tl::expected<std::optional<uint64_t>, GovernorError> host_ram_limit(const ResourceLimit& gpu_limit,
                                                                    const ResourceLimit& host_limit) {
  CapacityProviders providers;
  // VRAM is taken as unmeasured here, so only a byte GPU limit resolves; a fraction is still
  // validated and then falls through. Host RAM is detected only once that fallback is needed.
  providers.vram = unmeasured_capacity();
  auto vram = vram_ceiling(gpu_limit, providers);
  if (!vram || *vram) return vram;
  return resolve_limit(host_limit, *detect_host_ram(), kTierHostRam);
}

// ---- ledgers and the engine memory governor ----

std::string debug(const LedgerGovernor& governor) {
  return fmt::format("LedgerGovernor {{ ledger: {}, mapped_growth: {} }}", governor.ledger()->debug(),
                     governor.mapped_growth()->debug());
}

std::string DeviceMemoryAuthority::debug() const {
  // The qualified name is needed because an unqualified debug would find this member function.
  // Before "::" the lookup skips the field called governor and finds the namespace.
  return fmt::format("DeviceMemoryAuthority {{ domain: {}, governor: {} }}", domain.debug(), governor::debug(governor));
}

std::string EngineMemoryGovernor::debug() const {
  return fmt::format("EngineMemoryGovernor {{ device: {}, local: {} }}", device.debug(), governor::debug(local));
}

// No selected device still gets a domain of its own, a standalone accelerator, and not the host
// domain.
MemoryDomain memory_domain_of(const std::optional<SelectedDevice>& device) {
  if (!device) return MemoryDomain::accelerator("standalone", 0);
  switch (device->kind) {
    case SelectedDevice::Kind::Cpu:
      return MemoryDomain::host();
    case SelectedDevice::Kind::Cuda:
      return MemoryDomain::cuda(device->index);
    case SelectedDevice::Kind::Other:
      return MemoryDomain::accelerator(device->provider, device->index);
  }
  // Reached only by a kind value outside the listed enumerators.
  return MemoryDomain::host();
}

// effective() uses this as a cap on total use and subtracts used bytes afterwards, so it must be
// the free device bytes plus those counted for the KV pool. With 500 free and a pool of 200 the
// ceiling is 700.
uint64_t LedgerAdmissionCeiling::ceiling_bytes() const {
  const uint64_t device = memory_.device.governor.available_bytes(ostrel::memory::MemoryTier::Device);
  return saturating_add(device, kv_pool_bytes_->load(std::memory_order_acquire));
}

std::string LedgerAdmissionCeiling::debug() const {
  return fmt::format("LedgerAdmissionCeiling {{ memory: {}, kv_pool_bytes: {} }}", memory_.debug(),
                     kv_pool_bytes_->load(std::memory_order_acquire));
}

// Picks the ledger tier a lease of this kind is charged to. Any kind not listed, including one
// added later, is charged to the device.
LedgerTier lease_kind_tier(uint8_t kind) {
  switch (kind) {
    case 0:
    case 1:
    case 2:
    case 9:
      return LedgerTier::Host;
    default:
      return LedgerTier::Device;
  }
}

// The ledger is asked first and the mutex is taken only to record the lease, so the book is not
// locked during the ledger call and a refusal leaves it unchanged. Zero bytes succeed without an
// entry.
tl::expected<void, ostrel::memory::MemoryRequestError> RoleLeaseBook::reserve(uint8_t kind, uint64_t bytes) {
  if (bytes == 0) return {};
  auto lease = ledger_->reserve(memory_tier(lease_kind_tier(kind)), bytes, ostrel::memory::MemoryKind::weights(), kind);
  if (!lease) return tl::unexpected(std::move(lease.error()));
  std::lock_guard lock(mutex_);
  leases_.push_back({kind, std::move(*lease)});
  return {};
}

// Gives back up to bytes from leases of this kind, oldest first, shrinking the last one partly.
// With leases of 100 and 50, releasing 120 empties the first and leaves 30 in the second. The
// return value is smaller than the request when the book held less.
uint64_t RoleLeaseBook::release(uint8_t kind, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  uint64_t released = 0;
  for (auto& entry : leases_) {
    if (released >= bytes) break;
    if (entry.kind != kind) continue;
    released = saturating_add(released, entry.lease.release_bytes(bytes - released));
  }
  // Emptied leases are removed after the loop, since erasing inside it would invalidate the
  // iteration.
  std::erase_if(leases_, [](const Lease& l) { return l.lease.bytes() == 0; });
  return released;
}

uint64_t RoleLeaseBook::leased_bytes(uint8_t kind) const {
  std::lock_guard lock(mutex_);
  uint64_t total = 0;
  for (const auto& entry : leases_)
    if (entry.kind == kind) total = saturating_add(total, entry.lease.bytes());
  return total;
}

std::string KvLedgerAdapter::debug() const {
  return fmt::format("KvLedgerAdapter {{ label: {}, first: {}, second: {} }}",
                     support::debug_option_str(label_), governor::debug(first_),
                     governor::debug(second_));
}

// Puts the ledger-based ceiling on the budget handle and returns it. The ceiling receives the
// plan's own kv_pool_bytes counter, so later changes to the pool show up without another call.
// This takes the plan mutex, so a caller already holding model_memory_plan_lock() would deadlock.
KvByteBudget EngineMemorySetup::model_memory_plan() const {
  auto lock = model_memory_plan_lock();
  KvByteBudget handle = governor->budget_handle();
  handle.set_admission_ceiling(std::make_shared<LedgerAdmissionCeiling>(memory, plan_->plan.kv_pool_bytes));
  return handle;
}

std::unique_lock<std::mutex> EngineMemorySetup::model_memory_plan_lock() const {
  return std::unique_lock<std::mutex>(plan_->mutex);
}

// Takes the lock from model_memory_plan_lock() as proof of access: it must own this setup's mutex,
// not that of another setup. The returned reference may be used only while that lock is held.
ModelMemoryPlan& EngineMemorySetup::plan_locked(const std::unique_lock<std::mutex>& lock) const {
  support::check_invariant(lock.mutex() == &plan_->mutex && lock.owns_lock(), "model memory plan lock poisoned");
  return plan_->plan;
}

// Device figures come from the device authority's ledger, host and disk figures from the local
// one. The disk row is left out when no disk limit was configured.
std::vector<LedgerTierHeadroom> EngineMemorySetup::memory_headroom() const {
  std::vector<LedgerTierHeadroom> out;
  auto add = [&](LedgerTier tier, const LedgerGovernor& governor) {
    const auto t = memory_tier(tier);
    const uint64_t limit = governor.ledger()->limit(t);
    const uint64_t leased = governor.used_bytes(t);
    out.push_back({tier, limit, leased, floor_sub(limit, leased)});
  };
  add(LedgerTier::Device, memory.device.governor);
  add(LedgerTier::Host, memory.local);
  if (has_disk_tier) add(LedgerTier::Disk, memory.local);
  return out;
}

// Set-up failures carry the operation in front of the cause.
tl::expected<EngineMemorySetup, decode::BoxedError> init_engine_memory_governor(EngineMemoryInputs in) {
  auto setup_error = [](std::string operation, std::string detail) {
    return tl::unexpected(decode::BoxedError::text(std::move(detail)).context(std::move(operation)));
  };
  // Measured free VRAM; 0 with `vram_measured` false when the provider cannot tell.
  bool vram_measured = false;
  uint64_t free_vram = 0;
  if (in.providers.vram) {
    if (auto free = in.providers.vram->free_bytes()) {
      vram_measured = true;
      free_vram = *free;
    }
  }

  // Only the weights are known at this point; the two empty entries count as 0 in the page budget.
  FixedReservations reservations{std::nullopt, std::nullopt, in.model_weight_bytes};
  auto governor = ResourceGovernor::create(in.gpu_limit, in.host_limit, in.disk_spill_limit, in.providers,
                                           reservations, in.geometry);
  if (!governor) return tl::unexpected(decode::BoxedError::text(governor.error().message()));

  rc::warn(kGovernorTarget,
           "device memory breakdown: activations and runtime overhead are not measured and are reported as unknown, "
           "not as zero; admission is correspondingly optimistic (#514)",
           {{"model_weights_bytes", std::to_string(in.model_weight_bytes)}});

  const GovernorSnapshot snap = (*governor)->snapshot();
  // Same fallback as in ResourceGovernor::create: the host limit stands in when no VRAM limit is
  // known.
  uint64_t combined = snap.limits.vram ? *snap.limits.vram : snap.limits.host;

  // Caps the device ledger by what is free right now. With 20000000000 bytes free and a fraction
  // of 0.9 the cap is 18000000000, so a limit of 22000000000 is lowered and one of 16000000000
  // stays. The page budget made above is not recomputed; the lower cap reaches it through the
  // admission ceiling.
  if (vram_measured) {
    const double fraction = read_vmm_mapped_fraction();
    const uint64_t mapped = saturating_u64(std::trunc(fraction * static_cast<double>(free_vram)));
    if (mapped < combined) {
      combined = mapped;
      rc::info(kGovernorTarget,
               "bounded the device mapped-physical ceiling to usable VRAM x safe fraction; weights, KV, and "
               "activations share this single cap (#1295)",
               {{"measured_free_bytes", std::to_string(free_vram)},
                {"safe_fraction", fmt::format("{}", fraction)},
                {"combined_mapped_ceiling_bytes", std::to_string(combined)},
                {"model_weights_bytes", std::to_string(in.model_weight_bytes)}});
    }
  }

  const MemoryDomain domain = memory_domain_of(in.device);
  const uint64_t disk_limit = snap.limits.disk.value_or(0);
  // Sharing needs both an authority and a selected device; with either one missing a private
  // ledger is built.
  const bool shared = in.device && in.shared_authority;
  std::optional<LedgerGovernor> device_governor;
  if (shared) {
    auto governed = in.shared_authority->device_governor(domain, combined);
    if (!governed) return setup_error("acquiring the shared device memory authority", governed.error());
    device_governor.emplace(std::move(*governed));
  } else {
    device_governor.emplace(new_governor(combined, snap.limits.host, disk_limit));
  }
  DeviceMemoryAuthority device{domain, std::move(*device_governor)};
  // This ledger gets a device limit of 0, so device memory is accounted for only through the
  // device governor.
  LedgerGovernor local = new_governor(0, snap.limits.host, disk_limit);

  std::optional<ostrel::memory::BindingIssuer> host_buffers;
  const bool applied = (*governor)->budget().reservation_applied;
  // A private ledger also gets its own host buffer issuer; with a shared authority host_buffers
  // stays empty. Sharing with a known VRAM limit refuses weights that the budget could not take
  // in, instead of leaving them uncharged on a ledger others use.
  if (!shared) {
    auto manager = local_memory_manager(device.governor.ledger());
    if (!manager) return setup_error("constructing the local process memory manager", manager.error().message());
    host_buffers = std::move(*manager);
  } else if (snap.limits.vram && in.weight_bytes_to_charge != 0 && !applied) {
    return setup_error("reserving production model weights before session load",
                       fmt::format("{} bytes of model weights do not fit under the resolved {} byte device-authority "
                                   "limit",
                                   in.weight_bytes_to_charge, *snap.limits.vram));
  }

  auto book = std::make_shared<RoleLeaseBook>(device.governor.ledger());
  // Weights are charged only if the page budget subtracted them too, which keeps ledger and budget
  // in agreement.
  if (in.weight_bytes_to_charge != 0 && applied) {
    auto r = book->reserve(kWeightsLeaseKind, in.weight_bytes_to_charge);
    if (!r) return setup_error("charging the fixed device reservation to the memory ledger", r.error().message());
  }

  // device is moved from here, so everything that reads device.governor, such as the buffer issuer
  // and the lease book, has to be built above.
  EngineMemorySetup out(EngineMemoryGovernor{std::move(device), std::move(local)});
  out.host_buffers = std::move(host_buffers);
  out.governor = std::move(*governor);
  out.leases = std::move(book);
  out.governor_flag = in.governor_flag;
  out.has_disk_tier = snap.limits.disk.has_value();
  out.combined_ceiling_bytes = combined;
  return out;
}

// Builds the engine inputs from the configuration and runs init_engine_memory_governor, wrapping
// each failure in the same context text.
tl::expected<EngineMemorySetup, decode::BoxedError> resolve_fixed_state_budget(
    const FixedStateConfig& config, const std::optional<std::vector<KvLayerConfig>>& kv_layers,
    uint64_t model_weight_bytes, uint64_t weight_bytes_to_charge,
    std::shared_ptr<SharedDeviceMemoryAuthority> shared_authority, std::optional<SelectedDevice> device,
    std::optional<CapacityProviders> providers) {
  auto with_context = [](const decode::BoxedError& e) {
    return tl::unexpected(e.context(std::string(kFixedStateContext)));
  };
  KvPageGeometry geometry;
  if (kv_layers) {
    auto g = kv_page_accounting(kv_layers, config.page_size, config.kv_quantized);
    if (!g) return with_context(decode::BoxedError::text(g.error()));
    geometry = *g;
  } else {
    // kv_page_accounting, which normally rejects a zero page size, is skipped on this path, so the
    // check is repeated.
    if (config.page_size == 0)
      return with_context(decode::BoxedError::text(std::string(kPageSizeZeroMessage)));
    // No layer list means no paged KV: kv_required is false, so the budget is in plain bytes and a
    // missing page size is no error.
    geometry = KvPageGeometry{std::nullopt, config.page_size, false};
  }
  EngineMemoryInputs in;
  in.gpu_limit = config.gpu_limit;
  in.host_limit = config.host_limit;
  in.disk_spill_limit = config.disk_spill_limit;
  in.governor_flag = config.governor_flag;
  // Capacity is detected only when the caller supplies no providers. Detection leaves VRAM
  // unmeasured, so a GPU limit given as a fraction then stays unresolved and the host limit serves
  // as the ceiling.
  in.providers = providers ? std::move(*providers) : capacity_providers(config.disk_spill_limit.has_value());
  in.geometry = geometry;
  in.model_weight_bytes = model_weight_bytes;
  in.weight_bytes_to_charge = weight_bytes_to_charge;
  in.shared_authority = std::move(shared_authority);
  in.device = std::move(device);
  auto r = init_engine_memory_governor(std::move(in));
  if (!r) return with_context(r.error());
  return r;
}

}  // namespace corvane::engine::governor
