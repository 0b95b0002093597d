#include "console/progress_bar.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/rounding.h"
#include "os/terminal.h"

namespace vorlax {

namespace {

// Redraws faster than this only cost the terminal time.
constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};
constexpr unsigned BAR_MAX = 30;
constexpr unsigned BAR_MIN = 8;

std::string format_rate(double bytes_per_second) {
    char text[32];
    if (bytes_per_second >= 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytes_per_second / (1024.0 * 1024.0));
    else if (bytes_per_second >= 1024.0)
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytes_per_second / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.0f B/s", bytes_per_second);
    return text;
}

std::string format_duration(double seconds) {
    const auto whole = static_cast<unsigned long long>(seconds > 0 ? round_half_away(seconds) : 0);
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    return text;
}

}  // namespace

ProgressBar::ProgressBar(std::string label, std::uint64_t total, std::ostream& out, unsigned columns, Now now)
    : label_(std::move(label)),
      total_(total),
      out_(out),
      columns_(columns),
      now_(std::move(now)),
      begun_(now_()) {
    if (columns_ > 0) {
        // The bar keeps one width for the whole run, sized so that the
        // longest status text with the bytes still fits beside it, or else
        // the longest with the rate and the time left (80 columns).
        const std::size_t room = columns_ - 1;
        const std::size_t beside = label_.size() + std::string(" [] ").size();
        const std::size_t rate_and_left = std::string(", 1023.9 KiB/s, 59:59 left").size();
        const std::size_t digits = std::to_string(total_).size();
        const std::array<std::size_t, 2> longest = {
            std::string("100% /").size() + 2 * digits + std::string(" bytes").size() + rate_and_left,
            std::string("100%").size() + rate_and_left};
        const auto* const fits = std::find_if(longest.begin(), longest.end(), [&](std::size_t text) {
            return room >= beside + BAR_MIN + text;
        });
        if (fits != longest.end())
            bar_width_ = static_cast<unsigned>(std::min<std::size_t>(BAR_MAX, room - beside - *fits));
        draw();
    } else {
        out_ << label_ << ": " << total_ << " bytes" << std::endl;
    }
}

ProgressBar::~ProgressBar() {
    // A failed update must not leave the next message at the end of the bar.
    if (line_open_ && !finished_) out_ << '\n' << std::flush;
}

unsigned ProgressBar::stdout_columns() {
    return terminal_columns(StandardStream::output);
}

void ProgressBar::begin_transfer() {
    begun_ = now_();
}

void ProgressBar::advance(std::uint64_t bytes) {
    const auto now = now_();
    // Never past the total, whatever the caller reports: the bar's and the
    // percentage's arithmetic rely on done_ <= total_.
    done_ += std::min(bytes, total_ - done_);
    if (columns_ > 0) {
        if (now - last_draw_ >= REDRAW_INTERVAL || done_ >= total_) draw();
    } else {
        print_milestone();
    }
}

void ProgressBar::note(std::string_view text) {
    if (columns_ > 0) {
        out_ << "\r\x1b[K" << text << '\n';
        draw();
    } else {
        out_ << text << std::endl;
    }
}

void ProgressBar::finish() {
    if (columns_ > 0 && (!line_open_ || drawn_done_ != done_)) draw();
    finished_ = true;
}

// "  42% 27648/65536 bytes, 11.2 KiB/s, 0:03 left", then without the bytes
// ("  42%, 11.2 KiB/s, 0:03 left"), then the percentage alone (`detail` 2, 1, 0).
std::string ProgressBar::status(int detail) const {
    const unsigned percent = total_ == 0 ? 0 : static_cast<unsigned>(done_ * 100 / total_);
    char head[16];
    std::snprintf(head, sizeof head, "%3u%%", percent);
    std::string text = head;
    if (detail < 1) return text;
    if (detail >= 2) {
        // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "x" + string.
        text.append(" ")
            .append(std::to_string(done_))
            .append("/")
            .append(std::to_string(total_))
            .append(" bytes");
    }

    // The line's own rate: what has been acknowledged since the transfer
    // began, so from the first block on the estimate is the line's.
    const double span = std::chrono::duration<double>(now_() - begun_).count();
    const double rate = done_ > 0 && span > 0 ? static_cast<double>(done_) / span : 0;
    if (rate > 0) {
        text.append(", ").append(format_rate(rate));
        if (done_ < total_)
            text.append(", ")
                .append(format_duration(static_cast<double>(total_ - done_) / rate))
                .append(" left");
    }
    return text;
}

void ProgressBar::draw() {
    // The line must never reach the terminal's last column, or it wraps and
    // every redraw starts a new line: detail goes first, then the label's end.
    const std::size_t room = columns_ - 1;
    std::string line = label_ + " ";
    if (bar_width_ > 0) {
        const unsigned filled = total_ == 0 ? 0 : static_cast<unsigned>(done_ * bar_width_ / total_);
        line.append("[").append(filled, '#').append(bar_width_ - filled, '-').append("] ");
    }
    std::string text = status(2);
    for (int detail = 1; detail >= 0 && line.size() + text.size() > room; --detail)
        text = status(detail);
    line += text;
    if (line.size() > room) line.resize(room);
    out_ << '\r' << line << "\x1b[K" << std::flush;
    line_open_ = true;
    drawn_done_ = done_;
    last_draw_ = now_();
}

// Plain output: the start line, then one line at each quarter reached.
void ProgressBar::print_milestone() {
    if (total_ == 0) return;
    const auto quarters = static_cast<unsigned>(done_ * 4 / total_);
    if (quarters <= quarters_shown_) return;
    quarters_shown_ = quarters;
    out_ << label_ << ": " << status(2) << std::endl;
}

}  // namespace vorlax
