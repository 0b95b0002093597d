/*
 * Answers update-protocol frames as a boot loader would and can be told to misbehave. handle()
 * logs a frame, settles the cases that get no answer, lets check() judge the padding and pass the
 * payload to the step for its opcode, then builds the answer and lays the configured faults over
 * it. The steps share the member state and depend on order: an init packet, then for each block a
 * header followed by its pieces, then PostValidate, then ActivateReset. A header, piece,
 * PostValidate or ActivateReset out of turn is refused with FAIL.
 */
#include "emulated_device.h"

#include <algorithm>
#include <cstdarg>

#include "base/hex_text.h"
#include "crc/crc32_2.h"
#include "os/file_io.h"
#include "records/record_writer.h"
#include "serial/jump_pattern.h"

namespace vorlax::emulator {

namespace {

// The boot loader's side of the protocol, stated here on its own: were these
// the tool's own constants, a wrong opcode or size in the tool would pass
// every protocol test.
enum class Opcode : std::uint8_t {
    // The values run from 1 to 7 without a gap, and the wrong_opcode fault in handle() counts on
    // that to pick another valid opcode.
    Ping = 0x01,
    InitPkt = 0x02,
    Pkt_header = 0x03,
    Pkt = 0x04,
    PostValidate = 0x05,
    ActivateReset = 0x06,
    JumpToMasterBoot = 0x07,
};
constexpr std::uint8_t MARKER = 0xAA;         // byte 0 of every frame, both ways
constexpr std::size_t INIT_PACKET_SIZE = 60;  // its CRC, four words, 40 reserved bytes
constexpr std::size_t BLOCK_SIZE = 4096;      // the image is announced block by block
constexpr std::size_t PIECE_SIZE = 253;       // of a block, per Pkt frame
constexpr std::uint8_t SUCCESS = 0x00;        // byte 2 of an answer
constexpr std::uint8_t FAIL = 0x01;
// The emulator keeps the whole image in memory; a real loader writes flash.
constexpr std::uint32_t MAX_IMAGE = 64u << 20;

constexpr std::uint8_t op(Opcode code) {
    return static_cast<std::uint8_t>(code);
}

const std::map<std::uint8_t, std::string>& op_names() {
    static const std::map<std::uint8_t, std::string> names = {
        {op(Opcode::Ping), "Ping"},
        {op(Opcode::InitPkt), "InitPkt"},
        {op(Opcode::Pkt_header), "Pkt_header"},
        {op(Opcode::Pkt), "Pkt"},
        {op(Opcode::PostValidate), "PostValidate"},
        {op(Opcode::ActivateReset), "ActivateReset"},
        {op(Opcode::JumpToMasterBoot), "JumpToMasterBoot"},
    };
    return names;
}

// Bytes of the frame that the opcode's payload uses, marker and opcode included.
std::size_t used_bytes(const EmulatedDevice::Frame& frame) {
    switch (static_cast<Opcode>(frame[1])) {
        case Opcode::InitPkt:
            return 2 + INIT_PACKET_SIZE;
        case Opcode::Pkt_header:
            return 2 + 12;
        case Opcode::Pkt:
            // The length byte is clamped because the result becomes an iterator offset in check():
            // 253 gives 3 + 253 = 256, the frame's end, while an unclamped 255 would give 258.
            // pkt() refuses the bad length afterwards.
            return 3 + std::min<std::size_t>(frame[2], PIECE_SIZE);
        case Opcode::JumpToMasterBoot:
            return 2 + JUMP_PATTERN.size();
        default:
            return 2;
    }
}

}  // namespace

std::string op_name(std::uint8_t code) {
    const auto it = op_names().find(code);
    return it != op_names().end() ? it->second : "opcode " + std::to_string(code);
}

std::optional<std::uint8_t> parse_op(const std::string& text) {
    for (const auto& [code, name] : op_names())
        if (name == text) return code;
    // Three digits at most keep std::stoi within int; "300" still gets this far and is turned away
    // by the test against 255.
    if (!text.empty() && text.size() <= 3 && std::all_of(text.begin(), text.end(), ::isdigit)) {
        const int value = std::stoi(text);
        if (value <= 255) return static_cast<std::uint8_t>(value);
    }
    return std::nullopt;
}

EmulatedDevice::EmulatedDevice(Faults faults, std::string image_path, std::FILE* events, std::FILE* log)
    : faults_(std::move(faults)), image_path_(std::move(image_path)), events_(events), log_(log) {}

Reply EmulatedDevice::handle(const Frame& frame) {
    if (log_) {
        std::fprintf(log_, "%s\n", describe(frame).c_str());
        std::fflush(log_);
    }
    Reply reply;
    if (frame[0] != MARKER) {
        event("frame without the 0xAA marker: not answered");
        return reply;
    }
    const std::uint8_t code = frame[1];
    if (code == op(Opcode::JumpToMasterBoot)) {
        // Compared before check(), so a wrong pattern leaves reply.bytes empty and meets silence,
        // whereas the right pattern followed by nonzero padding gets an answer carrying FAIL.
        if (!std::equal(JUMP_PATTERN.begin(), JUMP_PATTERN.end(), frame.begin() + 2)) {
            // The application only jumps on the agreed pattern.
            event("jump request with the wrong pattern %02x %02x %02x: not answered", frame[2], frame[3],
                  frame[4]);
            return reply;
        }
        if (faults_.jump == Faults::Jump::Ignore) {
            event("jump request: ignored");
            return reply;
        }
        if (faults_.jump == Faults::Jump::Late) {
            event("jump request: answering late, after %lld ms",
                  static_cast<long long>(faults_.late_jump_delay.count()));
            reply.delay = faults_.late_jump_delay;
        } else {
            event("jump request: answered");
        }
    }

    // Comes after the jump handling, so a delay set for the jump opcode replaces late_jump_delay
    // and is not added to it.
    if (const auto late = faults_.delay.find(code); late != faults_.delay.end()) {
        event("%s: answering after %lld ms as told", op_name(code).c_str(),
              static_cast<long long>(late->second.count()));
        reply.delay = late->second;
    }
    // Runs even when the result is forced below: a good Pkt forced to FAIL has still been added to
    // the block, and a forced SUCCESS does not make refused data count. reply.activated likewise
    // follows the check, not the forced byte.
    std::uint8_t result = check(frame, reply.activated);
    if (const auto forced = faults_.result.find(code); forced != faults_.result.end()) {
        result = forced->second;
        event("%s: answering with result %u as told", op_name(code).c_str(), result);
    }
    std::size_t length = FRAME_SIZE;
    // An opcode in both sets gets 300 bytes, since the second test overwrites the first. Either
    // length leaves room for the three leading bytes written below.
    if (faults_.short_answer.contains(code)) length = 255;
    if (faults_.long_answer.contains(code)) length = 300;
    reply.bytes.assign(length, 0);
    reply.bytes[0] = MARKER;
    reply.bytes[1] = code;
    reply.bytes[2] = result;
    if (faults_.wrong_marker.contains(code)) {
        reply.bytes[0] = 0x55;
        event("%s: answering without the frame marker as told", op_name(code).c_str());
    }
    if (faults_.wrong_opcode.contains(code)) {
        // The opcode of the next command, as from a loader one frame ahead.
        reply.bytes[1] = static_cast<std::uint8_t>(code % 7 + 1);
        event("%s: answering as %s as told", op_name(code).c_str(), op_name(reply.bytes[1]).c_str());
    }
    // The bytes past a frame's end come from the next frame a real device
    // would send; here they make up something that is plainly no frame.
    std::fill(reply.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(length, FRAME_SIZE)),
              reply.bytes.end(), 0x55);
    return reply;
}

