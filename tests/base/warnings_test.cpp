/*
 * Checks that a strict Warnings object throws StrictStop where a plain one carries on, with both
 * writing to one stream.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/error.h"
#include "base/warnings.h"

namespace vorlax {
namespace {

TEST(WarningsStrict, PrintsTheLineThenEndsTheRunAsAUsageError) {
    std::ostringstream out;
    Warnings strict(out, true);
    try {
        strict.warn("a text");
        ADD_FAILURE() << "no error";
    } catch (const StrictStop& e) {
        EXPECT_EQ(std::string(e.what()), "warning treated as an error (--strict)");
    }
    EXPECT_EQ(out.str(), "warning: a text\n");
    // shown() prints nothing itself: its reason travels only in the exception text, and the final
    // comparison finds no line for it from either object.
    try {
        strict.shown("the banner's reason");
        ADD_FAILURE() << "no error";
    } catch (const StrictStop& e) {
        EXPECT_EQ(std::string(e.what()), "the banner's reason: warning treated as an error (--strict)");
    }
    Warnings plain(out);
    plain.shown("nothing");
    plain.warn("more");
    EXPECT_EQ(out.str(), "warning: a text\nwarning: more\n");
}

}  // namespace
}  // namespace vorlax
