#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "support/test_support.h"
#include "support/update_frames.h"

namespace vorlax::test {

// The emulator process on a pseudo-terminal of its own, in a private folder:
// it logs each frame to frames.log and keeps the validated image as
// received.bin there.
struct EmulatorDevice {
    TempDir dir;
    emulator::EmulatorProcess emulator;
    explicit EmulatorDevice(std::vector<std::string> faults = {})
        : emulator(with_files(std::move(faults)), dir / "events.txt") {}

    std::vector<std::string> with_files(std::vector<std::string> args) const {
        args.insert(args.end(), {"--image", dir / "received.bin", "--log", dir / "frames.log"});
        return args;
    }
    std::string log() const { return read_text(dir / "frames.log"); }
    std::vector<std::uint8_t> received() const { return read_bytes(dir / "received.bin"); }
    // The frames logged, as expected_frames gives them.
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        for (const std::string& line : lines_of(log()))
            out.push_back(without_checksums(line));
        return out;
    }
};

}  // namespace vorlax::test