std::uint8_t EmulatedDevice::check(const Frame& frame, bool& activated) {
    const std::size_t used = used_bytes(frame);
    // A Pkt with length byte 10 uses 13 bytes, so bytes 13 to 255 must be zero. This comes before
    // the dispatch, so a badly padded frame changes no transfer state.
    if (std::any_of(frame.begin() + static_cast<std::ptrdiff_t>(used), frame.end(),
                    [](std::uint8_t b) { return b != 0; }))
        return refuse("%s: bytes after the payload are not zero", op_name(frame[1]).c_str());

    switch (static_cast<Opcode>(frame[1])) {
        case Opcode::JumpToMasterBoot:
            return SUCCESS;
        case Opcode::Ping:
            event("ping");
            return SUCCESS;
        case Opcode::InitPkt:
            return init_pkt(frame.data() + 2);
        case Opcode::Pkt_header:
            return pkt_header(frame.data() + 2);
        case Opcode::Pkt:
            return pkt(frame.data() + 2);
        case Opcode::PostValidate:
            return post_validate();
        case Opcode::ActivateReset:
            if (!validated_) return refuse("ActivateReset: no validated image to activate");
            event("activated; resetting");
            activated = true;
            // One validation allows one activation; a second ActivateReset is refused until
            // PostValidate passes again.
            validated_ = false;
            return SUCCESS;
    }
    return refuse("unknown opcode %u", frame[1]);
}

