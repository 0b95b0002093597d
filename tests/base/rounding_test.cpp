#include "base/rounding.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vorlax {
namespace {

// Held to the C library's llround, which the reports and the progress bar
// rounded with before: the same whole number for every value they see.
TEST(Rounding, AsLlroundDoes) {
    const double values[] = {
        0.0,
        -0.0,
        0.4,
        0.5,
        0.6,
        1.5,
        2.5,
        -0.5,
        -1.5,
        -2.4,
        -2.6,
        0.49999999999999994,  // just below a half: x + 0.5 would round it up
        4503599627370495.5,   // the last double with a half
        4503599627370497.0,   // past it every double is whole
        12.3455 * 1000,
        59.5,
        3599.4999,
    };
    for (const double x : values) {
        // mingw's llround adds a half first and gets the value just below a
        // half wrong; there it is held to the exact answer instead.
        const long long expected = x == 0.49999999999999994 ? 0 : std::llround(x);
        EXPECT_EQ(round_half_away(x), expected) << x;
    }
}

}  // namespace
}  // namespace vorlax
