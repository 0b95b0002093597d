#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace vorlax {

// A console progress bar over a number of bytes. On a terminal it redraws one
// line in place (percentage, bar, bytes, rate, time left). Elsewhere (IDE
// consoles, CI logs, files) it writes a few plain lines, each flushed, with no
// carriage returns or escape codes, since such consoles only split on line feeds.
class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;
    // The clock rates are measured with: the system's, or a line's virtual time.
    using Now = std::function<Clock::time_point()>;

    // `columns` is the terminal's width, 0 for output that is not a terminal.
    // Shows the start: the bar at 0 %, or the line "<label>: <total> bytes".
    ProgressBar(std::string label, std::uint64_t total, std::ostream& out, unsigned columns,
                Now now = Clock::now);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // The bytes start to flow now: the rate, and the time left from it, are
    // measured from here on (by default from the start), so the waits before
    // the transfer do not count.
    void begin_transfer();
    // Adds `bytes` to the count shown, which stops at the total.
    void advance(std::uint64_t bytes);
    // Prints a whole line of text without breaking the bar.
    void note(std::string_view text);
    // Draws the final state; the bar's line is left open for the caller's next text.
    void finish();

    // The width of standard output when it is a terminal, otherwise 0.
    static unsigned stdout_columns();

private:
    std::string status(int detail) const;
    void draw();
    void print_milestone();

    std::string label_;
    std::uint64_t total_;
    std::ostream& out_;
    unsigned columns_;
    Now now_;
    std::uint64_t done_ = 0;
    Clock::time_point begun_;
    Clock::time_point last_draw_{};
    unsigned bar_width_ = 0;
    std::uint64_t drawn_done_ = 0;
    bool line_open_ = false;
    bool finished_ = false;
    unsigned quarters_shown_ = 0;
};

}  // namespace vorlax
