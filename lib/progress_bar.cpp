#include "progress_bar.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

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
    const auto whole = static_cast<unsigned long long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    return text;
}

}  // namespace

ProgressBar::ProgressBar(std::string label, std::uint64_t total, std::ostream& out, unsigned columns)
    : label_(std::move(label)), total_(total), out_(out), columns_(columns) {
    if (columns_ > 0) {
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
    if (!::isatty(STDOUT_FILENO)) return 0;
    winsize ws {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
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
    if (columns_ > 0) draw();
    finished_ = true;
}

// "  42% (27648 of 65536 bytes, 11.2 KiB/s, 0:03 left)" and its parts.
std::string ProgressBar::status() const {
    const unsigned percent = total_ == 0 ? 0 : static_cast<unsigned>(done_ * 100 / total_);
    char head[16];
    std::snprintf(head, sizeof head, "%3u%%", percent);
    std::string text = head;
    text += " " + std::to_string(done_) + "/" + std::to_string(total_) + " bytes";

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
        text += ", " + format_rate(rate);
        if (done_ < total_) text += ", " + format_duration(static_cast<double>(total_ - done_) / rate) + " left";
    }
    return text;
}

void ProgressBar::draw() {
    const std::string text = status();
    std::string line = "\r" + label_ + " ";
    // The bar takes what the terminal's width leaves, so the line never wraps.
    const std::size_t used = label_.size() + 1 + text.size() + 3;
    if (columns_ > used + BAR_MIN) {
        const unsigned width = std::min<unsigned>(BAR_MAX, columns_ - static_cast<unsigned>(used) - 1);
        const unsigned filled = total_ == 0 ? 0 : static_cast<unsigned>(done_ * width / total_);
        line += "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
    }
    line += text + "\x1b[K";
    out_ << line << std::flush;
    line_open_ = true;
    last_draw_ = Clock::now();
}

// Plain output: the start line, then one line at each quarter reached.
void ProgressBar::print_milestone() {
    if (total_ == 0) return;
    const unsigned quarters = static_cast<unsigned>(done_ * 4 / total_);
    if (quarters <= quarters_shown_) return;
    quarters_shown_ = quarters;
    out_ << label_ << ": " << status() << std::endl;
}

}  // namespace vorlax
