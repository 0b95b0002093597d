#include "progress_bar.h"

#include <cmath>
#include <cstdio>

#include "terminal.h"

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
    const auto whole = static_cast<unsigned long long>(std::llround(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    return text;
}

}  // namespace

ProgressBar::ProgressBar(std::string label, std::uint64_t total, std::ostream& out, unsigned columns)
    : label_(std::move(label)), total_(total), out_(out), columns_(columns) {
    if (columns_ > 0) {
        // The bar keeps one width for the whole run, sized so that the
        // longest status text still fits beside it.
        const std::size_t digits = std::to_string(total_).size();
        const std::size_t longest =
            label_.size() + 1 + 3 + 4 + 1 + 2 * digits + 7 + std::string(", 1023.9 KiB/s, 59:59 left").size();
        if (columns_ > longest + BAR_MIN)
            bar_width_ = static_cast<unsigned>(std::min<std::size_t>(BAR_MAX, columns_ - 1 - longest));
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

void ProgressBar::advance(std::uint64_t bytes) {
    const auto now = Clock::now();
    if (advances_++ == 0) {
        first_advance_ = now;
        done_at_first_advance_ = done_ + bytes;
    }
    done_ += bytes;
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

// "  42% 27648/65536 bytes, 11.2 KiB/s, 0:03 left", from the most detail
// down to the percentage alone (`detail` 2, 1, 0).
std::string ProgressBar::status(int detail) const {
    const unsigned percent = total_ == 0 ? 0 : static_cast<unsigned>(done_ * 100 / total_);
    char head[16];
    std::snprintf(head, sizeof head, "%3u%%", percent);
    std::string text = head;
    if (detail < 1) return text;
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "x" + string.
    text.append(" ")
        .append(std::to_string(done_))
        .append("/")
        .append(std::to_string(total_))
        .append(" bytes");
    if (detail < 2) return text;

    // The rate is measured from the first finished block on, so the waits
    // before the transfer began do not drag it down.
    const auto now = Clock::now();
    double rate = 0;
    if (advances_ >= 2) {
        const double span = std::chrono::duration<double>(now - first_advance_).count();
        if (span > 0) rate = static_cast<double>(done_ - done_at_first_advance_) / span;
    } else if (advances_ == 1) {
        const double span = std::chrono::duration<double>(now - created_).count();
        if (span > 0) rate = static_cast<double>(done_) / span;
    }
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
    last_draw_ = Clock::now();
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
