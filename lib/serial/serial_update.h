#pragma once

#include <iosfwd>
#include <string>

#include "base/warnings.h"
#include "console/progress_bar.h"
#include "serial/serial_batch.h"
#include "serial/serial_line.h"
#include "serial/serial_package.h"

namespace vorlax {

// The option texts of `ius serial`, unread.
struct SerialUpdateTexts {
    std::string app_bin;
    std::string app_start_address;
    std::string app_version;
    std::string serial_port;
};

// Writes an image into the device on `serial_port` with a progress bar on
// `out` (`columns` wide, 0 when `out` is no terminal), started once the port
// is open, then the completion line with the bytes sent and the time the whole
// update took. Input that is valid but almost certainly not meant is warned of
// on `warnings` before the port is opened. A closed `out` does not stop the
// update (a broken pipe is ignored for the rest of the run); it is warned of
// once the update has ended.
void run_serial_update(const SerialUpdateTexts& texts, std::ostream& out, unsigned columns,
                       Warnings& warnings);

// The same over `line` in place of the port, timed by `now` (an in-memory
// line's virtual clock).
void run_serial_update(const SerialUpdateTexts& texts, SerialLine& line, const ProgressBar::Now& now,
                       std::ostream& out, unsigned columns, Warnings& warnings);

// Checks the package as PackageImage does, then writes the image of the slot
// chosen into the device on `texts.serial_port` as run_serial_update writes
// an image file, with the record's start address and version: the same
// frames, progress, completion line and failures. Nothing is sent when the
// package or the command line is refused.
void run_serial_package_update(const SerialPackageTexts& texts, std::ostream& out, unsigned columns,
                               Warnings& warnings);

// The same over `line` in place of the port, timed by `now`.
void run_serial_package_update(const SerialPackageTexts& texts, SerialLine& line, const ProgressBar::Now& now,
                               std::ostream& out, unsigned columns, Warnings& warnings);

// The same onto every port of `run` (see run_serial_devices), recorded in
// its report and shown as it asks; with one port, no report and text
// progress, exactly run_serial_update above. Two names of one device are a
// usage error before the image is read. The device's warnings with several
// ports go to `err`, each headed by its port.
void run_serial_update(const SerialUpdateTexts& texts, const SerialRunOptions& run, std::ostream& out,
                       std::ostream& err, unsigned columns, Warnings& warnings);

// The same from a package, checked once before any port is opened.
void run_serial_package_update(const SerialPackageTexts& texts, const SerialRunOptions& run,
                               std::ostream& out, std::ostream& err, unsigned columns, Warnings& warnings);

}  // namespace vorlax
