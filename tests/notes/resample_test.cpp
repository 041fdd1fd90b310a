/*
 * Pins resample_to_16k at several input rates. Empty input or a zero rate yields nothing, and 16
 * kHz is returned unchanged. Higher rates average the inputs in each output's window. 8 kHz
 * interpolates between neighbours and repeats the final sample.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "notes/resample.h"

namespace kf::notes {
namespace {

// A sine at amplitude 0.5 whose step sets how fast it changes. A larger step makes window means
// differ clearly from single samples.
std::vector<float> ramp(std::size_t n, float step = 0.001f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * step) * 0.5f;
    return v;
}

TEST(Resample, EmptyInputOrZeroRateGiveNothing) {
    EXPECT_TRUE(resample_to_16k({}, 48'000).empty());
    std::vector<float> x{0.1f, 0.2f};
    EXPECT_TRUE(resample_to_16k(x, 0).empty());
}

TEST(Resample, SixteenKilohertzIsACopy) {
    auto x = ramp(1001);
    EXPECT_EQ(resample_to_16k(x, 16'000), x);
}

TEST(Resample, FortyEightKilohertzTakesMeansOfThree) {
    auto x = ramp(1'440'000, 0.0137f);  // 30 s
    auto out = resample_to_16k(x, 48'000);
    // 1,440,000 inputs divided by 3 give 480,000 outputs. The first, second, an inner and the last
    // window are each checked against their mean.
    ASSERT_EQ(out.size(), 480'000u);
    for (std::size_t j : {std::size_t{0}, std::size_t{1}, std::size_t{12'345}, std::size_t{479'999}}) {
        double mean = (static_cast<double>(x[3 * j]) + x[3 * j + 1] + x[3 * j + 2]) / 3.0;
        EXPECT_NEAR(out[j], mean, 1e-6) << "output " << j;
    }
}

TEST(Resample, FortyFourPointOneKilohertzWindowsHoldTwoOrThreeInputs) {
    // Inputs equal to their index show each window: the mean of s..e-1 is (s+e-1)/2.
    const std::size_t n = 44'100;
    std::vector<float> x(n);
    std::iota(x.begin(), x.end(), 0.0f);
    auto out = resample_to_16k(x, 44'100);
    // 44,100/16,000 = 2.75625 inputs per output. Window 0 is inputs 0..1 (mean 0.5). Window 1 is
    // floor(2.75625)=2 to floor(5.5125)=5, so inputs 2..4 (mean 3).
    const double c = 2.75625;
    ASSERT_EQ(out.size(), static_cast<std::size_t>(std::floor(n / c)));
    ASSERT_EQ(out.size(), 16'000u);
    int twos = 0, threes = 0;
    for (std::size_t j = 0; j < out.size(); ++j) {
        auto s = static_cast<std::size_t>(std::floor(static_cast<double>(j) * c));
        auto e = std::min<std::size_t>(static_cast<std::size_t>(std::floor(static_cast<double>(j + 1) * c)), n);
        ASSERT_TRUE(e - s == 2 || e - s == 3) << j;
        (e - s == 2 ? twos : threes)++;
        ASSERT_NEAR(out[j], (s + e - 1) / 2.0, 1e-3) << j;
    }
    EXPECT_GT(twos, 0);
    EXPECT_GT(threes, 0);
    // A length that does not divide evenly rounds down.
    EXPECT_EQ(resample_to_16k(std::vector<float>(1000, 0.0f), 44'100).size(), 362u);  // floor(1000 / 2.75625)
}

TEST(Resample, EightKilohertzInterpolatesAndHoldsTheLastSample) {
    std::vector<float> x{0.0f, 1.0f, -1.0f, 0.5f};
    auto out = resample_to_16k(x, 8'000);
    // Each input yields itself and then the midpoint to the next input: (1 + −1)/2 = 0 and (−1 +
    // 0.5)/2 = −0.25. The last input has no next, so 0.5 is repeated.
    std::vector<float> want{0.0f, 0.5f, 1.0f, 0.0f, -1.0f, -0.25f, 0.5f, 0.5f};
    EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace kf::notes
