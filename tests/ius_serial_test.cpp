#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "emulator_process.h"
#include "error.h"
#include "ius_serial.h"
#include "jump_pattern.h"
#include "test_support.h"

namespace vorlax {
namespace {

using emulator::EmulatorProcess;
using test::TempDir;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> random_image(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng());
    return bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The frames a device must see for an image of `size` bytes, as the emulator
// logs them (block CRCs left out): blocks of 4096 from offset 0, each sent as
// pieces of 253 and the remainder.
std::vector<std::string> expected_frames(std::size_t size) {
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

// One emulated device in a temporary folder: the image it reassembles, the
// log of the frames it received, and its event output.
struct Device {
    TempDir dir;
    EmulatorProcess emulator;
    explicit Device(std::vector<std::string> faults = {})
        : emulator(with_files(std::move(faults)), dir / "events.txt") {}

    std::vector<std::string> with_files(std::vector<std::string> args) const {
        args.insert(args.end(), {"--image", dir / "received.bin", "--log", dir / "frames.log"});
        return args;
    }
    // The logged frames, without the parts the test does not predict.
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        for (std::string line : lines_of(test::read_text(dir / "frames.log"))) {
            if (line.rfind("InitPkt ", 0) == 0) line = "InitPkt";
            if (line.rfind("Pkt_header ", 0) == 0) line = line.substr(0, line.rfind(' '));
            out.push_back(line);
        }
        return out;
    }
    std::string log() const { return test::read_text(dir / "frames.log"); }
    std::vector<std::uint8_t> received() const { return test::read_bytes(dir / "received.bin"); }
};

test::RunResult update(const Device& device, const std::string& image,
                       const std::string& address = "0x00010000", const std::string& version = "0x00000100") {
    return test::run_vorlax({"ius", "serial", image, "--app_start_address", address, "--app_version", version,
                             "--serial_port", device.emulator.port()});
}

// "\r\n {size} bytes Image Update Complete in {t:.2f}s" ends the output; returns t.
double completion_seconds(const std::string& out, std::size_t size) {
    const std::regex line("\r\n " + std::to_string(size) +
                          " bytes Image Update Complete in ([0-9]+\\.[0-9]{2})s\n$");
    std::smatch m;
    if (!std::regex_search(out, m, line)) return -1;
    return std::stod(m[1]);
}

class ImageSize : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ImageSize, UpdateReassemblesTheImageFrameByFrame) {
    const std::size_t size = GetParam();
    Device device;
    const std::vector<std::uint8_t> image = random_image(size, static_cast<unsigned>(size));
    test::write_bytes(device.dir / "app.bin", image);

