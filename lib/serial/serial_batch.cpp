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
#include "os/path_stamp.h"
#include "serial/port_patterns.h"
#include "serial/serial_ports.h"
#include "serial/serial_transport.h"

namespace vorlax {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// How often the run looks for a stop to wake the devices' waits with (and,
// on Windows, each device's thread itself while it waits on its port).
constexpr std::chrono::milliseconds STOP_LOOK{20};
// Redraws and progress events faster than this only cost their reader time.
constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};
constexpr const char* LABEL = "Serial Image Update In Progress";
// How often --watch looks for new ports.
constexpr std::chrono::milliseconds WATCH_INTERVAL{100};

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
    DevicesConsole(std::ostream& out, unsigned columns, ProgressForm form, bool prefixed, bool tally)
        : out_(out), columns_(columns), form_(form), prefixed_(prefixed), tally_(tally && columns > 0) {}

    // Draws the progress lines again when they are due (the tally's time too).
    void tally() {
        const std::lock_guard<std::mutex> lock(mutex_);
        redraw(false);
    }

    std::size_t add(const std::string& port) {
        const std::lock_guard<std::mutex> lock(mutex_);
        devices_.push_back({port, printable_path(port)});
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
            out_ << printable_path(o.port) << ": "
                 << (o.ok ? "ok in " + seconds_text(o.seconds) + " s" : "failed: " + one_line(o.error))
                 << '\n';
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
            text =
                headed(d, "[" + std::string(filled, '#') + std::string(BAR - filled, '.') + "] " + numbers);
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
        if (tally_) {
            std::string text = std::to_string(ok_) + " ok, " + std::to_string(failed_) + " failed, " +
                               std::to_string(devices_.size() - ok_ - failed_) + " in progress";
            if (text.size() > columns_ - 1) text.resize(columns_ - 1);
            out_ << text << "\x1b[K\n";
            ++board_lines_;
        }
        out_.flush();
    }

    std::ostream& out_;
    unsigned columns_;
    ProgressForm form_;
    bool prefixed_;
    bool tally_;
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
    DeviceWarnings(Warnings& shared, bool own, const std::string& port, std::ostream& err,
                   std::mutex& err_mutex)
        : shared_(shared),
          own_(own),
          port_(printable_path(port)),
          err_(err),
          err_mutex_(err_mutex),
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
                            const SerialTiming& timing, DevicesConsole& console, Warnings& warnings) {
    DeviceOutcome outcome;
    outcome.port = port;
    outcome.started = std::chrono::system_clock::now();
    const Clock::time_point begin = Clock::now();
    try {
        SerialPort line(port, IUS_SERIAL::BAUDRATE);
        line.look_for_stops(STOP_LOOK);
        IUS_SERIAL ius(
            line, [&](std::uint64_t block) { console.progress(index, block); },
            [&](std::string_view text) { console.message(index, text); }, timing);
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

}  // namespace

void check_distinct_ports(const std::vector<std::string>& ports) {
    std::vector<PortIdentity> ids(ports.size());
    std::transform(ports.begin(), ports.end(), ids.begin(), PortIdentity::of);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (!(ids[i] == ids[j])) continue;
            throw UsageError("--serial_port " + printable_path(ports[j]) + " and --serial_port " +
                             printable_path(ports[i]) + " name the same device");
        }
    }
}

namespace {

// The devices of one run, each updated on a thread of its own as it is
// started, its report line written and its end shown as it ends.
class DeviceRun {
public:
    DeviceRun(const UpdateInput& input, const SerialRunOptions& options, std::ostream& out, std::ostream& err,
              unsigned columns, Warnings& warnings, bool several, bool tally)
        : input_(input),
          options_(options),
          err_(err),
          warnings_(warnings),
          several_(several),
          console_(out, columns, options.progress, several, tally) {
        // Opened before any frame is sent: a report that cannot be written
        // stops the run before it starts.
        if (!options.report.empty()) report_.emplace(options.report);
    }
    DeviceRun(const DeviceRun&) = delete;
    DeviceRun& operator=(const DeviceRun&) = delete;
    ~DeviceRun() { join(); }

    // `listed`: the ports as `ius ports` lists them, to name this one by.
    void start(const std::string& port, const std::vector<SerialPortEntry>& listed) {
        const std::size_t index = console_.add(port);
        auto device = std::make_unique<Device>();
        device->port = port;
        if (report_) device->entry = listed_port(port, listed);
        Device& d = *device;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            devices_.push_back(std::move(device));
        }
        d.thread = std::jthread([this, &d, index] {
            DeviceWarnings device_warnings(warnings_, several_, d.port, err_, err_mutex_);
            DeviceOutcome outcome =
                update_device(d.port, index, input_, options_.timing, console_, device_warnings.sink());
            device_warnings.show();
            if (report_) {
                try {
                    report_->write(outcome, input_.facts, d.entry);
                } catch (const std::exception& e) {
                    // The device is updated, but the run cannot show it: it fails.
                    outcome.ok = false;
                    outcome.error = std::string("its report line was not written: ") + e.what();
                }
            }
            console_.end(index, outcome);
            // Taken once the port is closed: what the update did to the
            // node does not make it another board.
            std::optional<PathStamp> closed = path_stamp(d.port);
            const std::lock_guard<std::mutex> lock(mutex_);
            d.closed = closed;
            d.outcome = std::move(outcome);
            d.ended = true;
        });
    }

