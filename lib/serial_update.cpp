#include "serial_update.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <utility>

#include "image_facts.h"
#include "ius_serial.h"

namespace vorlax {

namespace {

constexpr const char* LABEL = "Serial Image Update In Progress";

// The update over the real port (a name) or over a given line.
template <typename Line>
void update(const SerialUpdateTexts& texts, Line&& line, const ProgressBar::Now& now, std::ostream& out,
            unsigned columns, Warnings& warnings) {
    const ProgressBar::Clock::time_point begin = now();
    // A missing image fails here, before anything else is read.
    const std::uint64_t total = image_size(texts.app_bin);

    // The bar starts once the port is open: a port that cannot be opened
    // fails without a start line before its message.
    std::optional<ProgressBar> bar;
    auto callback_progress = [&bar](std::uint64_t progress) {
        if (bar) bar->advance(progress);
    };
    auto callback_notice = [&bar](std::string_view text) {
        if (bar) bar->note(text);
    };
    const auto on_stage = [&](IUS_SERIAL::Stage stage) {
        if (stage == IUS_SERIAL::Stage::port_open)
            bar.emplace(LABEL, total, out, columns, now);
        else if (bar)
            bar->begin_transfer();
    };

    IUS_SERIAL ius(std::forward<Line>(line), callback_progress, callback_notice);
    ius.start(texts.app_bin, texts.app_start_address, texts.app_version, warnings, on_stage);

    const double seconds = std::chrono::duration<double>(now() - begin).count();
    if (bar) bar->finish();
    char text[96];
    std::snprintf(text, sizeof text, "\r\n %llu bytes Image Update Complete in %.2fs",
                  static_cast<unsigned long long>(image_size(texts.app_bin)), seconds);
    out << text << std::endl;
}

}  // namespace

void run_serial_update(const SerialUpdateTexts& texts, std::ostream& out, unsigned columns,
                       Warnings& warnings) {
    update(texts, texts.serial_port, ProgressBar::Clock::now, out, columns, warnings);
}

void run_serial_update(const SerialUpdateTexts& texts, SerialLine& line, const ProgressBar::Now& now,
                       std::ostream& out, unsigned columns, Warnings& warnings) {
    update(texts, line, now, out, columns, warnings);
}

}  // namespace vorlax
