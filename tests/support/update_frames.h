#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "serial/ius_serial.h"
#include "serial/jump_pattern.h"

namespace vorlax::test {

// Bytes of no structure, the same for the same seed.
inline std::vector<std::uint8_t> random_image(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng());
    return bytes;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A frame as the emulator logs it, without the parts the tests do not
// predict: the init packet's bytes and each block's CRC.
inline std::string without_checksums(std::string line) {
    if (line.rfind("InitPkt ", 0) == 0) return "InitPkt";
    if (line.rfind("Pkt_header ", 0) == 0) return line.substr(0, line.rfind(' '));
    return line;
}

// The frames a device must see for an image of `size` bytes, as the emulator
// logs them without_checksums: blocks of 4096 from offset 0, each sent as
// pieces of 253 and the remainder.
inline std::vector<std::string> expected_frames(std::size_t size) {
    char jump[32];
    std::snprintf(jump, sizeof jump, "JumpToMasterBoot %02x%02x%02x", JUMP_PATTERN[0], JUMP_PATTERN[1],
                  JUMP_PATTERN[2]);
    std::vector<std::string> frames = {jump, "Ping", "InitPkt"};
    for (std::size_t offset = 0; offset < size; offset += 4096) {
        const std::size_t block = std::min<std::size_t>(4096, size - offset);
        frames.push_back("Pkt_header " + std::to_string(offset) + " " + std::to_string(block));
        for (std::size_t at = 0; at < block; at += 253)
            frames.push_back("Pkt " + std::to_string(std::min<std::size_t>(253, block - at)));
    }
    frames.emplace_back("PostValidate");
    frames.emplace_back("ActivateReset");
    return frames;
}

// For in-process updates over a real line whose point is not the pause after
// the jump request: the device's waits as they are, the pause cut to 10 ms
// (the emulator is in its loader at once).
inline SerialTiming short_pause() {
    SerialTiming timing;
    timing.jump_pause = std::chrono::milliseconds(10);
    return timing;
}

}  // namespace vorlax::test
