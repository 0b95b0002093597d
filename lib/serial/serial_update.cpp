#include "serial/serial_update.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <utility>

#include "base/error.h"
#include "os/interruption.h"
#include "serial/ius_serial.h"

namespace vorlax {

namespace {

constexpr const char* LABEL = "Serial Image Update In Progress";

// The update over the real port (a name) or over a given line; `start` reads
// the input and runs the protocol (IUS_SERIAL::start).
template <typename Line, typename Start>
void update(Line&& line, const ProgressBar::Now& now, std::ostream& out, unsigned columns,
            const Start& start) {
    const ProgressBar::Clock::time_point begin = now();

    // The bar starts once the port is open: a port that cannot be opened
    // fails without a start line before its message. Its total is the size
    // the init packet announces, so the two can never disagree.
    std::optional<ProgressBar> bar;
    auto callback_progress = [&bar](std::uint64_t progress) {
        if (bar) bar->advance(progress);
    };
    auto callback_notice = [&bar](std::string_view text) {
        if (bar) bar->note(text);
    };
    IUS_SERIAL ius(std::forward<Line>(line), callback_progress, callback_notice);
    const auto on_stage = [&](IUS_SERIAL::Stage stage) {
        if (stage == IUS_SERIAL::Stage::port_open)
            bar.emplace(LABEL, ius.image_size(), out, columns, now);
        else if (bar)
            bar->begin_transfer();
    };
    start(ius, on_stage);

    const double seconds = std::chrono::duration<double>(now() - begin).count();
    if (bar) bar->finish();
    char text[96];
    std::snprintf(text, sizeof text, "\r\n %llu bytes Image Update Complete in %.2fs",
                  static_cast<unsigned long long>(ius.image_size()), seconds);
    out << text << std::endl;
}

// Tells once, at the end of the update whichever way it ends, that what it
// printed did not all arrive (standard output closed, a pipe's reader gone).
// After a finished update a strict sink ends the run there (finish()); after
// a failed one the failure is what ends it.
class LostOutputWarning {
public:
    LostOutputWarning(const std::ostream& out, Warnings& warnings) : out_(out), warnings_(warnings) {}
    LostOutputWarning(const LostOutputWarning&) = delete;
    LostOutputWarning& operator=(const LostOutputWarning&) = delete;
    ~LostOutputWarning() {
        try {
            finish();
        } catch (const Error&) {  // NOLINT(bugprone-empty-catch): the update's own failure is on its way
        }
    }
    void finish() {
        if (told_ || !out_.fail()) return;
        told_ = true;
        warnings_.warn("standard output was closed during the update: its progress output was lost");
    }

private:
    const std::ostream& out_;
    Warnings& warnings_;
    bool told_ = false;
};

// IUS_SERIAL::start over an image file and the texts of its values.
auto image_file(const SerialUpdateTexts& texts, Warnings& warnings) {
    return [&texts, &warnings](IUS_SERIAL& ius, const IUS_SERIAL::StageCallback& on_stage) {
        ius.start(texts.app_bin, texts.app_start_address, texts.app_version, warnings, on_stage);
    };
}

// IUS_SERIAL::start over a package's image, checked before the port is opened.
auto package_image(const SerialPackageTexts& texts, Warnings& warnings) {
    return [&texts, &warnings](IUS_SERIAL& ius, const IUS_SERIAL::StageCallback& on_stage) {
        PackageImage image(texts, warnings);
        ius.start(image.descriptor(), image.source(), warnings, on_stage);
    };
}

}  // namespace

void run_serial_update(const SerialUpdateTexts& texts, std::ostream& out, unsigned columns,
                       Warnings& warnings) {
    // A device left halfway through an update is worse than lost progress
    // lines: a reader that goes away must not end the run.
    ignore_broken_pipe();
    LostOutputWarning lost(out, warnings);
    update(texts.serial_port, ProgressBar::Clock::now, out, columns, image_file(texts, warnings));
    lost.finish();
}

void run_serial_update(const SerialUpdateTexts& texts, SerialLine& line, const ProgressBar::Now& now,
                       std::ostream& out, unsigned columns, Warnings& warnings) {
    update(line, now, out, columns, image_file(texts, warnings));
}

void run_serial_package_update(const SerialPackageTexts& texts, std::ostream& out, unsigned columns,
                               Warnings& warnings) {
    ignore_broken_pipe();
    LostOutputWarning lost(out, warnings);
    update(texts.serial_port, ProgressBar::Clock::now, out, columns, package_image(texts, warnings));
    lost.finish();
}

void run_serial_package_update(const SerialPackageTexts& texts, SerialLine& line, const ProgressBar::Now& now,
                               std::ostream& out, unsigned columns, Warnings& warnings) {
    update(line, now, out, columns, package_image(texts, warnings));
}

}  // namespace vorlax
