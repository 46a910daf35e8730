/*
 * Checks that dflash_argmax returns the first index when the largest value ties.
 */
#include "corvane/engine/dflash/dflash.h"

#include <gtest/gtest.h>

namespace corvane::engine::dflash {
namespace {

TEST(DFlashRows, ArgmaxAndSampler) {
  const float row[] = {1, 3, 3, -1};
  EXPECT_EQ(dflash_argmax(row, 4), 1u);
}

}  // namespace
}  // namespace corvane::engine::dflash
