#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/warnings.h"
#include "serial/ius_serial.h"
#include "serial/update_report.h"

namespace vorlax {

// How an update shows its progress on standard output.
enum class ProgressForm {
    text,  // the bar, or plain lines when the output is no terminal
    json,  // one JSON object per event and line, for programs
};

// What `ius serial` and `ius serial-package` take beside the image: the
// ports, and how the run is shown and recorded.
struct SerialRunOptions {
    std::vector<std::string> ports;  // with `watch`, patterns (see matching_ports)
    std::string report;              // --report FILE, or empty
    ProgressForm progress = ProgressForm::text;
    bool watch = false;
    std::optional<std::size_t> count;  // with `watch`: end once this many devices have ended
    SerialTiming timing;               // the protocol's own: the command line never sets it
};

// The image every device of a run is sent, read and checked before any port
// is opened. Each device reads it through a source of its own, as it is sent.
class UpdateInput {
public:
    UpdateInput() = default;
    virtual ~UpdateInput() = default;
    UpdateInput(const UpdateInput&) = delete;
    UpdateInput& operator=(const UpdateInput&) = delete;

    virtual std::unique_ptr<ImageSource> open_source() const = 0;
    // The image's words, and the texts a report line gives of it.
    UpdateFacts facts;
};

// Refuses two names of one device (a link and its target, one port named
// twice) with a usage error naming both, before anything is opened.
void check_distinct_ports(const std::vector<std::string>& ports);

// Updates the device on every port of `options`, each on a thread of its own
// exactly as a run with its port alone would (the same frames, waits, texts
// and checks), so that one device's failure neither stops nor slows the
// others. Each device holds its own source of the image, one 4096-byte block
// and one frame. With several ports every line is headed by its port; the
// run ends with a summary line per device and "N of M devices updated".
// Fails when any device failed: with its own failure when it is the only
// one, else naming how many failed. A stop signal stops every device at once
// (nothing more is sent to any), and is thrown on once all have ended.
void run_serial_devices(const UpdateInput& input, const SerialRunOptions& options, std::ostream& out,
                        std::ostream& err, unsigned columns, Warnings& warnings);

// Waits for ports that the patterns of `options.ports` match to appear and
// updates each device once as run_serial_devices does, every line headed by
// its port (a terminal also shows a tally line). A device present when the
// run starts is updated too; one that goes and comes back is the next board
// and is updated again; one seen under two names, once. New ports are seen
// within 100 ms, by polling the ports listed and the patterns' folders. Runs
// until `options.count` devices have ended (then fails as run_serial_devices
// does when any failed), or until a stop signal, which stops the devices in
// progress (their report lines say "stopped") and is thrown on.
void watch_serial_devices(const UpdateInput& input, const SerialRunOptions& options, std::ostream& out,
                          std::ostream& err, unsigned columns, Warnings& warnings);

}  // namespace vorlax
