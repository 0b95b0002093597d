#include "serial/serial_update.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <utility>

#include "base/error.h"
#include "keys/sha256.h"
#include "os/interruption.h"
#include "serial/ius_serial.h"
#include "serial/serial_ports.h"
#include "serial/update_report.h"

namespace vorlax {

namespace {

constexpr const char* LABEL = "Serial Image Update In Progress";

// The update over the real port (a name) or over a given line; `start` reads
// the input and runs the protocol (IUS_SERIAL::start).
template <typename Line, typename Start>
void update(Line&& line, const ProgressBar::Now& now, std::ostream& out, unsigned columns,
            const SerialTiming& timing, const Start& start) {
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
    IUS_SERIAL ius(std::forward<Line>(line), callback_progress, callback_notice, timing);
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

// One port as `ius serial` has always shown it. A device left halfway
// through an update is worse than lost progress lines: a reader that goes
// away must not end the run.
template <typename Start>
void update_alone(const std::string& port, std::ostream& out, unsigned columns, Warnings& warnings,
                  const SerialTiming& timing, const Start& start) {
    ignore_broken_pipe();
    LostOutputWarning lost(out, warnings);
    update(port, ProgressBar::Clock::now, out, columns, timing, start);
    lost.finish();
}

// The image file of `ius serial`, ready for any number of devices.
class FileInput final : public UpdateInput {
public:
    FileInput(const SerialUpdateTexts& texts, Warnings& warnings, bool digest)
        : file_(texts.app_bin, texts.app_start_address, texts.app_version, warnings) {
        facts.image = texts.app_bin;
        facts.descriptor = file_.descriptor();
        if (digest) facts.image_sha256 = sha256_text(file_digest());
    }
    std::unique_ptr<ImageSource> open_source() const override { return file_.open_source(); }

private:
    // Of the image's bytes as they are sent (an ELF, HEX or S-record file's flat image).
    Sha256 file_digest() const {
        Sha256Digest digest;
        std::vector<std::uint8_t> piece(std::size_t{256} * 1024);
        std::uint64_t at = 0;
        for (;;) {
            throw_if_interrupted();
            const std::size_t n = file_.file().read(piece, at);
            if (n == 0) break;
            digest.update(std::span(piece).first(n));
            at += n;
        }
        return digest.finish();
    }
    ImageFileInput file_;
};

// The package of `ius serial-package`, checked once, held for every device.
class PackageInput final : public UpdateInput {
public:
    PackageInput(const SerialPackageTexts& texts, Warnings& warnings) : image_(texts, warnings) {
        facts.package = texts.package;
        if (const auto digest = image_.package_sha256()) facts.package_sha256 = sha256_text(*digest);
        facts.image = image_.entry();
        if (const auto digest = image_.entry_sha256()) facts.image_sha256 = sha256_text(*digest);
        facts.slot = image_.slot();
        facts.descriptor = image_.descriptor();
    }
    std::unique_ptr<ImageSource> open_source() const override { return image_.open_source(); }

private:
    PackageImage image_;
};

// One port shown as today, with its report line written as it ends.
void update_reported(const UpdateInput& input, const SerialRunOptions& run, std::ostream& out,
                     unsigned columns, Warnings& warnings) {
    UpdateReport report(run.report);
    std::vector<SerialPortEntry> listed;
    try {
        listed = list_serial_ports();
    } catch (const Error&) {  // NOLINT(bugprone-empty-catch): the port is then not named by its USB texts
    }
    const std::string& port = run.ports.front();
    DeviceOutcome outcome;
    outcome.port = port;
    outcome.started = std::chrono::system_clock::now();
    const auto begin = ProgressBar::Clock::now();
    const auto record = [&] {
        outcome.seconds = std::chrono::duration<double>(ProgressBar::Clock::now() - begin).count();
        report.write(outcome, input.facts, listed_port(port, listed));
    };
    try {
        update(port, ProgressBar::Clock::now, out, columns, run.timing,
               [&](IUS_SERIAL& ius, const IUS_SERIAL::StageCallback& on_stage) {
                   const std::unique_ptr<ImageSource> source = input.open_source();
                   ius.start(input.facts.descriptor, *source, warnings, on_stage);
               });
    } catch (const Interrupted&) {
        outcome.stopped = true;
        outcome.error = "stopped";
        record();
        throw;
    } catch (const std::exception& e) {
        outcome.error = e.what();
        record();
        throw;
    }
    outcome.ok = true;
    record();
}

void update_devices(const UpdateInput& input, const SerialRunOptions& run, std::ostream& out,
                    std::ostream& err, unsigned columns, Warnings& warnings) {
    if (run.watch)
        watch_serial_devices(input, run, out, err, columns, warnings);
    else if (run.ports.size() == 1 && run.progress == ProgressForm::text)
        update_reported(input, run, out, columns, warnings);
    else
        run_serial_devices(input, run, out, err, columns, warnings);
}

bool as_today(const SerialRunOptions& run) {
    return !run.watch && run.ports.size() == 1 && run.report.empty() && run.progress == ProgressForm::text;
}

}  // namespace

void run_serial_update(const SerialUpdateTexts& texts, const SerialRunOptions& run, std::ostream& out,
                       std::ostream& err, unsigned columns, Warnings& warnings) {
    if (as_today(run)) {
        SerialUpdateTexts one = texts;
        one.serial_port = run.ports.front();
        update_alone(one.serial_port, out, columns, warnings, run.timing, image_file(one, warnings));
        return;
    }
    if (!run.watch) check_distinct_ports(run.ports);
    ignore_broken_pipe();
    LostOutputWarning lost(out, warnings);
    const FileInput input(texts, warnings, !run.report.empty());
    update_devices(input, run, out, err, columns, warnings);
    lost.finish();
}

void run_serial_package_update(const SerialPackageTexts& texts, const SerialRunOptions& run,
                               std::ostream& out, std::ostream& err, unsigned columns, Warnings& warnings) {
    if (as_today(run)) {
        SerialPackageTexts one = texts;
        one.serial_port = run.ports.front();
        update_alone(one.serial_port, out, columns, warnings, run.timing, package_image(one, warnings));
        return;
    }
    if (!run.watch) check_distinct_ports(run.ports);
    ignore_broken_pipe();
    LostOutputWarning lost(out, warnings);
    const PackageInput input(texts, warnings);
    update_devices(input, run, out, err, columns, warnings);
    lost.finish();
}

void run_serial_update(const SerialUpdateTexts& texts, std::ostream& out, unsigned columns,
                       Warnings& warnings) {
    update_alone(texts.serial_port, out, columns, warnings, {}, image_file(texts, warnings));
}

void run_serial_update(const SerialUpdateTexts& texts, SerialLine& line, const ProgressBar::Now& now,
                       std::ostream& out, unsigned columns, Warnings& warnings) {
    update(line, now, out, columns, {}, image_file(texts, warnings));
}

void run_serial_package_update(const SerialPackageTexts& texts, std::ostream& out, unsigned columns,
                               Warnings& warnings) {
    update_alone(texts.serial_port, out, columns, warnings, {}, package_image(texts, warnings));
}

void run_serial_package_update(const SerialPackageTexts& texts, SerialLine& line, const ProgressBar::Now& now,
                               std::ostream& out, unsigned columns, Warnings& warnings) {
    update(line, now, out, columns, {}, package_image(texts, warnings));
}

}  // namespace vorlax