std::uint8_t EmulatedDevice::init_pkt(const std::uint8_t* packet) {
    // Progress is dropped before anything is checked, so even a refused init packet ends the
    // transfer under way, and only a good one can start the next.
    announced_ = false;
    validated_ = false;
    in_block_ = false;
    image_.clear();
    const std::uint32_t crc = get_le32(packet);
    const std::uint32_t computed = CRC32_2().from_array(packet + 4, INIT_PACKET_SIZE - 4);
    if (crc != computed) return refuse("init packet: CRC 0x%08X, but its bytes give 0x%08X", crc, computed);
    if (std::any_of(packet + 20, packet + INIT_PACKET_SIZE, [](std::uint8_t b) { return b != 0xFF; }))
        return refuse("init packet: reserved bytes are not 0xFF");
    app_start_address_ = get_le32(packet + 4);
    app_size_ = get_le32(packet + 8);
    app_crc_ = get_le32(packet + 12);
    app_version_ = get_le32(packet + 16);
    if (app_size_ > MAX_IMAGE) return refuse("init packet: image of %u bytes is too large", app_size_);
    image_.reserve(app_size_);
    // Set only once the checks above have passed, as pkt_header() and post_validate() take it to
    // mean that the app_ fields can be used.
    announced_ = true;
    event("init packet: image of %u bytes, CRC 0x%08X, start address 0x%08X, version 0x%08X", app_size_,
          app_crc_, app_start_address_, app_version_);
    return SUCCESS;
}

std::uint8_t EmulatedDevice::pkt_header(const std::uint8_t* payload) {
    if (!announced_) return refuse("Pkt_header before an init packet");
    if (in_block_) return refuse("Pkt_header before the previous block was complete");
    const std::uint32_t offset = get_le32(payload);
    const std::uint32_t size = get_le32(payload + 4);
    // A full block, or what remains for the last one: an image of 10000 bytes comes as 4096, 4096
    // and 1808. The subtraction cannot wrap, because image_ grows only by blocks of this size.
    const std::uint32_t expected_size = std::min<std::uint32_t>(
        static_cast<std::uint32_t>(BLOCK_SIZE), app_size_ - static_cast<std::uint32_t>(image_.size()));
    if (offset != image_.size())
        return refuse("Pkt_header: block offset %u, expected %zu", offset, image_.size());
    // Once the image is complete expected_size is 0, so a header announcing 0 bytes would match
    // it; the separate test for 0 refuses that.
    if (size == 0 || size != expected_size)
        return refuse("Pkt_header: block size %u, expected %u", size, expected_size);
    block_offset_ = offset;
    block_size_ = size;
    block_crc_ = get_le32(payload + 8);
    block_.clear();
    in_block_ = true;
    return SUCCESS;
}

