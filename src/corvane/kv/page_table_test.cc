/*
 * Checks a paged key/value store: a sequence owns a list of fixed-size pages, the pages come from
 * a pool, and a governed pool's memory is leased from a ledger. Tables from PageTable::build hold
 * tensor data, while ungoverned ones track page ids, residency and reference counts with no bytes
 * behind them. Data goes in through a sequence or straight into one row of a page, and comes back
 * by element or as a materialized tensor. Tests of refused calls compare state such as the clock,
 * the lease and the reference counts with its value beforehand. Expected page ids rely on a new
 * pool handing out its highest id first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <random>
#include <vector>

#include "corvane/kv/page_table.h"

#include <sys/mman.h>
#include <unistd.h>
#include "corvane/kv/test_support.h"

namespace corvane::kv {
namespace {

using testing::make_ledger;
using F = KvStorageType;

// ---- geometry and pool plans ----

TEST(PagePlan, PlannedBytesMatchTheLayoutAndSaturate) {
  // Two heads of 64 over 16 tokens give 2048 elements a tensor, and a layer has a key and a value
  // tensor. As f32 that is 2 * 2048 * 4 = 16384 bytes. The quantised types add one 4-byte scale
  // per head and token: fp8 takes 2 * (2048 + 32 * 4) = 4352.
  const std::vector<KvLayerConfig> one{{2, 64}};
  const StorageTypes f32 = uniform_storage_types(1, F::F32);
  const StorageTypes fp8 = uniform_storage_types(1, F::Fp8E4m3fn);
  // Storage types are listed per tensor, not per layer: here the key is f32 and the value int8, so
  // a page takes 8192 + 2048 + 128 = 10368 bytes.
  const StorageTypes mixed{F::F32, F::Int8};
  const std::vector<KvLayerConfig> huge{{UINT64_MAX / 2, 64}};
  struct Case {
    std::span<const KvLayerConfig> layers;
    const StorageTypes* storage;
    uint64_t page_size, pages, want;
  };
  // No layers or no storage types means a plan of zero bytes. A product that does not fit in 64
  // bits saturates to UINT64_MAX instead of wrapping to a small number that a ledger would grant.
  const Case cases[] = {
      {{}, &f32, 16, 1, 0},
      {one, nullptr, 16, 1, 0},
      {one, &f32, 16, 1, 16384},
      {one, &fp8, 16, 1, 4352},
      {one, &mixed, 16, 1, 10368},
      {one, &f32, 16, 3, 3 * 16384},
      {one, &f32, 16, UINT64_MAX / 1000, UINT64_MAX},  // page count overflow
      {huge, &f32, 16, 1, UINT64_MAX},                 // per-page product overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PageTable::planned_pool_bytes(c.page_size, c.pages, c.layers, c.storage), c.want);
  }
  // The plan equals what the page layout really allocates.
  for (const StorageTypes* st : {&f32, &fp8, &mixed}) {
    // A real page is built for each storage mix, so a change to the page layout without the
    // matching change to the plan fails here. A lease taken from a plan that is too small would
    // leave memory outside the ledger.
    Page p = Page::create(0, 0, 16, one, st);
    EXPECT_EQ(p.store->byte_size(), PageTable::planned_pool_bytes(16, 1, one, st));
  }
}

// The inner scope matters: the table owns the lease, so leaving the scope destroys it and the
// ledger must then read zero. With two layers a page is 2 * 16384 bytes, and four pages come to
// 131072, which fits the 1 MiB limit.
TEST(PagePlan, GovernedBuildLeasesThePlanBeforeBuilding) {
  auto ledger = make_ledger(1 << 20);
  const std::vector<KvLayerConfig> layers{{2, 64}, {2, 64}};
  {
    auto t = PageTable::build(16, F::F32, layers, 4, ledger, testing::kDevice, 1);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    uint64_t one_page = 2 * 16384;
    EXPECT_EQ(t->pool_lease()->bytes(), 4 * one_page);
    EXPECT_EQ(ledger->used_bytes(testing::kDevice), 4 * one_page);
    // Page ids run from 0 to 3 and the free list is taken from its end, so the first page out of a
    // new pool of four is 3.
    EXPECT_EQ(t->allocate_page(Residency::gpu(0)), std::make_pair(true, 3u));
  }
  EXPECT_EQ(ledger->used_bytes(testing::kDevice), 0u) << "dropping the table gives the pool back";

  // Refused lease and wrapping geometry: nothing is leased, nothing built.
  auto small = make_ledger(1000);
  auto refused = PageTable::build(16, F::F32, layers, 4, small, testing::kDevice, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, KvError::Kind::PoolNotLeased);
  EXPECT_EQ(small->used_bytes(testing::kDevice), 0u);
  // The limit equals the saturated plan, so a plain comparison of size against limit would let it
  // through. The overflow has to be refused on its own account, as the expected message shows. The
  // product 2^40 * 2^20 * 2^10 is already 2^70.
  auto unlimited = make_ledger(UINT64_MAX);
  auto wrapped = PageTable::build(1ull << 40, F::F32, {{1ull << 20, 1ull << 10}}, 4, unlimited, testing::kDevice, 1);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message(),
            "cannot lease the KV page pool: cannot reserve 18446744073709551615 bytes of device memory: the planned KV pool "
            "size overflows 64 bits");
  EXPECT_EQ(unlimited->used_bytes(testing::kDevice), 0u);
}

TEST(PagePlan, UngovernedTableIsBookkeepingOnly) {
  PageTable t = PageTable::new_ungoverned(16, 1024);
  EXPECT_EQ(t.page_count(), 1024u);
  EXPECT_TRUE(t.page(0)->slots.empty());
  EXPECT_EQ(t.page(0)->store->byte_size(), 0u);
  uint64_t s = t.new_sequence();
  // Even an empty layer list gets the error about storage, so a table without tensors reports that
  // first and not a wrong number of layers.
  std::vector<std::pair<std::span<const float>, std::span<const float>>> none;
  EXPECT_EQ(t.write_layer_kv(s, none).error().kind, KvError::Kind::TensorStorageNotConfigured);
  EXPECT_EQ(t.materialize_all(s).error().kind, KvError::Kind::TensorStorageNotConfigured);
}

// ---- quantised rows ----

TEST(QuantisedRows, RoundTripWithinEachFormatsBound) {
  // The fixed seed makes the rows the same on every run, so a failed bound can be reproduced.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  struct Case {
    F type;
    double rel;  // bound relative to amax (int8) or to |x| (fp8, normal range)
  };
  // Int8 has steps of amax / 127 and rounding is off by at most half a step, hence 0.5 / 127. The
  // fp8 bounds are half a unit in the last mantissa place: three mantissa bits give 1/16 and two
  // give 1/8.
  const Case cases[] = {{F::F32, 0.0}, {F::Int8, 0.5 / 127}, {F::Fp8E4m3fn, 1.0 / 16}, {F::Fp8E5m2, 1.0 / 8}};
  for (const Case& c : cases) {
    auto ledger = make_ledger(UINT64_MAX);
    auto t = PageTable::build(4, c.type, {{2, 32}}, 2, ledger, testing::kDevice, 1);
    ASSERT_TRUE(t.has_value());
    auto [ok, page] = t->allocate_page(Residency::gpu(0));
    ASSERT_TRUE(ok);
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> row(32);
      for (float& x : row) x = dist(rng);
      // Head and tensor share the parity of the token, so the 20 trials land on four distinct rows
      // and rewrite each five times. A rewrite that kept the scale of the earlier row would break
      // the bound.
      uint64_t head = trial % 2, tok = trial % 4, tensor = trial % 2;
      // After the page id come the tokens per page and the head dimension, which locate the row
      // within the page. Tensors are numbered across layers: layer l has its key at 2 * l and its
      // value at 2 * l + 1.
      ASSERT_TRUE(t->write_row(page, 4, 32, tensor, head, tok, row).has_value());
      float amax = 0;
      for (float x : row) amax = std::max(amax, std::fabs(x));
      for (uint64_t i = 0; i < 32; ++i) {
        float back = *t->read_element(page, 4, 32, tensor, head, tok, i);
        // Int8 gets a little slack for float rounding in the scale. For fp8 a relative bound is
        // not enough near zero, where codes are subnormal and evenly spaced, so a fixed term is
        // added: the row scale, amax / 448 or amax / 57344, times the smallest subnormal, 2^-9 or
        // 2^-16.
        double bound = c.type == F::Int8 ? c.rel * amax * 1.0001
                       : c.type == F::F32 ? 0.0
                                          : c.rel * std::fabs(row[i]) + amax / 448.0 * 0x1p-9 * 1.01 +
                                                (c.type == F::Fp8E5m2 ? amax / 57344.0 * 0x1p-16 : 0.0);
        EXPECT_LE(std::fabs(back - row[i]), bound) << storage_type_name(c.type) << " i=" << i;
      }
    }
  }
}

TEST(QuantisedRows, MaterializedSequenceHoldsWhatEachElementReads) {
  // Ten tokens over pages of four, the last page part-filled, two layers of
  // two heads: materialize reads a page's rows of a head as one run.
  for (F type : {F::F32, F::Int8, F::Fp8E4m3fn}) {
    auto ledger = make_ledger(UINT64_MAX);
    auto t = PageTable::build(4, type, {{2, 3}, {2, 3}}, 8, ledger, testing::kDevice, 1);
    ASSERT_TRUE(t.has_value());
    const uint64_t seq = t->new_sequence();
    for (int p = 0; p < 10; ++p) {
      std::vector<float> k(6), v(6);
      for (int i = 0; i < 6; ++i) {
        k[i] = static_cast<float>(p * 10 + i) / 7.0f;
        v[i] = -k[i] * 1.5f;
      }
      // The second layer gets key and value swapped, so reading the wrong layer or mixing up the
      // two tensors of a layer shows up as a wrong sign.
      std::vector<std::pair<std::span<const float>, std::span<const float>>> layers{{k, v}, {v, k}};
      ASSERT_TRUE(t->write_layer_kv(seq, layers).has_value());
    }
    // The lengths cover a cut inside the last page (9), a cut exactly on a page boundary (4) and
    // the whole sequence (10). A shorter request must still come back densely packed.
    for (uint64_t position : {uint64_t{9}, uint64_t{4}, uint64_t{10}}) {
      auto kv = t->materialize(seq, position);
      ASSERT_TRUE(kv.has_value()) << storage_type_name(type);
      ASSERT_EQ(kv->tokens, position);
      for (size_t l = 0; l < 2; ++l)
        for (uint64_t r = 0; r < position; ++r)
          for (uint64_t h = 0; h < 2; ++h)
            for (uint64_t d = 0; d < 3; ++d) {
              // Token r lives in the sequence's page r / 4 at row r % 4. Token 9, for example, is
              // row 1 of the third page.
              const uint32_t page = (*t->page_list(seq))[r / 4];
              // The output is laid out as heads, then tokens, then dims, and its stride between
              // heads is the requested length, not the stored one. With position 4, head 1, token
              // 2 and dim 1 the index is 1 + 3 * (2 + 1 * 4) = 19.
              const uint64_t at = d + 3 * (r + h * position);
              // The comparison is with the stored element and not with the value written, so it
              // can be exact for the lossy types too.
              EXPECT_EQ(kv->layers[l].first[at], *t->read_element(page, 4, 3, 2 * l, h, r % 4, d));
              EXPECT_EQ(kv->layers[l].second[at], *t->read_element(page, 4, 3, 2 * l + 1, h, r % 4, d));
            }
    }
  }
}

TEST(QuantisedRows, SpecialRows) {
  auto ledger = make_ledger(UINT64_MAX);
  const float nan = std::nanf("");
  struct Case {
    F type;
    std::vector<float> row;
    float scale;
    std::vector<int> codes;  // int8 as signed, fp8 as unsigned bytes
  };
  // The scale comes from the largest finite magnitude, and a row without one above zero uses 1.0,
  // which avoids a division by zero. NaN becomes 0 in int8 but stays NaN in fp8. Infinities clamp
  // to 127 and -127. With amax 2.5 the value 1.25 falls at about 63.5 steps and is stored as 64.
  const Case cases[] = {
      {F::Int8, {0, 0, 0, 0}, 1.0f, {0, 0, 0, 0}},
      {F::Fp8E4m3fn, {0, 0, 0, 0}, 1.0f, {0, 0, 0, 0}},
      {F::Int8, {nan, 0, nan, 0}, 1.0f, {0, 0, 0, 0}},
      {F::Fp8E4m3fn, {nan, 0, nan, 0}, 1.0f, {0x7F, 0, 0x7F, 0}},
      {F::Fp8E5m2, {nan, 0, nan, 0}, 1.0f, {0x7E, 0, 0x7E, 0}},
      {F::Fp8E4m3fn, {448, -448, 1, 0}, 1.0f, {0x7E, 0xFE, 0x38, 0}},
      {F::Int8, {-2.5f, 2.5f, 0, 1.25f}, 2.5f / 127, {-127, 127, 0, 64}},
      {F::Int8, {INFINITY, 1, -INFINITY, -1}, 1.0f / 127, {127, 127, -127, -127}},
  };
  for (const Case& c : cases) {
    // One token, one head and one page put the row at the start of the store's arrays, so scale 0
    // and codes 0 to 3 belong to it.
    auto t = PageTable::build(1, c.type, {{1, 4}}, 1, ledger, testing::kDevice, 1);
    auto [ok, page] = t->allocate_page(Residency::gpu(0));
    ASSERT_TRUE(t->write_row(page, 1, 4, 0, 0, 0, c.row).has_value());
    HostSlices s = *t->page(page)->store->host_slices();
    EXPECT_EQ(s.quant_scales[0], c.scale) << storage_type_name(c.type);
    for (size_t i = 0; i < 4; ++i) {
      // Int8 codes are read as signed bytes and fp8 codes as unsigned ones, which is why -448 is
      // expected as 0xFE and not as a negative number.
      int got = c.type == F::Int8 ? s.quantized_data[i] : s.fp8_data[i];
      EXPECT_EQ(got, c.codes[i]) << storage_type_name(c.type) << " i=" << i;
    }
    if (c.type == F::Fp8E4m3fn && c.row[0] == 448) {
      EXPECT_EQ(*t->read_element(page, 1, 4, 0, 0, 0, 0), 448.0f);
    }
  }
}

TEST(QuantisedRows, Fp8CodesRoundTripExhaustively) {
  for (F type : {F::Fp8E4m3fn, F::Fp8E5m2}) {
    for (int code = 0; code < 256; ++code) {
      float v = fp8_decode(static_cast<uint8_t>(code), type);
      // NaN compares unequal to itself and several codes can decode to it, so these codes have no
      // unique way back. Negative zero is not skipped: code 0x80 must keep its sign bit.
      if (std::isnan(v)) continue;
      if (std::isinf(v)) {
        // E5M2 infinities saturate to the largest finite code.
        EXPECT_EQ(fp8_encode(v, type), (code & 0x80) | 0x7B);
        continue;
      }
      EXPECT_EQ(fp8_encode(v, type), code) << storage_type_name(type) << " code " << code;
    }
  }
  // Ties to even between neighbouring codes, and the subnormal-to-normal carry.
  EXPECT_EQ(fp8_encode(1.0625f, F::Fp8E4m3fn), 0x38);  // halfway 1.0 / 1.125 -> even mantissa
  EXPECT_EQ(fp8_encode(1.1875f, F::Fp8E4m3fn), 0x3A);  // halfway 1.125 / 1.25 -> even
  // Subnormal codes count steps of 2^-9, and this value is 7.92 of them. It rounds up to 8, which
  // must carry into the exponent and give 0x08, the smallest normal number.
  EXPECT_EQ(fp8_encode(0x1p-6f * 0.99f, F::Fp8E4m3fn), 0x08);
  // Out-of-range values saturate to the largest finite code of their sign. For E4M3 the next code,
  // 0x7F, is NaN, so going one too far would turn a large number into NaN.
  EXPECT_EQ(fp8_encode(1e9f, F::Fp8E4m3fn), 0x7E);
  EXPECT_EQ(fp8_encode(-1e9f, F::Fp8E5m2), 0xFB);
}

// The vector body of the int8 rule returns the same code as the scalar rule
// (the division before it is the same IEEE operation). The full sweep over
// every float takes about 20 s, so by default it covers every float of
// magnitude from 0.25 to 256 (where every code and halfway case lies), every special
// value, and a sample of the rest; VELK_EXHAUSTIVE_TESTS=1 sweeps all 2^32.
TEST(QuantisedRows, Int8VectorBodyMatchesScalar) {
  const char* all = std::getenv("VELK_EXHAUSTIVE_TESTS");
  if (all != nullptr && std::string(all) == "1") {
    EXPECT_EQ(int8_rule_mismatches(0, UINT32_MAX), 0u);
    return;
  }
  // Ranges are given as the bit patterns of floats. Within one sign, patterns rise with magnitude,
  // so two end points cover everything between them; 0x3E800000 is 0.25 and 0x43800000 is 256.
  // Negative values need a range of their own with the top bit set.
  EXPECT_EQ(int8_rule_mismatches(0x3E800000u, 0x43800000u), 0u);  // [0.25, 256]
  EXPECT_EQ(int8_rule_mismatches(0xBE800000u, 0xC3800000u), 0u);  // [-256, -0.25]
  EXPECT_EQ(int8_rule_mismatches(0x7F800000u, 0x7FFFFFFFu), 0u);  // +inf, NaNs
  EXPECT_EQ(int8_rule_mismatches(0xFF800000u, 0xFFFFFFFFu), 0u);
  // The step is an eighth of the 2^23 patterns that share an exponent, so each power of two is
  // sampled at eight places with a short run at each. The loop stops before the infinity pattern,
  // which is covered above.
  for (uint32_t start = 0; start < 0x7F800000u; start += 0x00100000u) {
    EXPECT_EQ(int8_rule_mismatches(start, start + 4096), 0u);
    EXPECT_EQ(int8_rule_mismatches(start | 0x80000000u, (start | 0x80000000u) + 4096), 0u);
  }
}

// ---- residency migration ----

TEST(Migration, RoundTripsAndRefusals) {
  auto ledger = make_ledger(UINT64_MAX);
  auto t = PageTable::build(2, F::Fp8E4m3fn, {{1, 4}}, 8, ledger, testing::kDevice, 1);
  ASSERT_TRUE(t.has_value());
  // Page 7 is the first one handed out.
  auto [ok, page] = t->allocate_page(Residency::gpu(0));
  ASSERT_EQ(page, 7u);
  std::vector<float> row{1, -2, 3, -4};
  ASSERT_TRUE(t->write_row(page, 2, 4, 1, 0, 1, row).has_value());
  uint64_t bytes = t->page(page)->store->byte_size();
  // Taken after the pool is leased. Moving a page to Cpu must not lower this number, because the
  // pool's lease goes on covering the page.
  uint64_t used = ledger->used_bytes(testing::kDevice);
  std::vector<float> stored;
  // Fp8 storage may round the row, so later reads are compared with what was stored at the start.
  // A migration has to carry the codes and scales over unchanged.
  for (uint64_t i = 0; i < 4; ++i) stored.push_back(*t->read_element(page, 2, 4, 1, 0, 1, i));

  struct Step {
    Residency to;
    bool ok;
    uint64_t bytes;
    Residency after;
  };
  // The steps build on each other: each one starts from the residency the previous one left. The
  // refused move to Disk must leave the page on Cpu, readable and in place, and the last step
  // brings it back from there.
  const Step steps[] = {
      {Residency::gpu(0), true, 0, Residency::gpu(0)},  // already there
      {Residency::cpu(), true, bytes, Residency::cpu()},
      {Residency::disk(), false, 0, Residency::cpu()},
      {Residency::gpu(0), true, bytes, Residency::gpu(0)},
  };
  for (const Step& s : steps) {
    auto r = t->migrate_page(page, s.to);
    ASSERT_EQ(r.has_value(), s.ok) << s.to.debug();
    // A refused step holds an error and no byte count, so the result may only be read on success.
    if (s.ok) {
      EXPECT_EQ(r->bytes, s.bytes);
    }
    EXPECT_EQ(t->page(page)->store->residency(), s.after);
    EXPECT_EQ(ledger->used_bytes(testing::kDevice), used) << "the transient lease is given back";
    for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(*t->read_element(page, 2, 4, 1, 0, 1, i), stored[i]);
  }
  // The message expected below names Gpu(0) as the source, so the page has to be there before the
  // move to Disk is tried.
  t->migrate_page(page, Residency::gpu(0));
  EXPECT_EQ(t->migrate_page(page, Residency::disk()).error().message(),
            "cannot migrate state page 7 (fp8-e4m3fn) from Gpu(0) to Disk with backend 'host-page-store': KV page "
            "store allocation failed: host-page-store has no disk page representation; keep the current copy or "
            "configure a backend that supports this storage type and target");
  EXPECT_EQ(t->migrate_page(99, Residency::cpu()).error().kind, KvError::Kind::PageNotFound);

  PageTable bk = PageTable::new_ungoverned(4, 1);
  // With no tensors there is no storage type to name, so the message carries this marker where the
  // other table had fp8-e4m3fn.
  EXPECT_NE(bk.migrate_page(0, Residency::disk()).error().message().find("(bookkeeping-only)"), std::string::npos);

  // A pool leased to its limit has no room for transient migration memory.
  auto tight = make_ledger(PageTable::planned_pool_bytes(2, 2, std::vector<KvLayerConfig>{{1, 4}},
                                                         &*t->storage_types()));
  auto full = PageTable::build(2, F::Fp8E4m3fn, {{1, 4}}, 2, tight, testing::kDevice, 1);
  ASSERT_TRUE(full.has_value());
  // Moving a page needs a second copy for a moment, and that copy needs its own lease. The pool
  // already holds the entire limit, so the move is refused and the page stays where it was.
  auto pressure = full->migrate_page(1, Residency::cpu());
  EXPECT_EQ(pressure.error().kind, KvError::Kind::MigrationPressure);
  EXPECT_EQ(full->page(1)->store->residency(), Residency::gpu(0));
}

// ---- pool ----

TEST(PagePool, AllocationDemotesLeastRecentlyUsedWhenFull) {
  // The second argument sets both the number of pages at the start and the Gpu capacity. With both
  // pages in use, the next request demotes one to Cpu and adds a page with a new id, 2, so the
  // table can grow past its first size.
  PageTable t = PageTable::new_ungoverned(4, 2);
  EXPECT_EQ(t.allocate_page(Residency::gpu(0)), std::make_pair(true, 1u));
  EXPECT_EQ(t.allocate_page(Residency::gpu(0)), std::make_pair(true, 0u));
  t.touch_page(1);  // page 0 is now the least recently used
  EXPECT_EQ(t.allocate_page(Residency::gpu(0)), std::make_pair(true, 2u));
  EXPECT_EQ(t.page(0)->store->residency(), Residency::cpu());
  EXPECT_EQ(t.page(1)->store->residency(), Residency::gpu(0));
  EXPECT_EQ(t.counters().demotions, 1u);
  EXPECT_EQ(t.allocate_page(Residency::cpu()).first, false) << "no free Cpu page";

  // Released demoted pages go to the Cpu free list.
  ASSERT_TRUE(t.release_page(0).has_value());
  EXPECT_EQ(t.free_page_count(Residency::cpu()), 1u);
  EXPECT_EQ(t.allocate_page(Residency::cpu()), std::make_pair(true, 0u));

  // Page 0 is on Cpu, and with a capacity of zero no number of demotions can make room for it. The
  // call has to end with an error instead of looking for further pages to demote.
  t.set_gpu_page_capacity(0);
  EXPECT_EQ(t.ensure_gpu_resident(0).error(), KvError::out_of_memory(1, 0));
  EXPECT_EQ(t.ensure_gpu_resident(42).error(), KvError::page_not_found(42));
}

TEST(PagePool, AllocationDemotesUntilThereIsRoom) {
  PageTable t = PageTable::new_ungoverned(4, 2);
  t.allocate_page(Residency::gpu(0));                                 // page 1
  t.allocate_page(Residency::gpu(0));                                 // page 0
  EXPECT_EQ(t.allocate_page(Residency::gpu(0)).second, 2u);          // demotes 1
  ASSERT_TRUE(t.release_page(0).has_value());                         // Gpu free list [0]
  ASSERT_TRUE(t.ensure_gpu_resident(1).has_value());                  // promotes 1
  EXPECT_EQ(t.allocate_page(Residency::gpu(0)).second, 0u);          // from the free list
  EXPECT_EQ(t.in_use_gpu_count(), 3u) << "a free-list page is reused above the capacity";
  // Two demotions are needed before a new page fits.
  EXPECT_EQ(t.allocate_page(Residency::gpu(0)), std::make_pair(true, 3u));
  EXPECT_EQ(t.in_use_gpu_count(), 2u);
  EXPECT_EQ(t.counters().demotions, 3u);
}

// A governed pool without a free page makes a new one only under a lease:
// the demoted page keeps its memory, so the new page would otherwise live
// outside the ledger.
TEST(PagePool, APageBeyondAGovernedPoolIsLeasedBeforeAnythingMoves) {
  const std::vector<KvLayerConfig> layers{{1, 2}};
  StorageTypes types = uniform_storage_types(1, F::F32);
  // Two tensors of one head, two dims and two tokens in f32 take 2 * 2 * 2 * 4 = 32 bytes, so the
  // limits below are 96 and 128 bytes.
  const uint64_t page_bytes = PageTable::planned_pool_bytes(2, 1, layers, &types);
  // Room for one page beyond the pool: the new page's lease takes it, so the
  // demotion that would make room on Gpu finds none for its transient copy.
  auto full = make_ledger(3 * page_bytes);
  auto t = PageTable::build(2, F::F32, layers, 2, full, testing::kDevice, 1);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->allocate_page(Residency::gpu(0)).first);
  ASSERT_TRUE(t->allocate_page(Residency::gpu(0)).first);
  // The clock orders pages by last use. A refused allocation must not advance it, just as it must
  // not demote a page or keep the lease it took for the new one.
  const uint64_t clock = t->clock();
  EXPECT_FALSE(t->allocate_page(Residency::gpu(0)).first);
  EXPECT_EQ(t->page_count(), 2u);
  EXPECT_EQ(t->counters().demotions, 0u);
  EXPECT_EQ(t->clock(), clock);
  for (uint32_t id : {0u, 1u}) EXPECT_EQ(t->page(id)->store->residency(), Residency::gpu(0));
  EXPECT_EQ(t->pool_lease()->bytes(), 2 * page_bytes);
  EXPECT_EQ(full->used_bytes(testing::kDevice), 2 * page_bytes);

  // Room for the page and the demotion's transient copy: the pool's lease
  // grows by the page it made.
  auto roomy = make_ledger(4 * page_bytes);
  // At the peak the ledger carries the pool (2 pages), the new page (1) and the transient copy
  // (1), exactly the limit of four. The transient part is returned afterwards, leaving three pages
  // leased.
  auto g = PageTable::build(2, F::F32, layers, 2, roomy, testing::kDevice, 1);
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(g->allocate_page(Residency::gpu(0)).first);
  ASSERT_TRUE(g->allocate_page(Residency::gpu(0)).first);
  EXPECT_EQ(g->allocate_page(Residency::gpu(0)), std::make_pair(true, 2u));
  EXPECT_EQ(g->counters().demotions, 1u);
  EXPECT_EQ(g->pool_lease()->bytes(), 3 * page_bytes);
  EXPECT_EQ(roomy->used_bytes(testing::kDevice), 3 * page_bytes);
}

TEST(PagePool, ReferenceCountsNeverUnderflow) {
  PageTable t = PageTable::new_ungoverned(4, 2);
  auto stats = std::make_shared<PageTableStats>();
  t.set_stats(stats);
  auto [ok, p] = t.allocate_page(Residency::gpu(0));
  EXPECT_FALSE(t.retain_page(77));
  EXPECT_FALSE(t.retain_page(0)) << "a free page is handed out only by allocation";
  EXPECT_EQ(t.page(0)->ref_count, 0u);
  // The page now has two holders. It counts as active once however many hold it, and as shared
  // while it has more than one.
  ASSERT_TRUE(t.retain_page(p));
  EXPECT_EQ(stats->active_pages.load(), 1u);
  EXPECT_EQ(stats->shared_pages.load(), 1u);

  ASSERT_TRUE(t.release_page(p).has_value());
  EXPECT_EQ(stats->shared_pages.load(), 0u);
  EXPECT_EQ(stats->active_pages.load(), 1u);
  ASSERT_TRUE(t.release_page(p).has_value());
  EXPECT_EQ(stats->active_pages.load(), 0u);
  EXPECT_EQ(t.free_page_count(Residency::gpu(0)), 2u);

  // Both holders have let go, so a third release has no reference to drop. It must fail before
  // touching the count, which would wrap below zero, or the free list, which could then hand one
  // page to two sequences.
  auto twice = t.release_page(p);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, KvError::Kind::PageAlreadyFree);
  EXPECT_EQ(t.free_page_count(Residency::gpu(0)), 2u) << "not on the free list a second time";
  EXPECT_EQ(t.page(p)->ref_count, 0u);
  // Two releases were accepted and one refused, yet the counter stands at one: dropping from two
  // holders to one is not counted.
  EXPECT_EQ(stats->releases.load(), 1u);
  EXPECT_TRUE(t.release_page(77).has_value()) << "unknown ids are ignored";
}

std::vector<std::pair<std::span<const float>, std::span<const float>>> one_layer(const std::vector<float>& k,
                                                                                 const std::vector<float>& v) {
  // The spans only view the caller's vectors, so both vectors must outlive the use of the result.
  return {{std::span<const float>(k), std::span<const float>(v)}};
}

TEST(PagePool, CopyOnWriteGivesTheWriterAFreshPage) {
  // The pool is leased to the ledger's limit: a copy into one of its free
  // pages needs no memory beyond it.
  const std::vector<KvLayerConfig> layers{{1, 2}};
  StorageTypes types = uniform_storage_types(1, F::F32);
  auto ledger = make_ledger(PageTable::planned_pool_bytes(2, 4, layers, &types));
  auto t = PageTable::build(2, F::F32, layers, 4, ledger, testing::kDevice, 1);
  ASSERT_TRUE(t.has_value());
  uint64_t s = t->new_sequence();
  std::vector<float> k0{1, 2}, v0{3, 4}, k1{5, 6}, v1{7, 8};
  ASSERT_TRUE(t->write_layer_kv(s, one_layer(k0, v0)).has_value());
  uint32_t shared = (*t->page_list(s))[0];
  ASSERT_TRUE(t->retain_page(shared));  // a prefix-cache entry holds it too
  uint64_t lease_before = t->pool_lease()->bytes();

  // A page holds two tokens, so this second token belongs in the page that is now shared. The
  // write has to copy that page first and swap the copy into the sequence, which moves one
  // reference from the old page to the new one.
  ASSERT_TRUE(t->write_layer_kv(s, one_layer(k1, v1)).has_value());
  uint32_t fresh = (*t->page_list(s))[0];
  EXPECT_NE(fresh, shared);
  EXPECT_EQ(t->page(shared)->ref_count, 1u);
  EXPECT_EQ(t->page(fresh)->ref_count, 1u);
  EXPECT_EQ(t->page(fresh)->filled, 2u);
  // The cached page keeps the old content only; the sequence sees both tokens.
  EXPECT_EQ(*t->read_element(shared, 2, 2, 0, 0, 0, 1), 2.0f);
  EXPECT_EQ(*t->read_element(shared, 2, 2, 0, 0, 1, 0), 0.0f);
  auto m = t->materialize_all(s);
  EXPECT_EQ(m->layers[0].first, (std::vector<float>{1, 2, 5, 6}));
  EXPECT_EQ(m->layers[0].second, (std::vector<float>{3, 4, 7, 8}));
  EXPECT_EQ(t->pool_lease()->bytes(), lease_before) << "a reused free page needs no growth";
  EXPECT_EQ(ledger->used_bytes(testing::kDevice), lease_before);
}

TEST(PagePool, CopyOnWriteRefusedForLackOfMemoryChangesNothing) {
  const std::vector<KvLayerConfig> layers{{1, 2}};
  StorageTypes st = uniform_storage_types(1, F::F32);
  auto ledger = make_ledger(PageTable::planned_pool_bytes(1, 1, layers, &st));
  auto t = PageTable::build(1, F::F32, layers, 1, ledger, testing::kDevice, 1);
  uint64_t s = t->new_sequence();
  // Advancing adds a token without writing data, which is enough here to give the sequence a page.
  ASSERT_TRUE(t->advance(s, 1).has_value());
  uint32_t p = (*t->page_list(s))[0];
  ASSERT_TRUE(t->retain_page(p));
  const uint64_t clock = t->clock();
  // The page has two holders, so making it writable needs a copy, but the pool's only page is
  // taken and the ledger is full. The refusal must leave the sequence on its old page with both
  // references intact.
  auto r = t->ensure_writable_page(s, 0);
  EXPECT_EQ(r.error().kind, KvError::Kind::MigrationPressure);
  EXPECT_EQ(t->clock(), clock);
  EXPECT_EQ((*t->page_list(s))[0], p);
  EXPECT_EQ(t->page(p)->ref_count, 2u);

  EXPECT_EQ(t->ensure_writable_page(s, 3).error(), KvError::invalid_position(3, 1));
  EXPECT_EQ(t->ensure_writable_page(99, 0).error(), KvError::sequence_not_found(99));
}

// ---- sequences ----

// Resident OS pages of a store's f32 array, as the kernel reports them.
size_t resident_os_pages(const PageStore& store) {
  const auto data = store.host_slices()->data;
  const size_t os_page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // The kernel fills in one byte for each OS page, so the byte size is rounded up to cover a last
  // page that is only partly used.
  std::vector<unsigned char> in_core((data.size_bytes() + os_page - 1) / os_page);
  // mincore accepts only an address on an OS page boundary, so this works for arrays that have
  // their own mapping. On failure the function returns SIZE_MAX, which cannot be mistaken for an
  // array with nothing resident.
  if (::mincore(const_cast<float*>(data.data()), data.size_bytes(), in_core.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  // Only the lowest bit of each byte says whether the page is resident, so the other bits are
  // masked off before counting.
  for (unsigned char c : in_core) n += c & 1;
  return n;
}

TEST(PagePool, PagesTakeMemoryOnlyOnceWrittenAndFreePagesGiveItBack) {
  // 16 heads of 64 over 16 tokens: 64 KiB a tensor, large enough to be mapped.
  const std::vector<KvLayerConfig> layers{{16, 64}};
  auto t = PageTable::build(16, F::F32, layers, 64, make_ledger(UINT64_MAX), testing::kDevice, 1);
  ASSERT_TRUE(t.has_value());
  const uint64_t page_bytes = PageTable::planned_pool_bytes(16, 1, layers, &*t->storage_types());
  EXPECT_EQ(t->resident_bytes(), 0u);
  for (uint32_t id : t->page_ids()) ASSERT_EQ(resident_os_pages(*t->page(id)->store), 0u) << id;

  uint64_t s = t->new_sequence();
  std::vector<float> k(16 * 64, 1.5f), v(16 * 64, -2.0f);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(t->write_layer_kv(s, one_layer(k, v)).has_value());
  const auto pages = *t->page_list(s);
  ASSERT_EQ(pages.size(), 2u);
  // The 20 tokens fill one page of 16 and put four in a second. The table counts a page with its
  // full size once it is written, even if only partly filled, while resident_os_pages asks the
  // kernel.
  EXPECT_EQ(t->resident_bytes(), 2 * page_bytes);
  EXPECT_GT(resident_os_pages(*t->page(pages[0])->store), 0u);
  EXPECT_EQ(*t->read_element(pages[1], 16, 64, 1, 3, 3, 5), -2.0f);

  // Released pages read as zeros; their memory stays until it is asked for.
  t->drop_sequence(s);
  EXPECT_EQ(t->resident_bytes(), 2 * page_bytes);
  // The argument is how many bytes are wanted back. Asking for one page's worth frees one of the
  // two free pages, and the next call, with no limit, frees the other.
  EXPECT_EQ(t->release_free_memory(page_bytes), page_bytes);
  EXPECT_EQ(t->release_free_memory(UINT64_MAX), page_bytes);
  EXPECT_EQ(t->resident_bytes(), 0u);
  for (uint32_t id : pages) {
    EXPECT_EQ(resident_os_pages(*t->page(id)->store), 0u);
    // This is the last key element of a page. In the first page it held 1.5 before the release, so
    // reading zero shows that old content does not survive for the next owner.
    EXPECT_EQ(*t->read_element(id, 16, 64, 0, 15, 15, 63), 0.0f);
  }
  // A page in use is never given back.
  uint64_t again = t->new_sequence();
  ASSERT_TRUE(t->write_layer_kv(again, one_layer(k, v)).has_value());
  EXPECT_EQ(t->release_free_memory(UINT64_MAX), 0u);
  EXPECT_EQ(t->resident_bytes(), page_bytes);
}

TEST(PagePool, PrefaultBacksTheFreePagesTakenNextAndKeepsThemZero) {
  const std::vector<KvLayerConfig> layers{{16, 64}};
  auto t = PageTable::build(16, F::F32, layers, 8, make_ledger(UINT64_MAX), testing::kDevice, 1);
  ASSERT_TRUE(t.has_value());
  const uint64_t page_bytes = PageTable::planned_pool_bytes(16, 1, layers, &*t->storage_types());
  const size_t os_pages = page_bytes / static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto gpu = Residency::gpu(0);

  // The two pages at the end of the free list, and only they, are backed.
  EXPECT_EQ(t->prefault_free_pages(gpu, 2, UINT64_MAX), 2 * page_bytes);
  // Prefaulting starts with the pages that allocation will take next, ids 7 and 6. Backing others
  // would spend memory without sparing the next writes the cost of first use.
  EXPECT_EQ(t->resident_bytes(), 2 * page_bytes);
  for (uint32_t id : t->page_ids())
    EXPECT_EQ(resident_os_pages(*t->page(id)->store), id >= 6 ? os_pages : 0u) << id;
  // The result counts newly backed bytes, so a repeat over the same pages yields zero.
  EXPECT_EQ(t->prefault_free_pages(gpu, 2, UINT64_MAX), 0u);
  // No more than the byte limit.
  EXPECT_EQ(t->prefault_free_pages(gpu, 8, page_bytes - 1), 0u);
  // Pages are backed whole or not at all. The limit is one byte short of two pages, so only one
  // more is backed, and pages 7 and 6, already backed, do not count against it.
  EXPECT_EQ(t->prefault_free_pages(gpu, 8, 2 * page_bytes - 1), page_bytes);
  EXPECT_EQ(t->resident_bytes(), 3 * page_bytes);

  // A sequence gets the backed pages, zero where it has not written.
  uint64_t s = t->new_sequence();
  std::vector<float> k(16 * 64, 1.5f), v(16 * 64, -2.0f);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(t->write_layer_kv(s, one_layer(k, v)).has_value());
  EXPECT_EQ(*t->page_list(s), (std::vector<uint32_t>{7, 6}));
  EXPECT_EQ(*t->read_element(6, 16, 64, 1, 3, 3, 5), -2.0f);
  // Page 6 holds tokens 16 to 19 in rows 0 to 3, so row 4 was never written. It must read as zero
  // although its memory was already there before the sequence got the page.
  EXPECT_EQ(*t->read_element(6, 16, 64, 0, 15, 4, 63), 0.0f);
  EXPECT_EQ(t->resident_bytes(), 3 * page_bytes);

  // Memory given back stays given back.
  t->drop_sequence(s);
  // Three pages come back although the sequence used two: the third was prefaulted and never
  // handed out.
  EXPECT_EQ(t->release_free_memory(UINT64_MAX), 3 * page_bytes);
  EXPECT_EQ(t->prefault_free_pages(gpu, 3, UINT64_MAX), 0u);
  EXPECT_EQ(t->resident_bytes(), 0u);
  // A bookkeeping-only table has nothing to back.
  PageTable u = PageTable::new_ungoverned(16, 4);
  EXPECT_EQ(u.prefault_free_pages(gpu, 4, UINT64_MAX), 0u);
}

TEST(Sequences, AdvanceAndRewind) {
  PageTable t = PageTable::new_ungoverned(16, 8);
  uint64_t s = t.new_sequence();
  ASSERT_TRUE(t.advance(s, 0).has_value());
  EXPECT_TRUE(t.page_list(s)->empty());
  struct Step {
    bool advance;
    uint64_t n;
    uint64_t pages, length, last_filled;
  };
  // For an advance, n is the number of tokens to add; for a rewind it is the new length. After 40
  // tokens the third page holds 40 - 32 = 8. Rewinding to 32 ends on a page boundary, so the third
  // page is released and not kept empty.
  const Step steps[] = {
      {true, 40, 3, 40, 8},
      {false, 20, 2, 20, 4},
      {true, 13, 3, 33, 1},
      {false, 32, 2, 32, 16},
      {false, 0, 0, 0, 0},
  };
  for (const Step& st : steps) {
    ASSERT_TRUE((st.advance ? t.advance(s, st.n) : t.rewind(s, st.n)).has_value());
    ASSERT_EQ(t.page_list(s)->size(), st.pages);
    EXPECT_EQ(*t.length(s), st.length);
    // A rewind to zero leaves no pages, and taking the last element of an empty list is undefined.
    if (st.pages > 0) {
      EXPECT_EQ(t.page(t.page_list(s)->back())->filled, st.last_filled);
    }
  }
  EXPECT_EQ(t.free_page_count(Residency::gpu(0)), 8u);
  EXPECT_EQ(t.rewind(s, 1).error(), KvError::invalid_position(1, 0));
  EXPECT_EQ(t.advance(99, 1).error(), KvError::sequence_not_found(99));
}

TEST(Sequences, WritesAppendOverwriteOrRefuse) {
  auto ledger = make_ledger(UINT64_MAX);
  auto t = PageTable::build(2, F::F32, {{2, 1}}, 4, ledger, testing::kDevice, 1);
  uint64_t s = t->new_sequence();
  std::vector<float> k{1, 2}, v{3, 4}, k2{9, 8}, v2{7, 6}, short_k{1};
  EXPECT_EQ(*t->write_layer_kv(s, one_layer(k, v)), 0u);
  EXPECT_EQ(*t->write_layer_kv(s, one_layer(k, v)), 1u);
  ASSERT_TRUE(t->write_layer_kv_at(s, 0, one_layer(k2, v2)).has_value());
  EXPECT_EQ(*t->length(s), 2u);
  auto m = t->materialize_all(s);
  // heads x tokens x head_dim
  EXPECT_EQ(m->layers[0].first, (std::vector<float>{9, 1, 8, 2}));
  EXPECT_EQ(m->layers[0].second, (std::vector<float>{7, 3, 6, 4}));
  // Position 2 would append, since it equals the length. Position 3 would leave a gap that was
  // never written, so it is refused.
  EXPECT_EQ(t->write_layer_kv_at(s, 3, one_layer(k, v)).error(), KvError::invalid_position(3, 2));
  EXPECT_EQ(t->write_layer_kv_at(s, 0, one_layer(short_k, v)).error().message(),
            "Invalid KV tensor shape: layer key/value length must be num_kv_heads * head_dim");
  std::vector<std::pair<std::span<const float>, std::span<const float>>> two(2, one_layer(k, v)[0]);
  EXPECT_EQ(t->write_layer_kv_at(s, 0, two).error().message(), "Invalid KV tensor shape: wrong number of layers");
  // None of the three refused writes may change the length, so shape and position are checked
  // before a token is added.
  EXPECT_EQ(*t->length(s), 2u);
}

TEST(Sequences, SlidingWindowWithAndWithoutSinks) {
  struct Case {
    uint64_t length, window, sinks;
    uint64_t dropped, retained, sink_len;
    std::vector<std::pair<uint64_t, int64_t>> slots;  // position -> slot, -1 evicted
  };
  // Only whole pages are dropped. In the second case the window would start at 100 - 32 = 68,
  // which rounds down to 64, and 4 sink tokens round up to a full page of 16. Pages 1 to 3 go, and
  // a later position sits at position - 64 + 16, so 99 maps to slot 51.
  const Case cases[] = {
      {80, 32, 0, 3, 48, 0, {{40, -1}, {48, 0}, {79, 31}}},
      {100, 32, 4, 3, 64, 16, {{2, 2}, {15, 15}, {16, -1}, {63, -1}, {64, 16}, {99, 51}}},
      {30, 32, 0, 0, 0, 0, {{0, 0}, {29, 29}}},
      {40, 32, 16, 0, 0, 0, {{0, 0}}},  // sink pages cover the excess
  };
  for (const Case& c : cases) {
    PageTable t = PageTable::new_ungoverned(16, 16);
    uint64_t s = t.new_sequence();
    ASSERT_TRUE(t.advance(s, c.length).has_value());
    uint64_t pages_before = t.page_list(s)->size();
    auto k = t.apply_sliding_window(s, c.window, c.sinks);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(*k, c.dropped) << "length " << c.length;
    EXPECT_EQ(t.page_list(s)->size(), pages_before - c.dropped);
    EXPECT_EQ(*t.retained_start(s), c.retained);
    EXPECT_EQ(*t.sink_len(s), c.sink_len);
    EXPECT_EQ(t.free_page_count(Residency::gpu(0)), 16 - t.page_list(s)->size());
    for (auto [pos, slot] : c.slots) {
      auto r = t.physical_slot(s, pos);
      if (slot < 0) {
        EXPECT_EQ(r.error().kind, KvError::Kind::PositionEvicted) << pos;
        // A rewind to an evicted position is refused as well, because the tokens just before it
        // are gone and the shorter sequence could not be read in full.
        EXPECT_EQ(t.check_rewind(s, pos).error(), KvError::position_evicted(pos, c.retained));
      } else {
        EXPECT_EQ(*r, static_cast<uint64_t>(slot)) << pos;
      }
    }
  }
  PageTable t = PageTable::new_ungoverned(16, 4);
  EXPECT_EQ(t.apply_sliding_window(t.new_sequence(), 0, 0).error().message(),
            "Sliding-window size must be greater than zero");
}

TEST(Sequences, WindowedContentAndRewindBelowTheSink) {
  auto ledger = make_ledger(UINT64_MAX);
  auto t = PageTable::build(2, F::F32, {{1, 1}}, 8, ledger, testing::kDevice, 1);
  uint64_t s = t->new_sequence();
  for (int p = 0; p < 10; ++p) {
    std::vector<float> k{float(p)}, v{float(-p)};
    ASSERT_TRUE(t->write_layer_kv(s, one_layer(k, v)).has_value());
  }
  // window 4 with 1 sink token: sink page [0,1], window from 6.
  EXPECT_EQ(*t->apply_sliding_window(s, 4, 1), 2u);
  EXPECT_EQ(*t->retained_start(s), 6u);
  auto m = t->materialize_all(s);
  EXPECT_EQ(m->layers[0].first, (std::vector<float>{0, 1, 6, 7, 8, 9}));
  EXPECT_EQ(m->tokens, 6u);
  // The sink is the first two tokens, so a length of 1 ends inside it and gets its own error.
  // Length 4 falls in the dropped stretch from 2 to 5, and 11 is past the end.
  EXPECT_EQ(t->materialize(s, 1).error(), KvError::rewind_below_sink(1, 2));
  EXPECT_EQ(t->materialize(s, 4).error(), KvError::position_evicted(4, 6));
  EXPECT_EQ(t->materialize(s, 11).error(), KvError::invalid_position(11, 10));
  // Rewinding inside the sink resets the window bookkeeping.
  ASSERT_TRUE(t->rewind(s, 1).has_value());
  EXPECT_EQ(*t->sink_len(s), 0u);
  EXPECT_EQ(*t->retained_start(s), 0u);
  EXPECT_EQ(t->materialize_all(s)->layers[0].first, (std::vector<float>{0}));
}


// Block writes of rows from strided tensors leave the pages as writing the
// positions one by one does, in every storage type, and stop at the first
// position that cannot be written with the earlier ones kept.
TEST(Sequences, BlockWritesMatchPositionByPositionWrites) {
  constexpr uint64_t kHeads = 3, kDim = 4, kRows = 11;
  // Three layouts of one [heads, rows, dim] tensor: head-major, row-major
  // with the heads folded in, and dims strided.
  struct Layout {
    uint64_t head_stride, row_stride, dim_stride;
  };
  // Each row of strides maps the 3 * 11 * 4 = 132 elements onto the indices 0 to 131 without gaps.
  // In all three the last element, head 2, row 10, dim 3, lands on 131; the second layout gives 2
  // * 4 + 10 * 12 + 3.
  const Layout layouts[] = {{kRows * kDim, kDim, 1}, {kDim, kHeads * kDim, 1}, {kDim * kRows, 1, kRows}};
  // Both tables draw their input from this one function, so a difference between the results can
  // only come from the way it was written.
  auto value = [](size_t k, uint64_t h, uint64_t r, uint64_t d) {
    return std::sin(float(1 + k * 131 + h * 17 + r * 5 + d)) * 3.0f;
  };
  for (F storage : {F::F32, F::Int8, F::Fp8E4m3fn}) {
    auto ledger = make_ledger(UINT64_MAX);
    auto blocks = PageTable::build(4, storage, {{kHeads, kDim}, {kHeads, kDim}}, 8, ledger, testing::kDevice, 1);
    auto rows = PageTable::build(4, storage, {{kHeads, kDim}, {kHeads, kDim}}, 8, ledger, testing::kDevice, 2);
    ASSERT_TRUE(blocks && rows);
    std::vector<std::vector<float>> data(4, std::vector<float>(kHeads * kRows * kDim));
    std::vector<KvRowSource> sources;
    for (size_t k = 0; k < 4; ++k) {
      // The sources are the key and value of two layers, in that order. They take the layouts in
      // turn, so one call mixes strides and cannot assume a common layout.
      const Layout& l = layouts[k % 3];
      for (uint64_t h = 0; h < kHeads; ++h)
        for (uint64_t r = 0; r < kRows; ++r)
          for (uint64_t d = 0; d < kDim; ++d) data[k][h * l.head_stride + r * l.row_stride + d * l.dim_stride] = value(k, h, r, d);
      sources.push_back(KvRowSource{data[k].data(), kHeads, kDim, l.head_stride, l.row_stride, l.dim_stride});
    }
    auto row_of = [&](size_t k, uint64_t r) {
      std::vector<float> out;
      for (uint64_t h = 0; h < kHeads; ++h)
        for (uint64_t d = 0; d < kDim; ++d) out.push_back(value(k, h, r, d));
      return out;
    };
    const uint64_t sb = blocks->new_sequence(), sr = rows->new_sequence();
    // Two positions already there; the block overwrites one and appends nine
    // across three pages.
    for (uint64_t p = 0; p < 2; ++p) {
      std::vector<float> k(kHeads * kDim, -1.0f), v(kHeads * kDim, 2.0f);
      std::vector<std::pair<std::span<const float>, std::span<const float>>> two(2, {k, v});
      ASSERT_TRUE(blocks->write_layer_kv_at(sb, p, two).has_value());
      ASSERT_TRUE(rows->write_layer_kv_at(sr, p, two).has_value());
    }
    for (uint64_t r = 0; r < 10; ++r) {
      std::vector<std::vector<float>> kv;
      for (size_t k = 0; k < 4; ++k) kv.push_back(row_of(k, r));
      std::vector<std::pair<std::span<const float>, std::span<const float>>> layers{{kv[0], kv[1]}, {kv[2], kv[3]}};
      // Source row r goes to position 1 + r, the same shift the block write uses with its start of
      // 1. Only rows 0 to 9 of the 11 are used.
      ASSERT_TRUE(rows->write_layer_kv_at(sr, 1 + r, layers).has_value());
    }
    // Starts at a value that no outcome here produces, so a call that failed to set it would be
    // noticed.
    uint64_t written = 99;
    ASSERT_TRUE(blocks->write_kv_rows(sb, 1, 10, sources, &written).has_value());
    EXPECT_EQ(written, 10u);
    EXPECT_EQ(*blocks->length(sb), 11u);
    auto a = blocks->materialize_all(sb), b = rows->materialize_all(sr);
    ASSERT_TRUE(a && b);
    // The match is exact even for int8 and fp8, so the block path must compute the same scale and
    // codes for each row as the single-position path.
    EXPECT_EQ(a->layers, b->layers) << "storage " << static_cast<int>(storage);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(blocks->page(blocks->page_list(sb)->at(i))->filled, rows->page(rows->page_list(sr)->at(i))->filled);

    // Refusals: past the end, and into the evicted middle of a window.
    EXPECT_EQ(blocks->write_kv_rows(sb, 12, 2, sources, &written).error(), KvError::invalid_position(12, 11));
    EXPECT_EQ(written, 0u);
    // With 11 tokens, a window of 2 starts at 9, which rounds down to 8. The sink keeps positions
    // 0 to 3, so the one page holding 4 to 7 is dropped.
    ASSERT_EQ(*blocks->apply_sliding_window(sb, 2, 1), 1u);
    const uint64_t retained = *blocks->retained_start(sb);
    // The block covers positions 2 to 6. The first two lie in the sink and are written, then
    // position 4 is evicted and stops the call, so the caller learns from the count of 2 where it
    // ended.
    EXPECT_EQ(blocks->write_kv_rows(sb, 2, 5, sources, &written).error(), KvError::position_evicted(4, retained));
    EXPECT_EQ(written, 2u);
    std::vector<KvRowSource> narrow = sources;
    // Only the last of the four sources is wrong, so each source has to be checked and not just
    // the first. This call also leaves out the counter, which is optional.
    narrow[3].head_dim = 2;
    EXPECT_EQ(blocks->write_kv_rows(sb, 0, 1, narrow).error().message(),
              "Invalid KV tensor shape: layer key/value length must be num_kv_heads * head_dim");
  }
}

}  // namespace
}  // namespace corvane::kv
