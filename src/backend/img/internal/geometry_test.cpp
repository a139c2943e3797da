/*
 * Checks the resize arithmetic with tables of literal sizes, so neither an image nor a decoder is
 * needed. The plan cases compare every field of the result, the shrink cases vary the margin and
 * the orientation, and the last test drives the pixel limit past what a plain 64-bit product could
 * hold.
 */
#include "backend/img/internal/geometry.h"

#include <gtest/gtest.h>

namespace dirvane::img::internal {
namespace {

TEST(PlanResizeTest, Sizes) {
  struct Case {
    Size image, box;
    ResizeMode mode;
    bool unchanged;
    Size scaled, result;
    std::int64_t left, top;
  };
  // In the last row the box is twice as wide as high and the image is square, so width decides:
  // the picture becomes 256x256 and half of the 128 surplus rows, 64, lies above the kept part.
  const Case cases[] = {
      // fit never enlarges
      {{200, 100}, {1080, 1080}, ResizeMode::kFit, true, {200, 100}, {200, 100}, 0, 0},
      {{1080, 500}, {1080, 1080}, ResizeMode::kFit, true, {1080, 500}, {1080, 500}, 0, 0},
      {{4000, 3000}, {1080, 1080}, ResizeMode::kFit, false, {1080, 810}, {1080, 810}, 0, 0},
      {{3000, 4000}, {1080, 1080}, ResizeMode::kFit, false, {810, 1080}, {810, 1080}, 0, 0},
      // the computed side is truncated: 1000 / (3000 / 1999) = 666.33
      {{3000, 1999}, {1000, 1000}, ResizeMode::kFit, false, {1000, 666}, {1000, 666}, 0, 0},
      // a sliver keeps at least one pixel
      {{10000, 1}, {100, 100}, ResizeMode::kFit, false, {100, 1}, {100, 1}, 0, 0},
      // fill covers the box and cuts the middle out
      {{4000, 3000}, {256, 256}, ResizeMode::kFill, false, {341, 256}, {256, 256}, 42, 0},
      {{3000, 4000}, {256, 256}, ResizeMode::kFill, false, {256, 341}, {256, 256}, 0, 42},
      {{256, 256}, {256, 256}, ResizeMode::kFill, true, {256, 256}, {256, 256}, 0, 0},
      // fill enlarges a small image
      {{100, 50}, {256, 256}, ResizeMode::kFill, false, {512, 256}, {256, 256}, 128, 0},
      {{1000, 1000}, {256, 128}, ResizeMode::kFill, false, {256, 256}, {256, 128}, 0, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.image.width << "x" << c.image.height << " into "
                                    << c.box.width << "x" << c.box.height << " " << String(c.mode));
    const Plan plan = PlanResize(c.image, c.box, c.mode);
    EXPECT_EQ(plan.unchanged, c.unchanged);
    EXPECT_EQ(plan.scaled, c.scaled);
    EXPECT_EQ(plan.result, c.result);
    EXPECT_EQ(plan.left, c.left);
    EXPECT_EQ(plan.top, c.top);
  }
}

TEST(ShrinkOnLoadTest, LeavesTheFilterItsMargin) {
  struct Case {
    Size image, box;
    ResizeMode mode;
    int margin, shrink;
  };
  // The last row upright gives 1000x250, a reduction of 4. Transposed to 1000x4000 it fits
  // unchanged, a reduction of 1, and that smaller value rules out even a factor of 2.
  const Case cases[] = {
      {{4000, 3000}, {256, 256}, ResizeMode::kFill, 1, 8},   // 11.7x: 8 fits once
      {{4000, 3000}, {256, 256}, ResizeMode::kFill, 2, 4},   // ... and 4 twice
      {{4000, 3000}, {1080, 1080}, ResizeMode::kFit, 2, 1},  // 3.7x
      {{4000, 3000}, {1080, 1080}, ResizeMode::kFit, 1, 2},
      {{200, 100}, {1080, 1080}, ResizeMode::kFit, 1, 1},
      // 4x smaller as stored, but turned upright it fits the tall box as it is
      {{4000, 1000}, {1000, 4000}, ResizeMode::kFit, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShrinkOnLoad(c.image, c.box, c.mode, c.margin), c.shrink)
        << c.image.width << "x" << c.image.height << " margin " << c.margin;
  }
}

// The limit is divided by the height instead of multiplying the sides. For 0xFFFFFFFF squared the
// quotient is 0 and the width exceeds it, whereas the product would overflow a signed 64-bit
// integer. The last case pins the boundary: exactly the limit is still allowed.
TEST(ExceedsPixelsTest, NoOverflow) {
  EXPECT_FALSE(ExceedsPixels(15000, 15000, 250'000'000));
  EXPECT_TRUE(ExceedsPixels(50000, 50000, 250'000'000));
  EXPECT_TRUE(ExceedsPixels(0xFFFFFFFFll, 0xFFFFFFFFll, 250'000'000));
  EXPECT_FALSE(ExceedsPixels(250'000'000, 1, 250'000'000));
}

}  // namespace
}  // namespace dirvane::img::internal
