#include "serial/serial_batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/printable_text.h"
#include "os/file_io.h"
#include "os/interruption.h"
#include "serial/serial_transport.h"

namespace vorlax {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// How often a device's thread looks for a stop while it waits on its port.
constexpr std::chrono::milliseconds STOP_LOOK{20};
// Redraws and progress events faster than this only cost their reader time.
constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};
constexpr const char* LABEL = "Serial Image Update In Progress";

// A failure's text on one line, for a line of its own.
std::string one_line(std::string text) {
    while (!text.empty() && text.front() == '\n')
        text.erase(0, 1);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

std::string json_line(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What the devices' updates show on standard output, from their threads:
// each call takes the lock, and every line is flushed as it is written.
class DevicesConsole {
public:
    DevicesConsole(std::ostream& out, unsigned columns, ProgressForm form, bool prefixed)
        : out_(out), columns_(columns), form_(form), prefixed_(prefixed) {}

    std::size_t add(const std::string& port) {
        const std::lock_guard<std::mutex> lock(mutex_);
        devices_.push_back({port, printable_text(port)});
        return devices_.size() - 1;
    }

    void start(std::size_t i, std::uint64_t bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        Device& d = devices_[i];
        d.bytes = bytes;
        d.active = true;
        if (form_ == ProgressForm::json) {
            emit(Json{{"event", "start"}, {"port", d.port}, {"bytes", bytes}});
        } else if (columns_ == 0) {
            line(d, std::string(LABEL) + ": " + std::to_string(bytes) + " bytes");
        } else {
            redraw(true);
        }
    }

    void progress(std::size_t i, std::uint64_t block) {
        const std::lock_guard<std::mutex> lock(mutex_);
        Device& d = devices_[i];
        d.sent = std::min(d.bytes, d.sent + block);
        const bool last = d.sent == d.bytes;
        if (form_ == ProgressForm::json) {
            const Clock::time_point now = Clock::now();
            if (!last && now - d.last_event < REDRAW_INTERVAL) return;
            d.last_event = now;
            emit(Json{{"event", "progress"}, {"port", d.port}, {"sent", d.sent}, {"bytes", d.bytes}});
        } else if (columns_ == 0) {
            const unsigned tenth = d.bytes == 0 ? 10 : static_cast<unsigned>(d.sent * 10 / d.bytes);
            if (tenth <= d.tenths_shown) return;
            d.tenths_shown = tenth;
            line(d, std::to_string(tenth * 10) + "% (" + std::to_string(d.sent) + " of " +
                        std::to_string(d.bytes) + " bytes)");
        } else {
            redraw(last);
        }
    }

    void message(std::size_t i, std::string_view text) {
        const std::lock_guard<std::mutex> lock(mutex_);
        Device& d = devices_[i];
        if (form_ == ProgressForm::json)
            emit(Json{{"event", "message"}, {"port", d.port}, {"text", std::string(text)}});
        else
            above(d, std::string(text));
    }

    void end(std::size_t i, const DeviceOutcome& outcome) {
        const std::lock_guard<std::mutex> lock(mutex_);
        Device& d = devices_[i];
        d.active = false;
        ++(outcome.ok ? ok_ : failed_);
        if (form_ == ProgressForm::json) {
            emit(Json{{"event", "end"},
                      {"port", d.port},
                      {"result", outcome.ok ? "ok" : "failed"},
                      {"error", outcome.ok ? Json(nullptr) : Json(outcome.error)},
                      {"seconds", std::stod(seconds_text(outcome.seconds))}});
            return;
        }
        above(d, outcome.ok ? std::to_string(d.bytes) + " bytes Image Update Complete in " +
                                  seconds_text(outcome.seconds) + "s"
                            : "failed: " + one_line(outcome.error));
    }

    // The summary of a run over a fixed list of ports.
    void summary(const std::vector<DeviceOutcome>& outcomes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (form_ == ProgressForm::json) return;
        erase_board();
        std::size_t updated = 0;
        for (const DeviceOutcome& o : outcomes) {
            updated += o.ok ? 1 : 0;
            out_ << printable_text(o.port) << ": "
                 << (o.ok ? "ok in " + seconds_text(o.seconds) + " s" : "failed: " + one_line(o.error)) << '\n';
        }
        out_ << updated << " of " << outcomes.size() << " devices updated" << std::endl;
    }

private:
    struct Device {
        std::string port;   // as given, for JSON
        std::string shown;  // terminal-safe
        std::uint64_t bytes = 0;
        std::uint64_t sent = 0;
        unsigned tenths_shown = 0;
        bool active = false;
        Clock::time_point last_event{};
    };

    void emit(const Json& j) { out_ << json_line(j) << std::endl; }

    std::string headed(const Device& d, const std::string& text) const {
        return prefixed_ ? d.shown + ": " + text : text;
    }

    // A plain line of a device.
    void line(const Device& d, const std::string& text) { out_ << headed(d, text) << std::endl; }

    // A line that stays, printed above the progress lines on a terminal.
    void above(const Device& d, const std::string& text) {
        erase_board();
        out_ << headed(d, text) << '\n';
        if (columns_ == 0)
            out_.flush();
        else
            redraw(true);
    }

    // The progress line of a device in progress, within the terminal's width.
    std::string status(const Device& d) const {
        const unsigned percent = d.bytes == 0 ? 100 : static_cast<unsigned>(d.sent * 100 / d.bytes);
        const std::string numbers = std::to_string(percent) + "% " + std::to_string(d.sent) + "/" +
                                    std::to_string(d.bytes) + " bytes";
        const std::size_t room = columns_ - 1;
        std::string text = headed(d, numbers);
        constexpr std::size_t BAR = 20;
        if (text.size() + BAR + 3 <= room) {
            const std::size_t filled = d.bytes == 0 ? BAR : static_cast<std::size_t>(d.sent * BAR / d.bytes);
            text = headed(d, "[" + std::string(filled, '#') + std::string(BAR - filled, '.') + "] " + numbers);
        }
        if (text.size() > room) text.resize(room);
        return text;
    }

    void erase_board() {
        if (board_lines_ == 0) return;
        out_ << "\r\x1b[" << board_lines_ << "A\x1b[J";
        board_lines_ = 0;
    }

    void redraw(bool force) {
        if (columns_ == 0 || form_ == ProgressForm::json) return;
        const Clock::time_point now = Clock::now();
        if (!force && now - last_draw_ < REDRAW_INTERVAL) return;
        last_draw_ = now;
        erase_board();
        for (const Device& d : devices_) {
            if (!d.active) continue;
            out_ << status(d) << "\x1b[K\n";
            ++board_lines_;
        }
        out_.flush();
    }

    std::ostream& out_;
    unsigned columns_;
    ProgressForm form_;
    bool prefixed_;
    std::mutex mutex_;
    std::vector<Device> devices_;
    unsigned board_lines_ = 0;
    Clock::time_point last_draw_{};
    std::size_t ok_ = 0;
    std::size_t failed_ = 0;
};

// The device's warnings: the caller's sink with one port; with several,
// gathered and shown headed by the port once its update has ended.
class DeviceWarnings {
public:
    DeviceWarnings(Warnings& shared, bool own, const std::string& port, std::ostream& err, std::mutex& err_mutex)
        : shared_(shared), own_(own), port_(printable_text(port)), err_(err), err_mutex_(err_mutex),
          gathered_(text_, shared.strict()) {}
    Warnings& sink() { return own_ ? gathered_ : shared_; }
    void show() {
        if (!own_ || text_.str().empty()) return;
        const std::lock_guard<std::mutex> lock(err_mutex_);
        std::istringstream lines(text_.str());
        for (std::string l; std::getline(lines, l);)
            err_ << port_ << ": " << l << '\n';
        err_.flush();
    }

private:
    Warnings& shared_;
    bool own_;
    std::string port_;
    std::ostream& err_;
    std::mutex& err_mutex_;
    std::ostringstream text_;
    Warnings gathered_;
};

// One device's whole update, as a run with its port alone gives it.
DeviceOutcome update_device(const std::string& port, std::size_t index, const UpdateInput& input,
                            DevicesConsole& console, Warnings& warnings) {
    DeviceOutcome outcome;
    outcome.port = port;
    outcome.started = std::chrono::system_clock::now();
    const Clock::time_point begin = Clock::now();
    try {
        SerialPort line(port, IUS_SERIAL::BAUDRATE);
        line.look_for_stops_every(STOP_LOOK);
        IUS_SERIAL ius(
            line, [&](std::uint64_t block) { console.progress(index, block); },
            [&](std::string_view text) { console.message(index, text); });
        const std::unique_ptr<ImageSource> source = input.open_source();
        ius.start(input.facts.descriptor, *source, warnings, [&](IUS_SERIAL::Stage stage) {
            if (stage == IUS_SERIAL::Stage::port_open) console.start(index, ius.image_size());
        });
        outcome.ok = true;
    } catch (const Interrupted&) {
        outcome.stopped = true;
        outcome.error = "stopped";
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return outcome;
}

// Two texts of one port on Windows: "COM3", "com3" and "\\.\COM3".
std::string com_name(const std::string& port) {
    std::string name = port.rfind("\\\\.\\", 0) == 0 ? port.substr(4) : port;
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

}  // namespace

void check_distinct_ports(const std::vector<std::string>& ports) {
    std::vector<std::optional<FileId>> ids;
    for (const std::string& port : ports)
        ids.push_back(file_id(port));
    for (std::size_t i = 0; i < ports.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const bool same = ids[i] && ids[j] ? *ids[i] == *ids[j] : com_name(ports[i]) == com_name(ports[j]);
            if (!same) continue;
            throw UsageError("--serial_port " + printable_text(ports[j]) + " and --serial_port " +
                             printable_text(ports[i]) + " name the same device");
        }
    }
}

void run_serial_devices(const UpdateInput& input, const SerialRunOptions& options, std::ostream& out,
                        std::ostream& err, unsigned columns, Warnings& warnings) {
    const std::vector<std::string>& ports = options.ports;
    // Opened before any frame is sent: a report that cannot be written
    // stops the run before it starts.
    std::optional<UpdateReport> report;
    std::vector<SerialPortEntry> listed;
    if (!options.report.empty()) {
        report.emplace(options.report);
        try {
            listed = list_serial_ports();
        } catch (const Error&) {  // NOLINT(bugprone-empty-catch): the ports are then not named by their USB texts
        }
    }
    const bool several = ports.size() > 1;
    DevicesConsole console(out, columns, options.progress, several);
    std::mutex err_mutex;
    std::vector<DeviceOutcome> outcomes(ports.size());
    std::vector<std::size_t> index;
    for (const std::string& port : ports)
        index.push_back(console.add(port));
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            threads.emplace_back([&, i] {
                DeviceWarnings device_warnings(warnings, several, ports[i], err, err_mutex);
                outcomes[i] = update_device(ports[i], index[i], input, console, device_warnings.sink());
                device_warnings.show();
                if (report) {
                    try {
                        report->write(outcomes[i], input.facts, listed_port(ports[i], listed));
                    } catch (const Error& e) {
                        if (outcomes[i].ok) {
                            outcomes[i].ok = false;
                            outcomes[i].error = std::string("the report line was not written: ") + e.what();
                        }
                    }
                }
                console.end(index[i], outcomes[i]);
            });
        }
    }
    if (several) console.summary(outcomes);
    if (const int sig = pending_interruption(); sig != 0) throw Interrupted(sig);
    const auto failed = std::count_if(outcomes.begin(), outcomes.end(), [](const DeviceOutcome& o) { return !o.ok; });
    if (failed == 0) return;
    if (!several) throw Error(outcomes.front().error);
    throw Error(std::to_string(failed) + " of " + std::to_string(outcomes.size()) + " devices failed");
}

}  // namespace vorlax
