#pragma once
// Mono resampling to the transcriber's 16 kHz: window means when going down, linear
// interpolation when going up. One pass for prefix sums, one for the output.
#include <cstdint>
#include <span>
#include <vector>

namespace kf::notes {

inline constexpr std::uint32_t kTargetRate = 16'000;

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace kf::notes
