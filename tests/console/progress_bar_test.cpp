#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/progress_bar.h"

namespace vorlax {
namespace {

const char* const LABEL = "Serial Image Update In Progress";

TEST(ProgressBar, PlainOutputIsAFewWholeLines) {
    std::ostringstream out;
    {
        ProgressBar bar(LABEL, 10240, out, 0);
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

// A clock the test moves by hand.
struct FakeClock {
    ProgressBar::Clock::time_point at{};
    ProgressBar::Now now() {
        return [this] { return at; };
    }
};

// Each redraw of a terminal line: the text between "\r" and "\x1b[K".
std::vector<std::string> redraws(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at)) {
        const std::size_t end = text.find("\x1b[K", at);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    return lines;
}

TEST(ProgressBar, TerminalRedrawsOneLineThatNeverWraps) {
    // 64 KiB in 16 blocks, one every 0.1 s: 40.0 KiB/s.
    const std::pair<unsigned, std::string> cases[] = {
        {200,
         "Serial Image Update In Progress [" + std::string(30, '#') + "] 100% 65536/65536 bytes, 40.0 KiB/s"},
        // 80 columns: a shorter bar, and the rate and time left before the bytes.
        {80, "Serial Image Update In Progress [" + std::string(14, '#') + "] 100%, 40.0 KiB/s"},
        {60, "Serial Image Update In Progress 100%, 40.0 KiB/s"},  // no room for a bar
        {40, "Serial Image Update In Progress 100%"},              // never without the percentage
    };
    for (const auto& [columns, last] : cases) {
        std::ostringstream out;
        FakeClock clock;
        {
            ProgressBar bar(LABEL, 65536, out, columns, clock.now());
            for (int i = 0; i < 16; ++i) {
                clock.at += std::chrono::milliseconds(100);
                bar.advance(4096);
            }
            bar.finish();
        }
        const std::string text = out.str();
        EXPECT_EQ(text.find('\n'), std::string::npos) << "finish leaves the line to the caller";
        const std::vector<std::string> lines = redraws(text);
        ASSERT_EQ(lines.size(), 17u) << columns << ": the start and each block";
        for (const std::string& line : lines)
            EXPECT_LT(line.size(), columns) << line;
        EXPECT_EQ(lines.back(), last) << columns;
        if (columns == 80) {
            EXPECT_EQ(lines[1],
                      "Serial Image Update In Progress [--------------]   6%, 40.0 KiB/s, 0:02 left");
        }
    }
}

TEST(ProgressBar, TimeLeftIsTheLinesRateFromTheFirstBlock) {
    // The port opens at 0 s; the device erases its flash before it answers the
    // ping, so the first block starts at 6 s and is acknowledged at 6.4 s.
    std::ostringstream out;
    FakeClock clock;
    ProgressBar bar(LABEL, 65536, out, 200, clock.now());
    clock.at += std::chrono::seconds(6);
    bar.begin_transfer();
    clock.at += std::chrono::milliseconds(400);
    bar.advance(4096);
    // 4096 bytes in 0.4 s: the remaining 61440 bytes take 6 s, not the 96 s
    // that the time since the start would give.
    EXPECT_EQ(
        redraws(out.str()).back(),
        "Serial Image Update In Progress [#-----------------------------]   6% 4096/65536 bytes, 10.0 KiB/s, "
        "0:06 left");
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

// A caller that reports more than the total (an image that grew after it was
// measured) once drove the bar's fill past its width: the counter stops at
// the total, on a terminal and in plain output alike.
TEST(ProgressBar, ReportsPastTheTotalStopAtIt) {
    for (const unsigned columns : {0u, 80u}) {
        std::ostringstream out;
        {
            // A clock that stands still: no rate, so the bytes always fit.
            ProgressBar bar(LABEL, 4096, out, columns, [] { return ProgressBar::Clock::time_point{}; });
            for (int i = 0; i < 10; ++i)
                bar.advance(4096);
            bar.advance(UINT64_MAX);
            bar.finish();
        }
        const std::string text = out.str();
        EXPECT_NE(text.find("100% 4096/4096 bytes"), std::string::npos) << columns << text;
        EXPECT_EQ(text.find("8192"), std::string::npos) << columns << text;
        EXPECT_EQ(text.find("200%"), std::string::npos) << columns << text;
        if (columns > 0) {
            EXPECT_TRUE(text.ends_with("#] 100% 4096/4096 bytes\x1b[K")) << text;
        }
    }
}

}  // namespace
}  // namespace vorlax
