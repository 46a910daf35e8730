/*
 * Pins down how memory limits turn into byte budgets and lease charges. Limits resolve against
 * capacity providers, KV layer shapes give a page size, and both feed the page budget that the
 * governor hands out as a shared byte counter. The engine setup tests then add a lease ledger, so
 * that weights, other leases and KV memory draw on one device ceiling. Capacities are mostly
 * injected through fixed providers, which keeps the expected numbers exact; only the provider
 * tests touch the real machine and temporary files. Failures come back as error values and
 * warnings are part of the expected behaviour, so a recorder must exist before the call it
 * observes.
 */
#include "corvane/engine/governor/resource_governor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "corvane/engine/governor/test_util.h"
#include "testing/scoped_env.h"

namespace corvane::engine::governor {
namespace {

using runtime_config::Level;
using testing::EventRecorder;
using testing::field;

constexpr uint64_t kGiB = uint64_t{1} << 30;
// Used where sums or products must be caught at the edge of 64 bits rather than wrap.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// When free is omitted it equals the capacity, so the tier looks wholly unused. An empty capacity
// stands for a tier that could not be measured.
std::shared_ptr<const CapacityProvider> cap(std::optional<uint64_t> capacity, std::optional<uint64_t> free = {}) {
  return std::make_shared<FixedCapacity>(capacity, free ? free : capacity);
}

// The host comes first here because nearly every test needs it, while VRAM stays unmeasured unless
// given. A null disk means that no provider was supplied, which is different from a provider that
// cannot measure.
CapacityProviders providers(std::optional<uint64_t> host, std::optional<uint64_t> vram = {},
                            std::shared_ptr<const CapacityProvider> disk = nullptr) {
  // The aggregate is filled in the order VRAM, host, disk, so the first two parameters swap
  // places. Both are optional byte counts, and a mix-up would still compile.
  return {cap(vram), cap(host), std::move(disk)};
}

// Compares the complete texts, since both forms are built from the same stored fields: the message
// explains the remedy to a user, and the debug form names the kind and its raw values.
TEST(GovernorError, MessagesAndDebugForms) {
  struct Case {
    GovernorError error;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {GovernorError::cannot_satisfy_lowered_limit(1000, 1200, "why"),
       "cannot satisfy lowered resource limit: requested 1000 B, but at least 1200 B is required; why; raise the "
       "limit to at least 1200 B or reduce the model's fixed memory/KV page requirements",
       "CannotSatisfyLoweredLimit { requested_bytes: 1000, minimum_bytes: 1200, reason: \"why\" }"},
      {GovernorError::invalid_fraction("vram", "1.5"),
       "invalid vram resource fraction 1.5: expected a finite value in [0, 1]; use ResourceLimit::Bytes, a valid "
       "fraction, or ResourceLimit::Auto",
       "InvalidFraction { tier: \"vram\", fraction: \"1.5\" }"},
      {GovernorError::missing_disk_capacity_provider(),
       "disk spill was enabled but no disk capacity provider was supplied; provide a filesystem capacity provider "
       "or set disk_spill_limit to None",
       "MissingDiskCapacityProvider"},
      {GovernorError::unmeasured_capacity("host RAM"),
       "cannot resolve the host RAM budget: it was requested as a fraction of capacity but the host RAM capacity "
       "could not be measured on this platform; set an explicit byte limit so the runtime is sized against a real "
       "number instead of a fabricated one",
       "UnmeasuredCapacity { tier: \"host RAM\" }"},
      {GovernorError::unknown_kv_geometry(16),
       "cannot derive the KV memory budget because per-layer KV page geometry is unknown (16 token(s) per page but "
       "no byte size); fix by declaring the decoder's KV ports at pipeline.workflow.serving.state_service.groups so "
       "the runtime can inspect the model's real KV head geometry",
       "UnknownKvGeometry { tokens_per_page: 16 }"},
      {GovernorError::budget_arithmetic_overflow("adding", "too big"),
       "cannot derive a valid resource budget because adding overflowed u64; too big; reduce the configured "
       "ceiling, fixed reservations, KV page size, or tokens per page",
       "BudgetArithmeticOverflow { operation: \"adding\", reason: \"too big\" }"},
      {GovernorError::invalid_host_request("zero extent"),
       "host page request is invalid: zero extent; request a non-zero extent no larger than the reclaimable host "
       "budget",
       "InvalidHostRequest { reason: \"zero extent\" }"},
      {GovernorError::host_quota_denied(9, 4),
       "host quota denied: requested 9 B but the machine-wide reclaimable host budget is only 4 B; this request can "
       "never be satisfied even after full reclaim",
       "HostQuotaDenied { requested_bytes: 9, reclaimable_budget_bytes: 4 }"},
      {GovernorError::host_mailbox_backpressure(8),
       "host pressure mailbox is full: all 8 cancellation slots are reserved; retry after an outstanding ticket "
       "resolves",
       "HostMailboxBackpressure { capacity: 8 }"},
      {GovernorError::host_pressure_timeout(3),
       "host pressure ticket 3 timed out before it could be granted or claimed", "HostPressureTimeout { request_id: 3 }"},
      {GovernorError::host_reconfiguration_invalidated(3, 1, 2),
       "host pressure ticket 3 was invalidated by HostGovernor reconfiguration (admitted under generation 1, current "
       "generation 2)",
       "HostReconfigurationInvalidated { request_id: 3, stale_generation: 1, current_generation: 2 }"},
      {GovernorError::host_ledger_invariant("release", "negative"),
       "host ledger arithmetic error during release: negative; overflow, negative headroom, duplicate physical "
       "identity, or a snapshot mismatch is a hard conformance failure",
       "HostLedgerInvariant { operation: \"release\", reason: \"negative\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // A generic accelerator prints named fields, while a CUDA device prints only its index.
  EXPECT_EQ(MemoryDomain::accelerator("standalone", 0).debug(), "Accelerator { backend: \"standalone\", index: 0 }");
  EXPECT_EQ(MemoryDomain::cuda(1).debug(), "Cuda(1)");
}

// Covers the three ways to state a limit. The automatic rows fix the share taken from each tier:
// of 1000 bytes, host RAM gets a quarter, 250, and disk spill gets all 1000, while VRAM takes nine
// tenths in single precision.
TEST(ResolveLimit, FractionsBytesAndDefaults) {
  struct Case {
    ResourceLimit limit;
    std::optional<uint64_t> capacity;
    std::string_view tier;
    // Empty means that the call succeeded but the capacity is unknown. At this level that is not
    // an error; resolve_limits decides later which tiers may stay unknown.
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {ResourceLimit::of_bytes(123), std::nullopt, kTierVram, 123},  // bytes never ask the provider
      {ResourceLimit::of_fraction(0.0f), 1000, kTierHostRam, 0},
      {ResourceLimit::of_fraction(0.5f), 1001, kTierHostRam, 501},  // 500.5 rounds away from zero
      {ResourceLimit::of_fraction(1.0f), 1000, kTierDiskSpill, 1000},
      {ResourceLimit::of_fraction(0.5f), std::nullopt, kTierHostRam, std::nullopt},
      // The single-precision 0.9 widened, not 0.9: 256 bytes short of nine tenths.
      {ResourceLimit::automatic(), 10 * kGiB, kTierVram, 9663676416 - 256},
      {ResourceLimit::automatic(), 1000, kTierHostRam, 250},
      {ResourceLimit::automatic(), 1000, kTierDiskSpill, 1000},
      {ResourceLimit::automatic(), std::nullopt, kTierVram, std::nullopt},
      {ResourceLimit::of_fraction(1.0f), kMax, kTierHostRam, kMax},  // saturates
  };
  for (const auto& c : cases) {
    auto r = resolve_limit(c.limit, *cap(c.capacity), c.tier);
    // The result is an expected holding an optional, so success is asserted first and the
    // dereference below yields the optional, which may itself be empty.
    ASSERT_TRUE(r) << c.tier;
    EXPECT_EQ(*r, c.expected) << c.tier << " " << c.capacity.value_or(0);
  }
  // NaN needs its own row because each ordered comparison with it is false, so a check that only
  // asks whether the value is below 0 or above 1 would let it through.
  for (float bad : {1.5f, -0.1f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
    auto r = resolve_limit(ResourceLimit::of_fraction(bad), *cap(1000), kTierVram);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GovernorError::Kind::InvalidFraction);
    EXPECT_EQ(r.error().tier, "vram");
  }
  EXPECT_EQ(resolve_limit(ResourceLimit::of_fraction(std::nanf("")), *cap(1), kTierHostRam).error().message(),
            "invalid host RAM resource fraction NaN: expected a finite value in [0, 1]; use ResourceLimit::Bytes, a "
            "valid fraction, or ResourceLimit::Auto");
  // The text is the shortest form of the single-precision value. Widening 0.1f to double before
  // printing would show 0.10000000149011612 instead.
  EXPECT_EQ(fraction_text(1.5f), "1.5");
  EXPECT_EQ(fraction_text(0.1f), "0.1");
}

TEST(ResolveLimits, TierOrderAndRefusals) {
  // With no disk limit the missing disk provider does not matter, and unmeasured VRAM under an
  // automatic limit stays empty. Host RAM gets a quarter of 4000, which is 1000.
  auto ok = resolve_limits(ResourceLimit::automatic(), ResourceLimit::automatic(), std::nullopt, providers(4000));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (ResolvedLimits{std::nullopt, std::nullopt, 1000}));

  // Arguments run VRAM, host, disk, but the result lists VRAM, disk, host. So 77 and 5 pass
  // straight through as bytes, and half of the 100-byte disk gives the 50 in the middle. The byte
  // limits work although neither VRAM nor host RAM is measured.
  auto explicit_vram =
      resolve_limits(ResourceLimit::of_bytes(77), ResourceLimit::of_bytes(5), ResourceLimit::of_fraction(0.5f),
                     providers(std::nullopt, std::nullopt, cap(100)));
  ASSERT_TRUE(explicit_vram);
  EXPECT_EQ(*explicit_vram, (ResolvedLimits{77, 50, 5}));

  struct Refusal {
    std::optional<ResourceLimit> disk;
    std::shared_ptr<const CapacityProvider> disk_provider;
    std::optional<uint64_t> host;
    ResourceLimit gpu;
    GovernorError expected;
  };
  // Unlike VRAM, a host or disk tier that is asked for as a share of capacity must be measurable.
  // The last row shows the difference: both VRAM and host are unmeasured, and only the host is
  // refused.
  const Refusal refusals[] = {
      {ResourceLimit::automatic(), nullptr, 1000, ResourceLimit::automatic(),
       GovernorError::missing_disk_capacity_provider()},
      {ResourceLimit::automatic(), cap(std::nullopt), 1000, ResourceLimit::automatic(),
       GovernorError::unmeasured_capacity("disk spill")},
      // Disk is resolved first: its error wins over a bad VRAM fraction.
      {ResourceLimit::automatic(), nullptr, 1000, ResourceLimit::of_fraction(2.0f),
       GovernorError::missing_disk_capacity_provider()},
      {std::nullopt, nullptr, 1000, ResourceLimit::of_fraction(2.0f), GovernorError::invalid_fraction("vram", "2")},
      {std::nullopt, nullptr, std::nullopt, ResourceLimit::automatic(),
       GovernorError::unmeasured_capacity("host RAM")},
  };
  for (const auto& r : refusals) {
    // VRAM is unmeasured in these rows, so the refused fraction of 2 also shows that a fraction is
    // range-checked before its capacity is needed.
    auto got = resolve_limits(r.gpu, ResourceLimit::automatic(), r.disk, providers(r.host, std::nullopt, r.disk_provider));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), r.expected) << got.error().debug();
  }
}

// A page holds keys and values for a run of tokens, summed over the layers. The refusals return
// plain strings, which callers wrap in their own context.
TEST(KvPageAccounting, LayerBytesAndOverflows) {
  using Layers = std::vector<KvLayerConfig>;
  // 2 x 8 x 128 x 16 gives 32768 values, and at four bytes each the page takes 131072 bytes.
  auto plain = kv_page_accounting(Layers{{8, 128}}, 16, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (KvPageGeometry{131072, 16, true}));
  // Quantized values take one byte each, 32768 in total, plus 2 x 8 x 16 = 256 scales of four
  // bytes, 1024 more. Together that is 33792.
  auto quantized = kv_page_accounting(Layers{{8, 128}}, 16, true);
  ASSERT_TRUE(quantized);
  EXPECT_EQ(quantized->page_size_bytes, 33792u);
  EXPECT_EQ(kv_page_accounting(Layers{{8, 128}, {2, 64}}, 16, false)->page_size_bytes, 131072u + 16384u);
  // No layer list means an unknown page size, which is kept empty so that the budget step can
  // refuse it. The empty list on the next line is different: it is a known size of zero bytes.
  EXPECT_EQ(*kv_page_accounting(std::nullopt, 32, false), (KvPageGeometry{std::nullopt, 32, true}));
  EXPECT_EQ(kv_page_accounting(Layers{}, 32, false)->page_size_bytes, 0u);

  struct Refusal {
    Layers layers;
    uint64_t page_size;
    bool quantized;
    std::string message;
  };
  // A power of two lets each row overflow at one chosen step. For example, big / 32 is 2^57: times
  // 2 and 16 it gives 2^62 values, which still fit, but four bytes each reach 2^64. With big / 64
  // one layer takes 2^63 bytes and fits, and only the sum of two layers overflows.
  const uint64_t big = uint64_t{1} << 62;
  const Refusal refusals[] = {
      // A zero page size fails before any layer is looked at.
      {{{-1, 1}}, 0, false, std::string(kPageSizeZeroMessage)},
      {{{-1, 1}}, 16, false, "KV page value count overflowed Resource Governor accounting"},
      {{{INT64_MAX, 1}}, 16, false, "KV page value count overflowed Resource Governor accounting"},
      {{{1, big}}, 16, false, "KV page value count overflowed Resource Governor accounting"},
      {{{1, big / 32}}, 16, false, "KV page byte size overflowed Resource Governor accounting"},
      {{{int64_t{1} << 58, 1}}, 16, true, "KV quantization scale size overflowed Resource Governor accounting"},
      {{{1, kMax / 32}}, 16, true, "KV page byte size overflowed Resource Governor accounting"},
      {{{1, big / 64}, {1, big / 64}}, 16, false,
       "total KV page byte size overflowed Resource Governor accounting"},
  };
  for (const auto& r : refusals) {
    auto got = kv_page_accounting(r.layers, r.page_size, r.quantized);
    // The message serves as the row's label, since a refusal row that wrongly succeeds has no
    // error to print.
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(got.error(), r.message);
  }
}

// The reservation is taken off the ceiling only if at least one page still fits beside it. If it
// does not fit but the ceiling alone holds a page, the reservation is dropped with a warning and
// the whole ceiling goes to KV.
TEST(DeriveKvPageBudget, BudgetsWarningsAndRefusals) {
  const KvPageGeometry page500{500, 16, true};
  struct Case {
    std::optional<uint64_t> ceiling;
    FixedReservations fixed;
    KvPageGeometry geometry;
    KvPageBudget expected;
    size_t warnings;
  };
  // Expected budgets read bytes, pages, tokens, reserved bytes and whether the reservation was
  // applied. In the third row 2000 - 750 leaves 1250 bytes, which hold 2 pages of 500 and so 32
  // tokens; the 250 left over stay in the byte figure. A zero reservation counts as not applied
  // but gives no warning. Without a ceiling the reservation is reported yet nothing is budgeted.
  const Case cases[] = {
      {1000, {std::nullopt, std::nullopt, 600}, page500, {1000, 2, 32, 0, false}, 1},  // reservation dropped
      {2000, {std::nullopt, std::nullopt, 600}, page500, {1400, 2, 32, 600, true}, 0},
      {2000, {100, 50, 600}, page500, {1250, 2, 32, 750, true}, 0},
      {1000, {std::nullopt, std::nullopt, 0}, page500, {1000, 2, 32, 0, false}, 0},
      {std::nullopt, {std::nullopt, std::nullopt, 600}, page500, {0, 0, 0, 600, false}, 0},
      {std::nullopt, {std::nullopt, std::nullopt, 600}, {std::nullopt, 16, false}, {0, 0, 0, 600, false}, 0},
      // Non-paged budgets: no page size and no KV needed.
      {1000, {std::nullopt, std::nullopt, 600}, {std::nullopt, 16, false}, {400, 0, 0, 600, true}, 0},
      {500, {std::nullopt, std::nullopt, 600}, {std::nullopt, 16, false}, {500, 0, 0, 0, false}, 1},
  };
  for (const auto& c : cases) {
    // Built anew for each row so that warnings from earlier rows do not add to the count.
    EventRecorder rec;
    auto got = derive_kv_page_budget(c.ceiling, c.fixed, c.geometry);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.ceiling.value_or(0);
    auto warnings = rec.at(Level::Warning);
    ASSERT_EQ(warnings.size(), c.warnings);
    for (const auto& w : warnings) {
      EXPECT_EQ(w.target, "corvane_scheduler::governor");
      // Both rows that warn reserve 600 bytes, which is why one constant serves here.
      EXPECT_EQ(field(w, "reserved_bytes"), "600");
    }
  }
  {
    EventRecorder rec;
    // The returned budget was checked in the table above; only the warning text matters here.
    derive_kv_page_budget(1000, {std::nullopt, std::nullopt, 600}, page500);
    const auto w = rec.at(Level::Warning).at(0);
    EXPECT_EQ(w.message,
              "fixed memory reservation does not fit under the resolved ceiling; deriving the KV budget without it. "
              "Raise the VRAM limit (--vram-limit / serving.memory.limits.vram_limit) so the KV cache is sized "
              "against real capacity.");
    // Compared as an ordered list, so adding, renaming or reordering a logged field fails the
    // test.
    EXPECT_EQ(w.fields, (std::vector<std::pair<std::string, std::string>>{
                            {"reserved_bytes", "600"}, {"resolved_vram_bytes", "1000"}, {"page_size_bytes", "500"}}));
  }
  {
    EventRecorder rec;
    derive_kv_page_budget(500, {std::nullopt, std::nullopt, 600}, {std::nullopt, 16, false});
    const auto w = rec.at(Level::Warning).at(0);
    EXPECT_EQ(w.message,
              "fixed memory reservation does not fit under the resolved ceiling; deriving the non-paged KV budget "
              "without it. Raise the VRAM limit (--vram-limit / serving.memory.limits.vram_limit) so the runtime is "
              "sized against real capacity.");
    // There is no page size among the fields here, because a non-paged budget has none to report.
    EXPECT_EQ(w.fields, (std::vector<std::pair<std::string, std::string>>{{"reserved_bytes", "600"},
                                                                          {"resolved_vram_bytes", "500"}}));
  }

  struct Refusal {
    std::optional<uint64_t> ceiling;
    FixedReservations fixed;
    KvPageGeometry geometry;
    GovernorError expected;
  };
  // The order of the checks shows in the rows. With a zero-byte page, a reservation of 1500 above
  // the ceiling is reported before the zero page itself. An unknown page size is refused even
  // without a ceiling when KV is needed. The last three rows overflow in turn the sum of the
  // reservations, that sum plus one page, and pages times tokens.
  const Refusal refusals[] = {
      {1000, {std::nullopt, std::nullopt, 0}, {1200, 16, true},
       GovernorError::cannot_satisfy_lowered_limit(1000, 1200, "the remaining 1000 B cannot hold one 1200 B KV page")},
      {1000, {std::nullopt, std::nullopt, 0}, {0, 16, true},
       GovernorError::cannot_satisfy_lowered_limit(
           1000, 0, "the model reports a zero-byte KV page, so no valid page budget can be derived")},
      {1000, {std::nullopt, std::nullopt, 1500}, {0, 16, true},
       GovernorError::cannot_satisfy_lowered_limit(
           1000, 1500, "fixed model weights, activations, and runtime overhead reserve 1500 B")},
      {1000, {std::nullopt, std::nullopt, 0}, {std::nullopt, 16, true}, GovernorError::unknown_kv_geometry(16)},
      {std::nullopt, {std::nullopt, std::nullopt, 0}, {std::nullopt, 8, true}, GovernorError::unknown_kv_geometry(8)},
      {1000, {kMax, std::nullopt, 1}, {500, 16, true},
       GovernorError::budget_arithmetic_overflow("summing model weights, activations, and runtime overhead",
                                                 "the fixed VRAM reservations exceed the representable byte range")},
      {kMax, {std::nullopt, std::nullopt, kMax}, {500, 16, true},
       GovernorError::budget_arithmetic_overflow("adding one KV page to the fixed VRAM reservations",
                                                 "even the one-page minimum exceeds the representable byte range")},
      {kMax, {std::nullopt, std::nullopt, 0}, {1, 2, true},
       GovernorError::budget_arithmetic_overflow(
           "multiplying KV pages by tokens per page",
           fmt::format("{} pages at 2 tokens per page exceed the representable token range", kMax))},
  };
  for (const auto& r : refusals) {
    auto got = derive_kv_page_budget(r.ceiling, r.fixed, r.geometry);
    ASSERT_FALSE(got) << r.expected.debug();
    EXPECT_EQ(got.error(), r.expected) << got.error().debug();
  }
}

TEST(ReadVmmMappedFraction, AcceptsFractionsAndWarnsOnTheRest) {
  struct Case {
    const char* value;
    double expected;
    bool warns;
  };
  // The texts inf, NaN and 0x1p-1 are all numbers to strtod, the last being 0.5, so accepting
  // whatever that function parses would not pass these rows.
  const Case cases[] = {
      {nullptr, 0.9, false}, {"", 0.9, false},   {"   ", 0.9, false},  {"1", 1.0, false}, {" 0.5 ", 0.5, false},
      {"0", 0.9, true},      {"-0.5", 0.9, true}, {"1.5", 0.9, true},  {"inf", 0.9, true}, {"NaN", 0.9, true},
      {"half", 0.9, true},   {"0x1p-1", 0.9, true},
  };
  for (const auto& c : cases) {
    velk::testing::ScopedEnv env(kMappedFractionVar, c.value);
    EventRecorder rec;
    // Exact equality on doubles works because the expected literals and the results must be the
    // same double; going through single precision would break the 0.9 rows.
    EXPECT_EQ(read_vmm_mapped_fraction(), c.expected) << (c.value ? c.value : "<unset>");
    auto warnings = rec.at(Level::Warning);
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << (c.value ? c.value : "<unset>");
    if (c.warns) {
      EXPECT_EQ(warnings[0].target, "corvane_engine::engine::governor");
      EXPECT_EQ(warnings[0].message,
                "ignoring CORVANE_VMM_MAPPED_FRACTION: expected a finite fraction in (0, 1]; using default 0.9");
      // The pointer is never null here, since the rows that expect a warning all carry text.
      EXPECT_EQ(field(warnings[0], "value"), c.value);
    }
  }
}

TEST(CapacityProviders, HostAndFilesystemFacts) {
  auto host = host_ram_provider({16 * kGiB, 4 * kGiB});  // the control group caps the machine
  EXPECT_EQ(host->capacity_bytes(), 4 * kGiB);
  // The facts hold totals only, so free equals the capacity.
  EXPECT_EQ(host->free_bytes(), 4 * kGiB);
  EXPECT_EQ(host_ram_provider({16 * kGiB, std::nullopt})->capacity_bytes(), 16 * kGiB);
  // A total of zero is treated as not measured, so a share of it cannot silently become a
  // zero-byte budget.
  EXPECT_EQ(host_ram_provider({0, std::nullopt})->capacity_bytes(), std::nullopt);
  EXPECT_EQ(host_ram_provider({std::nullopt, std::nullopt})->free_bytes(), std::nullopt);

  auto fs = filesystem_provider(FilesystemFacts{0, 4096, 100, 25});  // fragment size 0 falls back to block size
  // 100 blocks of 4096 bytes give 409600, and the 25 free ones give 102400.
  EXPECT_EQ(fs->capacity_bytes(), 409600u);
  EXPECT_EQ(fs->free_bytes(), 102400u);
  // When the fragment size is set it is the unit for the counts, so 10 units of 512 give 5120
  // whatever the block size is.
  EXPECT_EQ(filesystem_provider(FilesystemFacts{512, 4096, 10, 1})->capacity_bytes(), 5120u);
  // The product would exceed 64 bits, and an unknown capacity is reported instead of a wrapped
  // number.
  EXPECT_EQ(filesystem_provider(FilesystemFacts{4096, 4096, kMax, 1})->capacity_bytes(), std::nullopt);
  EXPECT_EQ(filesystem_provider(FilesystemFacts{4096, 4096, 0, 0})->capacity_bytes(), std::nullopt);
  EXPECT_EQ(filesystem_provider(std::nullopt)->capacity_bytes(), std::nullopt);

  // The live machine: VRAM is never measured, host RAM is.
  auto live = capacity_providers(false);
  EXPECT_EQ(live.vram->capacity_bytes(), std::nullopt);
  EXPECT_TRUE(live.host->capacity_bytes().has_value());
  // Null is what resolve_limits turns into a missing-provider error if a disk limit is set all the
  // same.
  EXPECT_EQ(live.disk, nullptr);
  EXPECT_NE(capacity_providers(true).disk, nullptr);

  // The KV disk tier's directory is measured: a file not yet made inside it
  // measures its directory's file system; a path with nothing to measure
  // gives no result.
  const auto tmp = std::filesystem::temp_directory_path();
  const auto dir = filesystem_capacity(tmp);
  ASSERT_TRUE(dir.has_value());
  EXPECT_GT(dir->first, 0u);
  // Free space changes while the test runs, so only its bound is checked. The later comparisons
  // use the total alone.
  EXPECT_LE(dir->second, dir->first);
  // The zero pair makes an empty result fail the comparison, since the directory's total is known
  // to be above zero, rather than dereference nothing.
  EXPECT_EQ(filesystem_capacity(tmp / "not-yet-spilled.kv").value_or(std::pair<uint64_t, uint64_t>{}).first, dir->first);
  // A bare relative name has an empty parent path. The working directory is not tried in its
  // place.
  EXPECT_EQ(filesystem_capacity("no-such-directory-here"), std::nullopt);
  EXPECT_EQ(capacity_providers(true, tmp / "kv-tier").disk->capacity_bytes(), dir->first);
}

TEST(CapacityProviders, CgroupLimitIsTheSmallestOnThePath) {
  // The process id keeps test processes that run at the same time out of each other's directories.
  const auto root = std::filesystem::temp_directory_path() / ("velk_cgroup_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "a" / "b");
  // The stream is a temporary, so the file is flushed and closed before the next statement reads
  // it. Opening truncates, so writing a path again replaces its content.
  auto write = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; };
  // Only the line starting with 0:: names the unified hierarchy; the named systemd line has to be
  // skipped.
  write(root / "self", "1:name=systemd:/x\n0::/a/b\n");
  write(root / "a" / "memory.max", "4096\n");
  // The word max means no limit at this level, so the parent's 4096 is what binds.
  write(root / "a" / "b" / "memory.max", "max\n");
  EXPECT_EQ(cgroup_memory_limit(root / "self", root), 4096u);
  // Now the child is the tighter one, and the smaller of 1024 and 4096 wins.
  write(root / "a" / "b" / "memory.max", "1024\n");
  EXPECT_EQ(cgroup_memory_limit(root / "self", root), 1024u);
  write(root / "self", "0::/a/../../etc\n");  // never leaves the hierarchy
  EXPECT_EQ(cgroup_memory_limit(root / "self", root), std::nullopt);
  EXPECT_EQ(cgroup_memory_limit(root / "absent", root), std::nullopt);
  // A v1 memory hierarchy, whose unlimited value is a huge number.
  std::filesystem::create_directories(root / "memory" / "job");
  // With a memory controller line present, the limits come from the v1 tree. The unified line
  // points at the root, which has no memory.max in this setup.
  write(root / "self", "4:memory:/job\n0::/\n");
  write(root / "memory" / "memory.limit_in_bytes", "9223372036854771712\n");
  write(root / "memory" / "job" / "memory.limit_in_bytes", "2048\n");
  EXPECT_EQ(cgroup_memory_limit(root / "self", root), 2048u);
  // The checks above are non-fatal, so a failed one still reaches this cleanup.
  std::filesystem::remove_all(root);
}

TEST(MemoryStrategyBudgets, VramAndResidencyCeilings) {
  const auto p = providers(8000);
  // The call succeeds and holds an empty optional: unmeasured VRAM under an automatic limit gives
  // no ceiling, not an error.
  EXPECT_EQ(*vram_ceiling(ResourceLimit::automatic(), p), std::nullopt);
  EXPECT_EQ(*vram_ceiling(ResourceLimit::of_bytes(3000), p), 3000u);
  // An explicit VRAM limit yields both budgets; otherwise residency comes from host RAM.
  EXPECT_EQ(*host_ram_limit(ResourceLimit::of_bytes(3000), ResourceLimit::automatic(), p), 3000u);
  // Half of an unmeasured VRAM gives no number, so residency falls back to the automatic host
  // share, a quarter of 8000.
  EXPECT_EQ(*host_ram_limit(ResourceLimit::of_fraction(0.5f), ResourceLimit::automatic(), p), 2000u);
  EXPECT_EQ(*host_ram_limit(ResourceLimit::automatic(), ResourceLimit::of_bytes(10), p), 10u);
  // The fallback to host RAM covers only an unknown capacity; an invalid VRAM fraction is still an
  // error.
  EXPECT_EQ(host_ram_limit(ResourceLimit::of_fraction(-1.0f), ResourceLimit::automatic(), p).error().kind,
            GovernorError::Kind::InvalidFraction);
}

// Follows one governor from limits to live figures: VRAM yields no ceiling, so the host limit
// takes its place for the KV budget.
TEST(ResourceGovernor, CeilingFromHostWhenNoVramAndSnapshot) {
  auto g = ResourceGovernor::create(ResourceLimit::automatic(), ResourceLimit::of_fraction(0.5f), std::nullopt,
                                    {cap(std::nullopt), cap(10000, 4000), nullptr}, {std::nullopt, std::nullopt, 1000},
                                    {500, 16, true});
  ASSERT_TRUE(g);
  // Host limit 5000, weights 1000: 4000 bytes, 8 pages, 128 tokens.
  EXPECT_EQ((*g)->budget(), (KvPageBudget{4000, 8, 128, 1000, true}));
  auto handle = (*g)->budget_handle();
  ASSERT_TRUE(handle.reserve_exact(1500));
  // A refusal lists used, limit, available and shortfall: 3000 asked with 2500 left is 500 short.
  // Nothing is taken, as the snapshot below still shows 1500 used.
  EXPECT_EQ(handle.reserve_exact(3000).error(), (KvByteBudget::Refusal{1500, 4000, 2500, 500}));
  const auto s = (*g)->snapshot();
  EXPECT_EQ(s.limits, (ResolvedLimits{std::nullopt, std::nullopt, 5000}));
  EXPECT_EQ(s.kv_limit_bytes, 4000u);
  // Reserved through the handle but read through the governor, so both work on the same counter.
  EXPECT_EQ(s.kv_used_bytes, 1500u);
  EXPECT_EQ(s.kv_available_bytes, 2500u);
  // 6000 bytes of the host are used by others; 5000 - 6000 floors at 0.
  EXPECT_EQ(s.host, (TierHeadroom{5000, 6000, 0}));
  EXPECT_FALSE(s.disk.has_value());

  // A resolved VRAM limit is used as the ceiling in preference to the host's: 2000 / 500 gives 4
  // pages.
  auto vram = ResourceGovernor::create(ResourceLimit::of_bytes(2000), ResourceLimit::automatic(), std::nullopt,
                                       providers(1 << 20), {std::nullopt, std::nullopt, 0}, {500, 16, true});
  ASSERT_TRUE(vram);
  EXPECT_EQ((*vram)->budget().kv_pages, 4u);

  // 100 bytes cannot hold one 500-byte page, so no governor is created.
  auto bad = ResourceGovernor::create(ResourceLimit::of_bytes(100), ResourceLimit::automatic(), std::nullopt,
                                      providers(1 << 20), {std::nullopt, std::nullopt, 0}, {500, 16, true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, GovernorError::Kind::CannotSatisfyLoweredLimit);
}

// Arguments to the range form are the wanted bytes, the smallest acceptable grant and the bytes
// per token. A request that does not fit whole is lowered to a multiple of the last.
TEST(KvByteBudget, ExactAndRangeReservations) {
  KvByteBudget budget(10999);
  // 1000 B per token, 10 prompt tokens, 5 new: the largest whole-token grant
  // (10000) is below the prompt plus one token, which needs 1 byte more than is available.
  EXPECT_EQ(budget.reserve_range(15000, 11000, 1000).error(), (KvByteBudget::Refusal{0, 10999, 10999, 1}));
  EXPECT_EQ(budget.snapshot(), (KvByteBudget::Snapshot{10999, 0, 10999}));
  EXPECT_EQ(budget.reserve_range(15000, 3000, 1000), 10000u);  // lowered to whole tokens
  // Exactly 999 bytes are left. Rounding applies only when the request has to be lowered; here it
  // would have turned the grant into 0.
  EXPECT_EQ(budget.reserve_range(999, 999, 1000), 999u);       // the full ceiling fits
  EXPECT_EQ(budget.snapshot(), (KvByteBudget::Snapshot{10999, 10999, 0}));
  // A zero reservation succeeds even with the budget exhausted.
  EXPECT_EQ(budget.reserve_exact(0), 0u);
  // Releasing more than is held stops at zero instead of wrapping the unsigned counter.
  budget.release(20000);
  EXPECT_EQ(budget.snapshot().used, 0u);

  // A second limit that is asked for its value when needed; the lower of it and the fixed limit
  // applies.
  struct FixedCeiling final : AdmissionCeiling {
    uint64_t ceiling_bytes() const override { return 4000; }
    std::string debug() const override { return "FixedCeiling"; }
  };
  KvByteBudget copy = budget;  // shares the record
  // Installed through the copy but seen through the original, because the ceiling lives in the
  // shared record too. The configured limit stays at 10999.
  copy.set_admission_ceiling(std::make_shared<FixedCeiling>());
  EXPECT_EQ(budget.effective_limit(), 4000u);
  EXPECT_EQ(budget.limit(), 10999u);
  EXPECT_EQ(budget.reserve_exact(5000).error(), (KvByteBudget::Refusal{0, 4000, 4000, 1000}));
}

// Stands in for a process-wide device authority: it records what was asked and returns a governor
// over a new ledger, or a preset error. Each call makes its own ledger with room in the device
// tier only, so charges from one setup do not carry over to the next.
class FakeAuthority final : public SharedDeviceMemoryAuthority {
 public:
  explicit FakeAuthority(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}
  tl::expected<LedgerGovernor, std::string> device_governor(const MemoryDomain& domain, uint64_t ceiling) override {
    // Recorded before the failure check, so the request can be inspected even when the call fails.
    asked_domain = domain;
    asked_ceiling = ceiling;
    if (failure_) return tl::unexpected(*failure_);
    return LedgerGovernor(ostrel::memory::LeaseLedger::create(ostrel::memory::TierBytes{ceiling, 0, 0}));
  }
  std::optional<MemoryDomain> asked_domain;
  uint64_t asked_ceiling = 0;

 private:
  std::optional<std::string> failure_;
};

// Shared baseline with pages of 100 bytes and 4 tokens. The weights go in twice: one figure is
// reserved in the budget and the other is charged to the ledger, and a test can set them apart to
// reach the charging step on its own.
EngineMemoryInputs inputs(ResourceLimit gpu, uint64_t weights, CapacityProviders p = providers(1 << 20)) {
  EngineMemoryInputs in;
  in.gpu_limit = gpu;
  in.host_limit = ResourceLimit::automatic();
  in.providers = std::move(p);
  in.geometry = {100, 4, true};
  in.model_weight_bytes = weights;
  in.weight_bytes_to_charge = weights;
  return in;
}

// With no shared authority or device given, setup makes its own ledger for a stand-alone
// accelerator, charges the weights to it and ties the KV handle to what the ledger has left.
TEST(EngineMemoryGovernor, ChargesAppliedWeightsAndBuildsAdmissionCeiling) {
  EventRecorder rec;
  auto setup = init_engine_memory_governor(inputs(ResourceLimit::of_bytes(1000), 300));
  ASSERT_TRUE(setup) << setup.error().render();
  EXPECT_EQ(setup->memory.device.domain, MemoryDomain::accelerator("standalone", 0));
  EXPECT_EQ(setup->combined_ceiling_bytes, 1000u);
  EXPECT_EQ(setup->leases->leased_bytes(kWeightsLeaseKind), 300u);
  const auto headroom = setup->memory_headroom();
  ASSERT_EQ(headroom.size(), 2u);
  // Reads tier, limit, used and available; the weights are the only charge so far.
  EXPECT_EQ(headroom[0], (LedgerTierHeadroom{LedgerTier::Device, 1000, 300, 700}));
  EXPECT_EQ(headroom[1].tier, LedgerTier::Host);

  // The budget handle's own limit is the KV budget (700); the ceiling is the
  // device ledger's free bytes plus the KV pool's bytes.
  KvByteBudget handle = setup->model_memory_plan();
  EXPECT_EQ(handle.effective_limit(), 700u);
  {
    // The plan is reached by passing the held lock. The inner block ends before the next
    // reservation, so the lock is not kept across it.
    auto lock = setup->model_memory_plan_lock();
    // With the pool's share at zero, the ceiling is just the ledger's free bytes, 1000 - 300 =
    // 700. A lease then shows up one for one instead of being hidden behind the pool's bytes.
    setup->plan_locked(lock).kv_pool_bytes->store(0);
  }
  ASSERT_TRUE(setup->leases->reserve(7, 200));
  // No call updates the handle: 700 - 200 is worked out when the limit is read.
  EXPECT_EQ(handle.effective_limit(), 500u);
  EXPECT_EQ(setup->governor->budget_handle().effective_limit(), 500u);  // copies share the ceiling
  EXPECT_EQ(setup->leases->release(7, 50), 50u);
  EXPECT_EQ(handle.effective_limit(), 550u);

  auto warnings = rec.at(Level::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "device memory breakdown: activations and runtime overhead are not measured and are reported as unknown, "
            "not as zero; admission is correspondingly optimistic (#514)");
  EXPECT_EQ(field(warnings[0], "model_weights_bytes"), "300");
}

TEST(EngineMemoryGovernor, DroppedReservationIsNotCharged) {
  EventRecorder rec;
  // Weights 900 plus one 100-byte page do not fit under 950: the reservation is dropped.
  auto setup = init_engine_memory_governor(inputs(ResourceLimit::of_bytes(950), 900));
  ASSERT_TRUE(setup);
  EXPECT_FALSE(setup->governor->budget().reservation_applied);
  // The charge follows the budget's decision. A reservation dropped there must not be booked here,
  // or the ledger and the KV budget would disagree about the same bytes.
  EXPECT_EQ(setup->leases->leased_bytes(kWeightsLeaseKind), 0u);
  EXPECT_EQ(rec.at(Level::Warning).size(), 2u);  // the dropped reservation and the breakdown
}

// A shared authority is stricter than a local ledger: weights that do not fit are refused, where
// the local path drops the reservation and goes on.
TEST(EngineMemoryGovernor, SharedAuthorityPathsAndRefusals) {
  EventRecorder rec;
  auto authority = std::make_shared<FakeAuthority>();
  auto in = inputs(ResourceLimit::of_bytes(1000), 300);
  in.shared_authority = authority;
  in.device = SelectedDevice{SelectedDevice::Kind::Cuda, "cuda", 1};
  auto ok = init_engine_memory_governor(in);
  ASSERT_TRUE(ok);
  EXPECT_EQ(authority->asked_domain, MemoryDomain::cuda(1));
  EXPECT_EQ(authority->asked_ceiling, 1000u);
  // The charge lands in the ledger that came from the authority, not in a private one.
  EXPECT_EQ(ok->memory.device.governor.ledger()->used_bytes(ostrel::memory::MemoryTier::Device), 300u);

  auto refused_in = inputs(ResourceLimit::of_bytes(950), 900);
  refused_in.shared_authority = authority;
  refused_in.device = SelectedDevice{};
  auto refused = init_engine_memory_governor(refused_in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "reserving production model weights before session load: 900 bytes of model weights do not fit under the "
            "resolved 950 byte device-authority limit");

  auto failing_in = inputs(ResourceLimit::of_bytes(1000), 0);
  failing_in.shared_authority = std::make_shared<FakeAuthority>("no device");
  failing_in.device = SelectedDevice{SelectedDevice::Kind::Other, "rocm", 2};
  auto failing = init_engine_memory_governor(failing_in);
  ASSERT_FALSE(failing);
  // The rendered text joins the context of the failing step to its cause with a colon.
  EXPECT_EQ(failing.error().render(), "acquiring the shared device memory authority: no device");

  // A local ledger whose device tier cannot hold the weights refuses the charge.
  auto over = inputs(ResourceLimit::of_bytes(1000), 300);
  // The budget still sees 300 bytes and passes, so the failure comes from the 1000-byte ledger
  // alone.
  over.weight_bytes_to_charge = 2000;
  auto charged = init_engine_memory_governor(over);
  ASSERT_FALSE(charged);
  // Here only the context is compared, leaving the ledger's own wording of the cause out of the
  // test.
  EXPECT_EQ(charged.error().message, "charging the fixed device reservation to the memory ledger");
}

TEST(EngineMemoryGovernor, MeasuredFreeVramBoundsTheCeiling) {
  // Must be set before setup runs, because the fraction is read from the environment during it.
  velk::testing::ScopedEnv env(kMappedFractionVar, "0.5");
  EventRecorder rec;
  // Free VRAM counts, not the total: 1200 x 0.5 = 600 undercuts the configured 1000, while 4000 x
  // 0.5 would not have.
  auto in = inputs(ResourceLimit::of_bytes(1000), 100, {cap(4000, 1200), cap(1 << 20), nullptr});
  auto setup = init_engine_memory_governor(in);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->combined_ceiling_bytes, 600u);
  EXPECT_EQ(setup->memory.device.governor.ledger()->limit(ostrel::memory::MemoryTier::Device), 600u);
  auto infos = rec.at(Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message,
            "bounded the device mapped-physical ceiling to usable VRAM x safe fraction; weights, KV, and activations "
            "share this single cap (#1295)");
  EXPECT_EQ(infos[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                 {"measured_free_bytes", "1200"},
                                 {"safe_fraction", "0.5"},
                                 {"combined_mapped_ceiling_bytes", "600"},
                                 {"model_weights_bytes", "100"}}));
}

