#include "serial_update.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>

#include "image_facts.h"
#include "ius_serial.h"
#include "progress_bar.h"

namespace vorlax {

void run_serial_update(const SerialUpdateTexts& texts, std::ostream& out, unsigned columns) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begin = Clock::now();

    // A missing image fails here, before the port is opened.
    std::optional<ProgressBar> bar;
    bar.emplace("Serial Image Update In Progress", image_size(texts.app_bin), out, columns);
    auto callback_progress = [&bar](std::uint64_t progress) {
        if (bar) bar->advance(progress);
    };
    auto callback_notice = [&bar](std::string_view text) {
        if (bar) bar->note(text);
    };

    IUS_SERIAL ius(texts.serial_port, callback_progress, callback_notice);
    ius.start(texts.app_bin, texts.app_start_address, texts.app_version);

    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    bar->finish();
    char line[96];
    std::snprintf(line, sizeof line, "\r\n %llu bytes Image Update Complete in %.2fs",
                  static_cast<unsigned long long>(image_size(texts.app_bin)), seconds);
    out << line << std::endl;
}

}  // namespace vorlax
