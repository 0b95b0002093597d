#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorlax::emulator {

// "Ping", "InitPkt", ... for an opcode, "opcode N" for an unknown one.
std::string op_name(std::uint8_t code);
// An opcode by its name or its number; nothing for neither.
std::optional<std::uint8_t> parse_op(const std::string& text);

// How the emulated device misbehaves, for trying the tool's failure paths.
struct Faults {
    enum class Jump { Answer, Ignore, Late };
    Jump jump = Jump::Answer;
    std::chrono::milliseconds late_jump_delay{5500};
    std::map<std::uint8_t, std::uint8_t> result;  // opcode -> forced result byte
    std::set<std::uint8_t> short_answer;          // opcodes answered with 255 bytes
    std::set<std::uint8_t> long_answer;           // opcodes answered with 300 bytes
    std::set<std::uint8_t> wrong_marker;          // opcodes answered with 0x55 in place of 0xAA
    std::set<std::uint8_t> wrong_opcode;          // opcodes answered as if another command had come
    std::map<std::uint8_t, std::chrono::milliseconds> delay;  // opcode -> answered this much later
};

// What the device does with one command frame.
struct Reply {
    std::vector<std::uint8_t> bytes;  // empty: no answer at all
    std::chrono::milliseconds delay{0};
    bool activated = false;  // the device resets after this answer
};

// The device's boot loader as the update protocol sees it: it answers every
// opcode, checks the init packet's CRC, each block's offset, size and CRC, the
// piece lengths and the zero padding of every frame, reassembles the image and
// validates it against the init packet. A check that fails answers Fail and is
// reported on `events` (if any); `log` (if any) gets one line per frame received.
class EmulatedDevice {
public:
    static constexpr std::size_t FRAME_SIZE = 256;
    using Frame = std::array<std::uint8_t, FRAME_SIZE>;

    EmulatedDevice(Faults faults, std::string image_path, std::FILE* events, std::FILE* log);

    Reply handle(const Frame& frame);

    // The log line of a frame: its opcode's name and its fields, e.g.
    // "Pkt_header 0 4096 1a2b3c4d" (offset, size, CRC) or "Pkt 253".
    static std::string describe(const Frame& frame);
    // The image as far as it has been received in whole blocks.
    const std::vector<std::uint8_t>& image() const { return image_; }

private:
    std::uint8_t check(const Frame& frame, bool& activated);
    std::uint8_t init_pkt(const std::uint8_t* packet);
    std::uint8_t pkt_header(const std::uint8_t* payload);
    std::uint8_t pkt(const std::uint8_t* payload);
    std::uint8_t post_validate();
    std::uint8_t refuse(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void event(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Faults faults_;
    std::string image_path_;
    std::FILE* events_;
    std::FILE* log_;

    // What the init packet announced, and what has arrived since.
    bool announced_ = false;
    std::uint32_t app_start_address_ = 0, app_size_ = 0, app_crc_ = 0, app_version_ = 0;
    std::vector<std::uint8_t> image_;
    bool in_block_ = false;
    std::uint32_t block_offset_ = 0, block_size_ = 0, block_crc_ = 0;
    std::vector<std::uint8_t> block_;
    bool validated_ = false;
};

}  // namespace vorlax::emulator