std::uint8_t EmulatedDevice::pkt(const std::uint8_t* payload) {
    if (!in_block_) return refuse("Pkt outside a block");
    const std::size_t length = payload[0];
    const std::size_t left = block_size_ - block_.size();
    // Each piece but the last must be full: a 4096-byte block takes 16 pieces of 253 bytes and one
    // of 48.
    const std::size_t expected = std::min(left, PIECE_SIZE);
    if (length != expected) return refuse("Pkt: piece of %zu bytes, expected %zu", length, expected);
    block_.insert(block_.end(), payload + 1, payload + 1 + length);
    if (block_.size() < block_size_) return SUCCESS;

    // The block is over whether its CRC matches or not. On a mismatch image_ stays as it was, so
    // the same offset is expected again and the block can be resent, starting with its header.
    in_block_ = false;
    const std::uint32_t computed = CRC32_2().from_array(block_);
    if (computed != block_crc_)
        return refuse("block at %u: CRC 0x%08X announced, its bytes give 0x%08X", block_offset_, block_crc_,
                      computed);
    image_.insert(image_.end(), block_.begin(), block_.end());
    return SUCCESS;
}

std::uint8_t EmulatedDevice::post_validate() {
    if (!announced_) return refuse("PostValidate before an init packet");
    if (in_block_ || image_.size() != app_size_)
        return refuse("PostValidate: %zu of %u bytes received", image_.size(), app_size_);
    const std::uint32_t computed = CRC32_2().from_array(image_);
    if (computed != app_crc_)
        return refuse("PostValidate: image CRC 0x%08X, the init packet announced 0x%08X", computed, app_crc_);
    if (!image_path_.empty()) write_file_atomic(image_path_, image_);
    event("image received: %u bytes, CRC 0x%08X matches%s%s", app_size_, computed,
          image_path_.empty() ? "" : "; written to ", image_path_.c_str());
    validated_ = true;
    return SUCCESS;
}

namespace {

void print_event(std::FILE* out, const char* prefix, const char* format, va_list args) {
    if (!out) return;
    std::fputs(prefix, out);
    std::vfprintf(out, format, args);
    std::fputc('\n', out);
    std::fflush(out);
}

}  // namespace

// printf-style, so the compiler checks every format against its arguments.
std::uint8_t EmulatedDevice::refuse(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
    va_list args;
    va_start(args, format);
    print_event(events_, "refused: ", format, args);
    va_end(args);
    // Returning FAIL lets a check report and fail in one statement, return refuse(...).
    return FAIL;
}

void EmulatedDevice::event(const char* format, ...) {  // NOLINT(cert-dcl50-cpp): printf-style, as refuse
    va_list args;
    va_start(args, format);
    print_event(events_, "", format, args);
    va_end(args);
}

std::string EmulatedDevice::describe(const Frame& frame) {
    std::string text = op_name(frame[1]);
    // Exactly large enough for the longest Pkt_header text: three spaces, two numbers of up to 10
    // digits, 8 hex digits and the terminator make 32.
    char fields[32];
    switch (static_cast<Opcode>(frame[1])) {
        case Opcode::JumpToMasterBoot:
            return text + " " + hex_bytes(std::span(frame).subspan(2, JUMP_PATTERN.size()));
        case Opcode::InitPkt:
            return text + " " + hex_bytes(std::span(frame).subspan(2, INIT_PACKET_SIZE));
        case Opcode::Pkt_header:
            std::snprintf(fields, sizeof fields, " %u %u %08x", get_le32(&frame[2]), get_le32(&frame[6]),
                          get_le32(&frame[10]));
            return text + fields;
        case Opcode::Pkt:
            return text + " " + std::to_string(frame[2]);
        default:
            return text;
    }
}

}  // namespace vorlax::emulator
