#pragma once
// Depth estimation: an 8-bit map of the photo's size, the smallest model output at 0 and the largest at 255.
#include <expected>
#include <string>

#include "imaging/imaging.hpp"
#include "models/session.hpp"

namespace brisquel::models::depth {

inline constexpr const char* kModelId = "depth-anything-v2-small";
inline constexpr uint32_t kInputSize = 518;

struct DepthEstimator {
  session::ModelSession session;
};

std::expected<imaging::GrayImage, std::string> estimate_depth(DepthEstimator& estimator, const imaging::Photo& photo);

}  // namespace brisquel::models::depth