TEST(FixedStateBudget, GeometryAndContext) {
  EventRecorder rec;
  FixedStateConfig config;
  config.gpu_limit = ResourceLimit::of_bytes(1000);
  config.host_limit = ResourceLimit::automatic();
  config.page_size = 0;
  // The zero page size is refused even though there are no layers to measure.
  auto zero = resolve_fixed_state_budget(config, std::nullopt, 0, 0, nullptr, std::nullopt, providers(1 << 20));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().render(),
            fmt::format("failed to resolve the engine memory budget for decoder fixed state: {}", kPageSizeZeroMessage));

  config.page_size = 16;
  auto no_kv = resolve_fixed_state_budget(config, std::nullopt, 100, 0, nullptr, std::nullopt, providers(1 << 20));
  ASSERT_TRUE(no_kv);
  // Here a missing layer list means that the decoder needs no KV, so the last field is false and
  // the budget is non-paged: 1000 - 100 leaves 900. In kv_page_accounting the same input keeps the
  // flag set and the size unknown.
  EXPECT_EQ(no_kv->governor->geometry(), (KvPageGeometry{std::nullopt, 16, false}));
  EXPECT_EQ(no_kv->governor->budget(), (KvPageBudget{900, 0, 0, 100, true}));

  // Even at one byte per value a page needs 2 x 64 x 128 x 16 = 262144 bytes, far beyond the 1000
  // allowed.
  auto too_small = resolve_fixed_state_budget(config, std::vector<KvLayerConfig>{{64, 128}}, 0, 0, nullptr,
                                              std::nullopt, providers(1 << 20));
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().message, kFixedStateContext);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test that does not depend on the byte figures that follow.
  EXPECT_EQ(too_small.error().render().rfind(
                "failed to resolve the engine memory budget for decoder fixed state: cannot satisfy lowered resource "
                "limit: ",
                0),
            0u)
      << too_small.error().render();
}

