/*
 * Turns image and box dimensions into a resize plan, and derives from that plan how far a decoder
 * may shrink the picture while loading. The ratios are computed in double and brought back to
 * whole pixels, by rounding for fill and by truncation for fit. ShrinkOnLoad runs PlanResize for
 * both orientations, so its factor follows the same sizes as the later resize.
 */
#include "backend/img/internal/geometry.h"

#include <algorithm>
#include <cmath>

namespace dirvane::img::internal {
namespace {

std::int64_t AtLeastOne(double v) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(v));
}

// How much smaller than `image` the resampled picture of `plan` is, in its smaller ratio.
double Reduction(Size image, const Plan& plan) {
  if (plan.unchanged) return 1;
  return std::min(static_cast<double>(image.width) / static_cast<double>(plan.scaled.width),
                  static_cast<double>(image.height) / static_cast<double>(plan.scaled.height));
}

}  // namespace

Plan PlanResize(Size image, Size box, ResizeMode mode) {
  Plan plan;
  const double w = static_cast<double>(image.width), h = static_cast<double>(image.height);
  const double bw = static_cast<double>(box.width), bh = static_cast<double>(box.height);
  if (mode == ResizeMode::kFill) {
    if (image == box) {
      plan.unchanged = true;
      plan.scaled = plan.result = image;
      return plan;
    }
    // The image is narrower than the box, so width decides: 3000x4000 into 256x256 gives a height
    // of 341.33, rounded to 341, and a top offset of 42. The max with the box side keeps the
    // offsets from going negative.
    if (w / h < bw / bh) {
      plan.scaled = {box.width, std::max(box.height, AtLeastOne(std::round(bw * h / w)))};
    } else {
      plan.scaled = {std::max(box.width, AtLeastOne(std::round(bh * w / h))), box.height};
    }
    plan.result = box;
    plan.left = (plan.scaled.width - box.width) / 2;
    plan.top = (plan.scaled.height - box.height) / 2;
    return plan;
  }
  if (image.width <= box.width && image.height <= box.height) {
    plan.unchanged = true;
    plan.scaled = plan.result = image;
    return plan;
  }
  const double ratio = w / h;
  if (bw / bh < ratio) {
    plan.scaled = {box.width, AtLeastOne(bw / ratio)};
  } else {
    plan.scaled = {AtLeastOne(bh * ratio), box.height};
  }
  plan.result = plan.scaled;
  return plan;
}

int ShrinkOnLoad(Size image, Size box, ResizeMode mode, int margin) {
  const double upright = Reduction(image, PlanResize(image, box, mode));
  // Turned by a quarter: the upright picture is the transposed one, resampled in stored space.
  const Size turned{image.height, image.width};
  const double quarter = Reduction(turned, PlanResize(turned, box, mode));
  // The smaller reduction wins, since the chosen factor must suit whichever orientation turns up.
  const double reduction = std::min(upright, quarter);
  for (int shrink : {8, 4, 2}) {
    if (reduction >= static_cast<double>(shrink * margin)) return shrink;
  }
  return 1;
}

}  // namespace dirvane::img::internal
