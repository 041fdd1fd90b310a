#include "notes/resample.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kf::notes {

namespace {
// floor() of a non-negative double as a count, saturating instead of overflowing.
std::uint64_t floor_count(double v) {
    if (!(v > 0)) return 0;                          // negative, zero and NaN
    constexpr double kMax = 18446744073709551616.0;  // 2^64
    if (v >= kMax) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::floor(v));
}
}  // namespace

std::vector<float> resample_to_16k(std::span<const float> x, std::uint32_t rate) {
    const std::size_t n = x.size();
    if (n == 0 || rate == 0) return {};
    if (rate == kTargetRate) return std::vector<float>(x.begin(), x.end());

    const double c = static_cast<double>(rate) / static_cast<double>(kTargetRate);
    std::uint64_t m = floor_count(static_cast<double>(n) / c);
    // The output can never be longer than n / (1 / 16000) anyway; keep reservation sane.
    m = std::min<std::uint64_t>(m, static_cast<std::uint64_t>(n) * kTargetRate);

    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(m));

    if (c >= 1.0) {
        // The prefix sums S[i] are built as the windows advance instead of in an array of
        // their own: the same additions in the same order, so the same values, without a
        // fresh array of twice the piece's size (and its page faults) at every cut. Windows
        // only move forward (each starts where the last one ended), so S[s] is always ahead.
        double sum = 0.0;  // S[at]
        std::size_t at = 0;
        auto prefix = [&](std::uint64_t i) {
            for (; at < i; ++at) sum += static_cast<double>(x[at]);
            return sum;
        };
        for (std::uint64_t j = 0; j < m; ++j) {
            std::uint64_t s = floor_count(static_cast<double>(j) * c);
            std::uint64_t e = std::min<std::uint64_t>(floor_count(static_cast<double>(j + 1) * c), n);
            if (e < s + 1) e = s + 1;
            // s < n holds because j < floor(n / c); guard anyway against rounding at the edge.
            if (e > n) {
                e = n;
                if (s >= e) s = e - 1;
            }
            const double start = prefix(s);
            double mean = (prefix(e) - start) / static_cast<double>(e - s);
            out.push_back(static_cast<float>(mean));
        }
    } else {
        for (std::uint64_t j = 0; j < m; ++j) {
            double pos = static_cast<double>(j) * c;
            std::uint64_t k = floor_count(pos);
            std::size_t i0 = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
            std::size_t i1 = static_cast<std::size_t>(std::min<std::uint64_t>(k + 1, n - 1));
            auto f = static_cast<float>(pos - static_cast<double>(k));
            out.push_back((x[i1] - x[i0]) * f + x[i0]);
        }
    }
    return out;
}

}  // namespace kf::notes