    const auto r = update(device, device.dir / "app.bin");
    ASSERT_EQ(r.status, 0) << r.err << device.emulator.events();
    EXPECT_EQ(r.err, "");
    EXPECT_GE(completion_seconds(r.out, size), 1.0) << r.out;
    EXPECT_EQ(device.received(), image);
    EXPECT_EQ(device.frames(), expected_frames(size));
    // Not a terminal: plain lines, no redraws; the only carriage return is the
    // completion line's own.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), r.out.rfind("\r\n "));
    EXPECT_EQ(r.out.rfind("Serial Image Update In Progress: ", 0), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Serial, ImageSize,
                         ::testing::Values(0,     // empty: no block at all
                                           1,     // one piece of one byte
                                           253,   // exactly one full piece, no empty piece after it
                                           4096,  // one full block: 16 pieces of 253 and one of 48
                                           4097,  // a second block of one byte at offset 4096
                                           3 * 4096 + 1000));  // several blocks and a short last one

TEST(IusSerial, InitPacketOfTheWorkedExample) {
    Device device;
    test::write_text(device.dir / "abc.bin", "abc");
    const auto r = update(device, device.dir / "abc.bin", "0x00001000", "0x00000100");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string init_pkt =
        "6e2642b4"               // crc 0xB442266E of the 56 bytes after it
        "00100000"               // app_start_address 0x00001000
        "03000000"               // app_size 3
        "8c44739b"               // app_crc 0x9B73448C of "abc"
        "00010000"               // app_version 0x00000100
        + std::string(80, 'f');  // reserve: 40 bytes of 0xFF
    EXPECT_NE(device.log().find("\nInitPkt " + init_pkt + "\n"), std::string::npos) << device.log();
}

TEST(IusSerial, ProgressIsReportedPerAcknowledgedBlock) {
    for (const auto& [size, steps] :
         std::vector<std::pair<std::size_t, std::vector<std::uint64_t>>>{
             {4097, {4096, 1}},  // a full block, then the one-byte rest
             {0, {}}})           // an empty image reports nothing
    {
        Device device;
        test::write_bytes(device.dir / "app.bin", random_image(size, 3));
        std::vector<std::uint64_t> calls;
        std::vector<std::string> notices;
        IUS_SERIAL ius(
            device.emulator.port(), [&](std::uint64_t n) { calls.push_back(n); },
            [&](std::string_view text) { notices.emplace_back(text); });
        ius.start(device.dir / "app.bin", "0x00010000", "0x00000100");
        EXPECT_EQ(calls, steps) << size;
        EXPECT_TRUE(notices.empty());
    }
}

struct FailureCase {
    std::vector<std::string> faults;  // emulator options
    std::string message;              // on stderr; empty: the update completes
    std::string last_frame;           // nothing is sent after a failure
    bool at_once = false;             // ends before any response wait could run out
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    for (const auto& f : c.faults)
        *os << f << ' ';
    *os << "-> " << (c.message.empty() ? "completes" : c.message);
}

class DeviceFault : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DeviceFault, EndsTheUpdateWithItsMessage) {
    const FailureCase& c = GetParam();
    Device device(c.faults);
    test::write_bytes(device.dir / "app.bin", random_image(5000, 5));
    const auto begin = Clock::now();
    const auto r = update(device, device.dir / "app.bin");
    // The 1-second pause, and not one of the 5-second waits.
    if (c.at_once) {
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
    }
    const bool jump_reported = r.out.find("JumpToMasterBoot Not or Wrong Response.\n") != std::string::npos;
    EXPECT_EQ(jump_reported, c.faults[1] == "JumpToMasterBoot") << r.out;
    if (c.message.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(device.received(), random_image(5000, 5));
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out.find("Image Update Complete"), std::string::npos);
    EXPECT_EQ(device.frames().back(), c.last_frame);
}

INSTANTIATE_TEST_SUITE_P(
    Serial, DeviceFault,
    ::testing::Values(
        FailureCase{{"--result", "Ping=1"}, "", ""},  // the ping's result byte is not examined
        FailureCase{{"--result", "InitPkt=1"}, "Init pkt response fail.", "InitPkt"},
        FailureCase{{"--result", "Pkt_header=1"}, "Pkt_header response fail.", "Pkt_header 0 4096"},
        FailureCase{{"--result", "Pkt=1"}, "Pkt response fail.", "Pkt 253"},
        FailureCase{{"--result", "PostValidate=1"}, "Post Validate response fail.", "PostValidate"},
        FailureCase{
            {"--result", "ActivateReset=5"}, "ActivateReset response fail. error --> 5", "ActivateReset"},
        // 300 bytes: the 44 beyond the frame are read first by the next step.
        FailureCase{{"--long", "InitPkt"}, "Pkt_header Not or Wrong Response.", "Pkt_header 0 4096"},
        // 255 bytes are judged once the whole 5-second wait has run out.
        FailureCase{{"--short", "Pkt"}, "Pkt Not or Wrong Response.", "Pkt 253"},
        // A whole frame with the wrong marker or opcode ends the step at once.
        FailureCase{{"--wrong_marker", "JumpToMasterBoot"}, "", "", true},  // reported, not fatal
        FailureCase{{"--wrong_opcode", "Ping"}, "Ping Not or Wrong Response.", "Ping", true},
        FailureCase{{"--wrong_marker", "InitPkt"}, "Init pkt Not or Wrong Response.", "InitPkt", true},
        FailureCase{
            {"--wrong_opcode", "Pkt_header"}, "Pkt_header Not or Wrong Response.", "Pkt_header 0 4096", true},
        FailureCase{{"--wrong_marker", "Pkt"}, "Pkt Not or Wrong Response.", "Pkt 253", true},
        FailureCase{
            {"--wrong_opcode", "PostValidate"}, "Post Validate Not or Wrong Response.", "PostValidate", true},
        FailureCase{{"--wrong_marker", "ActivateReset"},
                    "ActivateReset Not or Wrong Response.",
                    "ActivateReset",
                    true}));

TEST(IusSerial, IgnoredJumpRequestIsReportedAndTheUpdateCompletes) {
    Device device({"--jump", "ignore"});
    test::write_bytes(device.dir / "app.bin", random_image(300, 7));
    const auto r = update(device, device.dir / "app.bin");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nJumpToMasterBoot Not or Wrong Response.\n"), std::string::npos) << r.out;
    // The jump request's 5-second wait and the 1-second pause.
    EXPECT_GE(completion_seconds(r.out, 300), 6.0) << r.out;
    EXPECT_EQ(device.received(), random_image(300, 7));
}

TEST(IusSerial, LateJumpAnswerIsReadByThePingWhichFails) {
    Device device({"--jump", "late", "--late_jump_ms", "5300"});
    test::write_bytes(device.dir / "app.bin", random_image(300, 7));
    const auto r = update(device, device.dir / "app.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Ping Not or Wrong Response.\n");
    EXPECT_EQ(device.frames().back(), "Ping");
}

TEST(IusSerial, UnpluggedDeviceFailsFast) {
    Device device({"--hangup_after", "20"});
    test::write_bytes(device.dir / "app.bin", random_image(20000, 9));
    const auto begin = Clock::now();
    const auto r = update(device, device.dir / "app.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("exception : ", 0), 0u) << r.err;
    // The 1-second pause, and not the 5-second wait of the frame in flight.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
}

TEST(IusSerial, PortHeldByAnotherProgramFailsBeforeAnyFrame) {
    Device device;
    test::write_text(device.dir / "app.bin", "abc");
    SERIAL_TRANSPORT holder(device.emulator.port(), IUS_SERIAL::BAUDRATE);
    holder.open();
    const auto r = update(device, device.dir / "app.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "exception : " + device.emulator.port() + ": the port is in use by another program\n");
    EXPECT_EQ(device.log(), "") << "no frame may reach the device";
}

TEST(IusSerial, MissingPortFails) {
    TempDir dir;
    test::write_text(dir / "app.bin", "abc");
    const auto r = test::run_vorlax({"ius", "serial", dir / "app.bin", "--app_start_address", "0x1000",
                                     "--app_version", "0x1", "--serial_port", dir / "ttyNONE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("exception : ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

TEST(IusSerial, BadInputFailsBeforeTheDeviceIsTouched) {
    struct Case {
        std::string image, address, version, message_part;
    };
    Device device;
    test::write_text(device.dir / "app.bin", "abc");
    for (const Case& c : {
             Case{"missing.bin", "0x1000", "0x1", "missing.bin"},
             Case{"app.bin", "0xzz", "0x1", ""},
             Case{"app.bin", "0x1000", "0x", ""},
             // Would not fit its word: refused before the device leaves its application.
             Case{"app.bin", "0x100000000", "0x1", "app_start_address"},
         }) {
        const auto r = update(device, device.dir / c.image, c.address, c.version);
        EXPECT_EQ(r.status, 1) << c.address;
        EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("exception"), std::string::npos) << r.err;
    }
    EXPECT_EQ(device.log(), "") << "no frame may reach the device";
}

TEST(IusSerial, FourPortsUpdateAtOnce) {
    std::vector<std::unique_ptr<Device>> devices;
    devices.reserve(4);
    for (int i = 0; i < 4; ++i)
        devices.push_back(std::make_unique<Device>());
    std::vector<test::RunResult> results(4);
    std::vector<std::thread> lines;
    for (int i = 0; i < 4; ++i) {
        test::write_bytes(devices[i]->dir / "app.bin", random_image(9000 + 1000 * i, 20 + i));
        lines.emplace_back([&, i] { results[i] = update(*devices[i], devices[i]->dir / "app.bin"); });
    }
    for (auto& t : lines)
        t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i].status, 0) << results[i].err;
        EXPECT_EQ(devices[i]->received(), random_image(9000 + 1000 * i, 20 + i)) << i;
    }
}

}  // namespace
}  // namespace vorlax
