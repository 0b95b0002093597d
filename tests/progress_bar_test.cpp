/*
 * Checks the exact text a ProgressBar writes into a string stream, in two modes picked by its last
 * argument. With 0 columns it writes whole lines, a start line and then progress at quarter marks,
 * free of carriage returns and escapes. With a column count it redraws one line in place. A bar is
 * built with a total in bytes, fed by advance, and ended by finish or, in the failure case, by its
 * destructor alone.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "progress_bar.h"

namespace vorlax {
namespace {

const char* const LABEL = "Serial Image Update In Progress";

TEST(ProgressBar, PlainOutputIsAFewWholeLines) {
    std::ostringstream out;
    {
        // The inner scope destroys the bar before the text is read, so anything the destructor
        // writes is checked too.
        ProgressBar bar(LABEL, 10240, out, 0);
        // 4096 passes 25%, 8192 passes 50% and 75% at once but gives a single line, and 10240
        // gives the last.
        for (std::uint64_t step : {4096, 4096, 2048})
            bar.advance(step);
        bar.finish();
    }
    const std::string text = out.str();
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    // The start line, then one line per quarter reached: 40%, 80%, 100%.
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], "Serial Image Update In Progress: 10240 bytes");
    EXPECT_EQ(lines[1].rfind("Serial Image Update In Progress:  40% 4096/10240 bytes", 0), 0u) << lines[1];
    EXPECT_EQ(lines[3].rfind("Serial Image Update In Progress: 100% 10240/10240 bytes", 0), 0u) << lines[3];
    EXPECT_EQ(text.back(), '\n');
}

TEST(ProgressBar, EmptyImageShowsOnlyTheStartLine) {
    std::ostringstream out;
    ProgressBar bar(LABEL, 0, out, 0);
    bar.finish();
    EXPECT_EQ(out.str(), "Serial Image Update In Progress: 0 bytes\n");
}

TEST(ProgressBar, TerminalRedrawsOneLineThatNeverWraps) {
    for (unsigned columns : {80u, 60u, 40u, 200u}) {
        std::ostringstream out;
        {
            ProgressBar bar(LABEL, 65536, out, columns);
            for (int i = 0; i < 16; ++i)
                bar.advance(4096);
            bar.finish();
        }
        const std::string text = out.str();
        EXPECT_EQ(text.find('\n'), std::string::npos) << "finish leaves the line to the caller";
        std::size_t at = 0;
        std::string last;
        // A redraw runs from \r to the erase sequence \x1b[K, and last ends up holding the final
        // one.
        while ((at = text.find('\r', at)) != std::string::npos) {
            const std::size_t end = text.find("\x1b[K", at);
            ASSERT_NE(end, std::string::npos);
            last = text.substr(at + 1, end - at - 1);
            // Strictly less, because text that fills the last column can already wrap.
            EXPECT_LT(last.size(), columns) << last;
            at = end;
        }
        // Narrow terminals drop the detail first, never the percentage.
        EXPECT_NE(last.find(columns >= 80 ? "100% 65536/65536 bytes" : "100%"), std::string::npos) << last;
    }
}

TEST(ProgressBar, NotesAndFailuresLeaveCleanLines) {
    std::ostringstream out;
    {
        ProgressBar bar(LABEL, 8192, out, 80);
        bar.note("JumpToMasterBoot Not or Wrong Response.");
        bar.advance(4096);
        // Destroyed without finish, as on a failed update.
    }
    const std::string text = out.str();
    EXPECT_NE(text.find("\r\x1b[KJumpToMasterBoot Not or Wrong Response.\n"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n') << "the error message starts on its own line";
}

}  // namespace
}  // namespace vorlax
