#pragma once

namespace vorlax {

// A number rounded to the nearest whole one, halves away from zero, as
// std::llround does; by hand, as llround is the one call that would make
// every run load libm. The fraction x - trunc(x) is exact in a double.
inline long long round_half_away(double x) {
    const auto whole = static_cast<long long>(x);
    const double fraction = x - static_cast<double>(whole);
    if (fraction >= 0.5) return whole + 1;
    if (fraction <= -0.5) return whole - 1;
    return whole;
}

}  // namespace vorlax