// The book keeps leases by kind and books each in the ledger tier that its kind maps to, so the
// totals are checked from both sides.
TEST(RoleLeaseBook, KindsTiersAndPartialRelease) {
  auto ledger = ostrel::memory::LeaseLedger::create(ostrel::memory::TierBytes{1000, 500, 0});
  {
    // The block ends the book's life before the last usage check, while the ledger lives on
    // outside.
    RoleLeaseBook book(ledger);
    ASSERT_TRUE(book.reserve(6, 0));  // nothing to do
    ASSERT_TRUE(book.reserve(6, 300));
    ASSERT_TRUE(book.reserve(6, 200));
    ASSERT_TRUE(book.reserve(9, 100));  // a host kind
    EXPECT_EQ(ledger->used_bytes(ostrel::memory::MemoryTier::Device), 500u);
    EXPECT_EQ(ledger->used_bytes(ostrel::memory::MemoryTier::Host), 100u);
    // 600 bytes exceed what is left in either tier, 500 on the device and 400 on the host.
    EXPECT_FALSE(book.reserve(1, 600));
    // 350 is more than either lease of 300 or 200, so a release may span several leases and give
    // back part of one.
    EXPECT_EQ(book.release(6, 350), 350u);
    EXPECT_EQ(book.leased_bytes(6), 150u);
    // The return value is what was really given back, here the last 150, not what was asked.
    EXPECT_EQ(book.release(6, 1000), 150u);
    EXPECT_EQ(ledger->used_bytes(ostrel::memory::MemoryTier::Device), 0u);
  }
  EXPECT_EQ(ledger->used_bytes(ostrel::memory::MemoryTier::Host), 0u);  // dropping the book gives the rest back
  EXPECT_EQ(lease_kind_tier(0), LedgerTier::Host);
  EXPECT_EQ(lease_kind_tier(6), LedgerTier::Device);
  EXPECT_EQ(lease_kind_tier(11), LedgerTier::Device);
}

// Free device bytes and pool bytes are added with a cap. Wrapping would turn the largest value
// plus 5 into 4 and leave almost no room for KV.
TEST(LedgerAdmissionCeiling, SaturatesAtTheLargestValue) {
  auto governor = [](uint64_t device) {
    return LedgerGovernor(ostrel::memory::LeaseLedger::create(ostrel::memory::TierBytes{device, 0, 0}));
  };
  // The first governor is the device side, whose free bytes count; the second is the host's and is
  // left with nothing.
  EngineMemoryGovernor memory{{MemoryDomain::host(), governor(kMax)}, governor(0)};
  auto pool = std::make_shared<std::atomic<uint64_t>>(5);
  LedgerAdmissionCeiling ceiling(memory, pool);
  EXPECT_EQ(ceiling.ceiling_bytes(), kMax);
}

}  // namespace
}  // namespace corvane::engine::governor
