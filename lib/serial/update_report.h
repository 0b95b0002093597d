#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/file_io.h"
#include "records/image_descriptor.h"
#include "serial/serial_ports.h"

namespace vorlax {

// What every device of one run is sent, as its report line names it.
struct UpdateFacts {
    std::optional<std::string> package;  // ius serial-package only
    std::optional<std::string> package_sha256;
    std::string image;  // the image file, or the package's entry name
    std::optional<std::string> image_sha256;
    std::optional<std::string> slot;
    ImageDescriptor descriptor;
};

// How one device's update ended.
struct DeviceOutcome {
    std::string port;
    std::chrono::system_clock::time_point started;
    double seconds = 0;
    bool ok = false;
    bool stopped = false;  // by a stop signal
    std::string error;     // one line; empty when ok
};

// The port as `ius ports` lists it (its USB texts, its by-id link), found by
// the device it names; nothing when it is not listed (a pseudo-terminal).
std::optional<SerialPortEntry> listed_port(const std::string& port,
                                           const std::vector<SerialPortEntry>& listed);

// "2026-12-21T17:12:17.123Z".
std::string iso8601_utc_ms(std::chrono::system_clock::time_point t);

// The --report file: one JSON object per line for each device, appended and
// handed to the system as each device ends, so that a crash or a stop loses
// no finished device's line. Safe to call from the devices' threads.
class UpdateReport {
public:
    // Opens (or makes) `path` to append to, as open_append_file does.
    explicit UpdateReport(const std::string& path);
    void write(const DeviceOutcome& outcome, const UpdateFacts& facts,
               const std::optional<SerialPortEntry>& entry);

    // The line for one device (no line end).
    static std::string line(const DeviceOutcome& outcome, const UpdateFacts& facts,
                            const std::optional<SerialPortEntry>& entry);

private:
    std::string path_;
    UniqueFd fd_;
    std::mutex mutex_;
};

}  // namespace vorlax