    // Whether the device last started on `port` has ended (true when there
    // is none), and the port's stamp once it was closed.
    bool ended(const std::string& port, std::optional<PathStamp>* closed = nullptr) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto last = std::find_if(devices_.rbegin(), devices_.rend(),
                                       [&](const std::unique_ptr<Device>& d) { return d->port == port; });
        if (last == devices_.rend()) return true;
        if (closed) *closed = (*last)->closed;
        return (*last)->ended;
    }
    std::size_t ended_count() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(devices_.begin(), devices_.end(), [](const auto& d) { return d->ended; }));
    }
    std::size_t started_count() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return devices_.size();
    }

    void join() {
        for (const auto& d : devices_)
            if (d->thread.joinable()) d->thread.join();
    }

    // Waits for every device to end (a stop wakes their waits), then the
    // summary and the run's own end.
    void finish(bool summarise) {
        while (ended_count() < started_count()) {
            if (pending_interruption() != 0) SerialPort::wake_stop_waits();
            std::this_thread::sleep_for(STOP_LOOK);
        }
        join();
        std::vector<DeviceOutcome> outcomes(devices_.size());
        std::transform(devices_.begin(), devices_.end(), outcomes.begin(),
                       [](const auto& d) { return d->outcome; });
        if (summarise) console_.summary(outcomes);
        if (const int sig = pending_interruption(); sig != 0) throw Interrupted(sig);
        const auto failed =
            std::count_if(outcomes.begin(), outcomes.end(), [](const DeviceOutcome& o) { return !o.ok; });
        if (failed == 0) return;
        if (!several_) throw Error(outcomes.front().error);
        throw Error(std::to_string(failed) + " of " + std::to_string(outcomes.size()) + " devices failed");
    }

    void redraw_tally() { console_.tally(); }

private:
    struct Device {
        std::string port;
        std::optional<SerialPortEntry> entry;
        DeviceOutcome outcome;
        bool ended = false;
        std::optional<PathStamp> closed;
        std::jthread thread;
    };

    const UpdateInput& input_;
    const SerialRunOptions& options_;
    std::ostream& err_;
    Warnings& warnings_;
    bool several_;
    DevicesConsole console_;
    std::optional<UpdateReport> report_;
    std::mutex err_mutex_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Device>> devices_;
};

std::vector<SerialPortEntry> ports_listed() {
    try {
        return list_serial_ports();
    } catch (const Error&) {
        return {};  // the ports are then not named by their USB texts
    }
}

}  // namespace

void run_serial_devices(const UpdateInput& input, const SerialRunOptions& options, std::ostream& out,
                        std::ostream& err, unsigned columns, Warnings& warnings) {
    const bool several = options.ports.size() > 1;
    DeviceRun run(input, options, out, err, columns, warnings, several, /*tally=*/false);
    const std::vector<SerialPortEntry> listed =
        options.report.empty() ? std::vector<SerialPortEntry>{} : ports_listed();
    for (const std::string& port : options.ports)
        run.start(port, listed);
    run.finish(several);
}

void watch_serial_devices(const UpdateInput& input, const SerialRunOptions& options, std::ostream& out,
                          std::ostream& err, unsigned columns, Warnings& warnings) {
    DeviceRun run(input, options, out, err, columns, warnings, /*several=*/true, /*tally=*/columns > 0);
    // The devices updated or in progress: each as it was matched, under the
    // name its update was started with.
    std::vector<MatchedPort> known;
    const std::size_t count = options.count.value_or(0);
    for (;;) {
        if (pending_interruption() != 0) break;
        if (count != 0 && run.ended_count() >= count) break;
        const std::vector<SerialPortEntry> listed = ports_listed();
        const std::vector<MatchedPort> present = matching_ports(options.ports, listed);
        // A device whose update has ended is forgotten once its name is gone
        // or made again (a link or node of the next board, maybe on the same
        // device): then it is the next board.
        std::erase_if(known, [&](const MatchedPort& k) {
            std::optional<PathStamp> closed;
            if (!run.ended(k.name, &closed)) return false;
            const auto now = std::find_if(present.begin(), present.end(),
                                          [&](const MatchedPort& p) { return p.name == k.name; });
            return now == present.end() || now->stamp != closed;
        });
        for (const MatchedPort& p : present) {
            if (count != 0 && run.started_count() >= count) break;
            const bool seen = std::any_of(known.begin(), known.end(),
                                          [&](const MatchedPort& k) { return k.identity == p.identity; });
            if (seen) continue;
            known.push_back(p);
            run.start(p.name, listed);
        }
        run.redraw_tally();
        for (auto slept = std::chrono::milliseconds(0); slept < WATCH_INTERVAL && pending_interruption() == 0;
             slept += STOP_LOOK)
            std::this_thread::sleep_for(STOP_LOOK);
    }
    run.finish(/*summarise=*/true);
}

}  // namespace vorlax
