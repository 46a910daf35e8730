/*
 * Checks the slot list from two sides: names and indices against the listing in the source tree,
 * and presence against the function table of the loaded library. The first test needs no library,
 * while the second stops early if the API cannot be obtained.
 */
#include "corvane/ort/capi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "corvane/ort/error.h"
#include "corvane/ort/test_util.h"

namespace corvane::ort {
namespace {

struct Row {
  std::string name;
  int since;
  std::string used;
};

std::map<uint32_t, Row> read_table() {
  std::ifstream in(testing::source_dir() / "src/corvane/ort/ort_api_v29.tsv");
  std::map<uint32_t, Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    // Column 5 is the highest one read below, so shorter lines are skipped.
    if (cols.size() < 6) continue;
    rows[static_cast<uint32_t>(std::stoul(cols[0]))] = Row{cols[1], std::stoi(cols[2]), cols[5]};
  }
  return rows;
}

// Every slot we call has the name the version-29 table lists at that index,
// and we call exactly the entries the backend is meant to use.
TEST(CApi, SlotIndicesMatchThePublishedTable) {
  auto rows = read_table();
  // Also catches a listing that could not be opened, since that leaves the map empty.
  ASSERT_EQ(rows.size(), 425u);
  std::set<uint32_t> ours;
  for (const auto& e : capi::kUsedSlots) {
    ASSERT_TRUE(rows.contains(e.slot)) << e.name;
    EXPECT_EQ(rows[e.slot].name, e.name) << "slot " << e.slot;
    EXPECT_LE(rows[e.slot].since, 29) << e.name;
    ours.insert(e.slot);
  }
  std::set<uint32_t> used;
  for (const auto& [slot, row] : rows)
    if (row.used == "yes") used.insert(slot);
  // Set equality fails both for a slot declared but not marked "yes" and for one marked but not
  // declared.
  EXPECT_EQ(ours, used);
}

TEST(CApi, EveryUsedSlotIsPresentInTheLoadedLibrary) {
  auto api = ort_api();
  ASSERT_TRUE(api) << api.error().message();
#define CORVANE_CHECK_SLOT(name, slot, ret, params) EXPECT_NE(api->name(), nullptr) << #name;
  CORVANE_ORT_SLOTS(CORVANE_CHECK_SLOT)
#undef CORVANE_CHECK_SLOT
}

}  // namespace
}  // namespace corvane::ort
