#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "base/error.h"
#include "emulated_device.h"
#include "memory_line.h"
#include "serial/ius_serial.h"
#include "serial/jump_pattern.h"
#include "serial/serial_update.h"
#ifndef _WIN32
#include "support/emulator_device.h"
#endif
#include "support/test_support.h"
#include "support/update_frames.h"

namespace vorlax {
namespace {

using emulator::EmulatedDevice;
using emulator::Faults;
using emulator::MemoryLine;
using test::expected_frames;
using test::random_image;
using test::TempDir;
using test::without_checksums;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The quiet the line keeps after the open before the first frame, the pause
// after the jump request and the wait of most steps.
constexpr std::chrono::milliseconds QUIET = 50ms;
constexpr std::chrono::milliseconds PAUSE = 1s;
constexpr std::chrono::milliseconds WAIT = SERIAL_TRANSPORT::DEFAULT_TIMEOUT;

// What the emulated device reports, collected in memory.
class EventText {
public:
#ifdef _WIN32
    // No memory streams on Windows: a temporary file, read back.
    EventText() : file_(std::tmpfile()) {
        if (!file_) throw std::runtime_error("tmpfile failed");
    }
    ~EventText() {
        (void)std::fclose(file_);
    }
    std::string text() const {
        (void)std::fflush(file_);
        const long size = std::ftell(file_);
        std::string text(static_cast<std::size_t>(size), '\0');
        std::rewind(file_);
        text.resize(std::fread(text.data(), 1, text.size(), file_));
        (void)std::fseek(file_, 0, SEEK_END);
        return text;
    }
#else
    EventText() : file_(::open_memstream(&data_, &size_)) {
        if (!file_) throw std::runtime_error("open_memstream failed");
    }
    ~EventText() {
        (void)std::fclose(file_);
        std::free(data_);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
    }
    std::string text() const {
        (void)std::fflush(file_);
        return {data_, size_};
    }
#endif
    EventText(const EventText&) = delete;
    EventText& operator=(const EventText&) = delete;

    std::FILE* file() const {
        return file_;
    }

private:
#ifndef _WIN32
    char* data_ = nullptr;
    std::size_t size_ = 0;
#endif
    std::FILE* file_;
};

// The emulated boot loader on an in-memory line: an update against it runs in
// virtual time, so a wait that runs out costs nothing and is measured exactly.
struct MemoryDevice {
    TempDir dir;
    EventText events;
    EmulatedDevice device;
    MemoryLine line;
    // Each progress report: the bytes, and how many answers had been read by then.
    std::vector<std::pair<std::uint64_t, std::size_t>> progress;
    std::vector<std::string> notices;
    std::ostringstream warned;
    Warnings warnings{warned};

    explicit MemoryDevice(Faults faults = {})
        : device(std::move(faults), "", events.file(), nullptr), line(device) {}
    explicit MemoryDevice(
        const std::function<emulator::Reply(EmulatedDevice&, const MemoryLine::Frame&)>& answer,
        Faults faults = {})
        : device(std::move(faults), "", events.file(), nullptr),
          line([this, answer](const MemoryLine::Frame& frame) { return answer(device, frame); }) {}

    // Runs one update of the image at `path`; the failure's message, or
    // nothing when it completes.
    std::string update(const std::string& path, const std::string& address = "0x00010000",
                       const std::string& version = "0x00000100",
                       IUS_SERIAL::NoticeCallback notice = nullptr) {
        if (!notice) notice = [this](std::string_view text) { notices.emplace_back(text); };
        IUS_SERIAL ius(
            line, [this](std::uint64_t n) { progress.emplace_back(n, line.receipts().size()); }, notice);
        try {
            ius.start(path, address, version, warnings, nullptr);
        } catch (const Error& e) {
            return e.what();
        }
        return "";
    }
    std::string image_file(const std::vector<std::uint8_t>& bytes) const {
        test::write_bytes(dir / "app.bin", bytes);
        return dir / "app.bin";
    }
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        for (const auto& frame : line.frames())
            out.push_back(without_checksums(EmulatedDevice::describe(frame)));
        return out;
    }
};

class IusSerialImageSize : public ::testing::TestWithParam<std::size_t> {};

TEST_P(IusSerialImageSize, UpdateReassemblesTheImageFrameByFrame) {
    const std::size_t size = GetParam();
    MemoryDevice d;
    const std::vector<std::uint8_t> image = random_image(size, static_cast<unsigned>(size));
    ASSERT_EQ(d.update(d.image_file(image)), "") << d.events.text();
    EXPECT_EQ(d.device.image(), image);
    EXPECT_EQ(d.frames(), expected_frames(size));
    // Every answer came at once: the quiet after the open and the pause are
    // the only time that passed.
    EXPECT_EQ(d.line.now(), QUIET + PAUSE);
    EXPECT_TRUE(d.notices.empty());
}

INSTANTIATE_TEST_SUITE_P(Serial, IusSerialImageSize,
                         ::testing::Values(0,     // empty: no block at all
                                           1,     // one piece of one byte
                                           253,   // exactly one full piece, no empty piece after it
                                           4096,  // one full block: 16 pieces of 253 and one of 48
                                           4097,  // a second block of one byte at offset 4096
                                           3 * 4096 + 1000));  // several blocks and a short last one

TEST(IusSerial, InitPacketOfTheWorkedExample) {
    MemoryDevice d;
    test::write_text(d.dir / "abc.bin", "abc");
    ASSERT_EQ(d.update(d.dir / "abc.bin", "0x00001000", "0x00000100"), "");
    const std::string init_pkt =
        "6e2642b4"               // crc 0xB442266E of the 56 bytes after it
        "00100000"               // app_start_address 0x00001000
        "03000000"               // app_size 3
        "8c44739b"               // app_crc 0x9B73448C of "abc"
        "00010000"               // app_version 0x00000100
        + std::string(80, 'f');  // reserve: 40 bytes of 0xFF
    ASSERT_GE(d.line.frames().size(), 3u);
    EXPECT_EQ(EmulatedDevice::describe(d.line.frames()[2]), "InitPkt " + init_pkt);
}

// Every kind of frame, as literal bytes from the protocol rather than from
// either side's constants: the marker 0xAA, the opcode, the payload, zeros to
// 256 bytes; and the answer, marker, opcode and result.
TEST(IusSerial, FramesOfTheWorkedExampleByteForByte) {
    using Bytes = std::vector<std::uint8_t>;
    MemoryDevice d;
    test::write_text(d.dir / "abc.bin", "abc");
    ASSERT_EQ(d.update(d.dir / "abc.bin", "0x00001000", "0x00000100"), "");
    const auto frame = [](Bytes bytes) {
        bytes.resize(256, 0x00);
        return bytes;
    };
    Bytes init = {0xAA, 0x02, 0x6E, 0x26, 0x42, 0xB4,  // CRC of the 56 bytes after it
                  0x00, 0x10, 0x00, 0x00,              // start address 0x00001000
                  0x03, 0x00, 0x00, 0x00,              // size 3
                  0x8C, 0x44, 0x73, 0x9B,              // CRC-32/MPEG-2 of "abc"
                  0x00, 0x01, 0x00, 0x00};             // version 0x00000100
    init.insert(init.end(), 40, 0xFF);                 // reserved
    const std::vector<Bytes> expected = {
        // The three pattern bytes are the build's contract with the firmware.
        frame({0xAA, 0x07, JUMP_PATTERN[0], JUMP_PATTERN[1], JUMP_PATTERN[2]}),
        frame({0xAA, 0x01}),
        frame(init),
        frame({0xAA, 0x03, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x8C, 0x44, 0x73, 0x9B}),
        frame({0xAA, 0x04, 0x03, 'a', 'b', 'c'}),
        frame({0xAA, 0x05}),
        frame({0xAA, 0x06}),
    };
    std::vector<Bytes> sent;
    for (const MemoryLine::Frame& f : d.line.frames())
        sent.emplace_back(f.begin(), f.end());
    EXPECT_EQ(sent, expected);
    ASSERT_EQ(sent.size(), expected.size());
    EXPECT_EQ(d.device.handle(d.line.frames()[1]).bytes, frame({0xAA, 0x01, 0x00}));
}

TEST(IusSerial, ProgressIsReportedPerAcknowledgedBlock) {
    using Reports = std::vector<std::pair<std::uint64_t, std::size_t>>;
    for (const auto& [size, reports] :
         std::vector<std::pair<std::size_t, Reports>>{
             // Jump request, ping and init packet, then a full block once its
             // header and 17 pieces are answered, then the one-byte rest.
             {4097, {{4096, 3 + 18}, {1, 3 + 18 + 2}}},
             {0, {}}})  // an empty image reports nothing
    {
        MemoryDevice d;
        ASSERT_EQ(d.update(d.image_file(random_image(size, 3))), "");
        EXPECT_EQ(d.progress, reports) << size;
        EXPECT_TRUE(d.notices.empty());
    }
}

Faults with_result(OP_CODE op, std::uint8_t result) {
    Faults f;
    f.result[static_cast<std::uint8_t>(op)] = result;
    return f;
}

Faults answered(std::set<std::uint8_t> Faults::*how, OP_CODE op) {
    Faults f;
    (f.*how).insert(static_cast<std::uint8_t>(op));
    return f;
}

struct FailureCase {
    std::string name;
    Faults faults;
    std::string message;                                // empty: the update completes
    std::string last_frame;                             // nothing is sent after a failure
    std::chrono::milliseconds elapsed = QUIET + PAUSE;  // virtual time when the update ended
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name << " -> " << (c.message.empty() ? "completes" : c.message);
}

class IusSerialDeviceFault : public ::testing::TestWithParam<FailureCase> {};

TEST_P(IusSerialDeviceFault, EndsTheUpdateWithItsMessage) {
    const FailureCase& c = GetParam();
    MemoryDevice d(c.faults);
    const auto image = random_image(5000, 5);
    const std::string failure = d.update(d.image_file(image));
    EXPECT_EQ(d.line.now(), c.elapsed);
    const bool jump_fault = c.name.find("JumpToMasterBoot") != std::string::npos;
    EXPECT_EQ(d.notices, jump_fault ? std::vector<std::string>{"JumpToMasterBoot Not or Wrong Response."}
                                    : std::vector<std::string>{});
    EXPECT_EQ(failure, c.message);
    if (c.message.empty()) {
        EXPECT_EQ(d.device.image(), image);
        return;
    }
    EXPECT_EQ(d.frames().back(), c.last_frame);
}

INSTANTIATE_TEST_SUITE_P(
    Serial, IusSerialDeviceFault,
    ::testing::Values(
        // The ping's result byte is not examined.
        FailureCase{"result Ping=1", with_result(OP_CODE::Ping, 1), "", ""},
        FailureCase{"result InitPkt=1", with_result(OP_CODE::InitPkt, 1), "Init pkt response fail.",
                    "InitPkt"},
        FailureCase{"result Pkt_header=1", with_result(OP_CODE::Pkt_header, 1), "Pkt_header response fail.",
                    "Pkt_header 0 4096"},
        FailureCase{"result Pkt=1", with_result(OP_CODE::Pkt, 1), "Pkt response fail.", "Pkt 253"},
        FailureCase{"result PostValidate=1", with_result(OP_CODE::PostValidate, 1),
                    "Post Validate response fail.", "PostValidate"},
        // The activation's result byte is named in the message.
        FailureCase{"result ActivateReset=5", with_result(OP_CODE::ActivateReset, 5),
                    "ActivateReset response fail. error --> 5", "ActivateReset"},
        FailureCase{"result ActivateReset=255", with_result(OP_CODE::ActivateReset, 255),
                    "ActivateReset response fail. error --> 255", "ActivateReset"},
        // 300 bytes: the 44 beyond the frame are read first by the next step,
        // whose 256 bytes are then complete at once.
        FailureCase{"long InitPkt", answered(&Faults::long_answer, OP_CODE::InitPkt),
                    "Pkt_header Not or Wrong Response.", "Pkt_header 0 4096"},
        // 255 bytes are judged once the whole 5-second wait has run out.
        FailureCase{"short Pkt", answered(&Faults::short_answer, OP_CODE::Pkt), "Pkt Not or Wrong Response.",
                    "Pkt 253", QUIET + PAUSE + WAIT},
        // A whole frame with the wrong marker or opcode ends the step at once.
        FailureCase{"wrong_marker JumpToMasterBoot",
                    answered(&Faults::wrong_marker, OP_CODE::JumpToMasterBoot), "",
                    ""},  // reported, not fatal
        FailureCase{"wrong_opcode Ping", answered(&Faults::wrong_opcode, OP_CODE::Ping),
                    "Ping Not or Wrong Response.", "Ping"},
        FailureCase{"wrong_marker InitPkt", answered(&Faults::wrong_marker, OP_CODE::InitPkt),
                    "Init pkt Not or Wrong Response.", "InitPkt"},
        FailureCase{"wrong_opcode Pkt_header", answered(&Faults::wrong_opcode, OP_CODE::Pkt_header),
                    "Pkt_header Not or Wrong Response.", "Pkt_header 0 4096"},
        FailureCase{"wrong_marker Pkt", answered(&Faults::wrong_marker, OP_CODE::Pkt),
                    "Pkt Not or Wrong Response.", "Pkt 253"},
        FailureCase{"wrong_opcode PostValidate", answered(&Faults::wrong_opcode, OP_CODE::PostValidate),
                    "Post Validate Not or Wrong Response.", "PostValidate"},
        FailureCase{"short ActivateReset", answered(&Faults::short_answer, OP_CODE::ActivateReset),
                    "ActivateReset Not or Wrong Response.", "ActivateReset", QUIET + PAUSE + 20s},
        FailureCase{"wrong_marker ActivateReset", answered(&Faults::wrong_marker, OP_CODE::ActivateReset),
                    "ActivateReset Not or Wrong Response.", "ActivateReset"}));

TEST(IusSerial, IgnoredJumpRequestIsReportedAndTheUpdateCompletes) {
    Faults faults;
    faults.jump = Faults::Jump::Ignore;
    MemoryDevice d(faults);
    const auto image = random_image(300, 7);
    std::ostringstream out;
    EXPECT_EQ(d.update(d.image_file(image), "0x00010000", "0x00000100", IUS_SERIAL::print_notice(out)), "");
    EXPECT_EQ(out.str(), "JumpToMasterBoot Not or Wrong Response.\n");
    // The quiet after the open, the jump request's 5-second wait and the pause.
    EXPECT_EQ(d.line.now(), QUIET + WAIT + PAUSE);
    EXPECT_EQ(d.device.image(), image);
}

// A jump answer that comes after the request's wait is never dropped: the
// ping reads it, whether it came during the pause or after the ping was sent,
// and the update ends there.
TEST(IusSerial, LateJumpAnswerIsReadByThePingWhichFails) {
    for (const std::chrono::milliseconds delay : {5300ms, 6500ms}) {
        Faults faults;
        faults.jump = Faults::Jump::Late;
        faults.late_jump_delay = delay;
        MemoryDevice d(faults);
        EXPECT_EQ(d.update(d.image_file(random_image(300, 7))), "Ping Not or Wrong Response.")
            << delay.count();
        EXPECT_EQ(d.notices, std::vector<std::string>{"JumpToMasterBoot Not or Wrong Response."});
        EXPECT_EQ(d.frames().back(), "Ping");
        ASSERT_EQ(d.line.receipts().size(), 2u);
        const auto& ping = d.line.receipts()[1];
        ASSERT_EQ(ping.bytes.size(), 256u);
        EXPECT_EQ(ping.bytes[1], static_cast<std::uint8_t>(OP_CODE::JumpToMasterBoot)) << delay.count();
        // Read as soon as the ping was sent, or as soon as it came after that.
        EXPECT_EQ(d.line.now(), std::max(QUIET + WAIT + PAUSE, QUIET + delay)) << delay.count();
        EXPECT_EQ(d.line.dropped(), 0u);
    }
}

// What a killed run's frame was answered with may still be on its way when
// the next run opens the port. What has arrived by the open is flushed; what
// comes after it is dropped until the line has been quiet for 50 ms, so that
// the jump request reads its own answer. A line never quiet that long within
// 1 s is warned of, and the update goes on.
TEST(IusSerial, StaleAnswerAfterTheOpenLeavesTheUpdateInStep) {
    std::vector<std::uint8_t> stale(256, 0);
    stale[0] = 0xAA;
    stale[1] = static_cast<std::uint8_t>(OP_CODE::Pkt);
    // A byte every 40 ms from 10 ms to `last`.
    const auto talking = [](std::chrono::milliseconds last) {
        std::vector<std::pair<std::chrono::milliseconds, std::size_t>> bytes;
        for (auto at = 10ms; at <= last; at += 40ms)
            bytes.emplace_back(at, 1);
        return bytes;
    };
    const std::string warning =
        "warning: the serial line kept talking after the port was opened: not quiet for 50 ms within 1 s; "
        "the update goes on, and what still arrives may be taken for an answer\n";
    struct Case {
        const char* how;
        std::vector<std::pair<std::chrono::milliseconds, std::size_t>> arrivals;  // when, how many bytes
        std::chrono::milliseconds jump_sent;
        bool warned;
    };
    for (const Case& c : {
             Case{"nothing", {}, QUIET, false},
             Case{"there at the open", {{0ms, 256}}, QUIET, false},
             // 256 bytes at 115200 baud take 22 ms.
             Case{"on its way", {{22ms, 256}}, 22ms + QUIET, false},
             Case{"in two parts", {{10ms, 100}, {45ms, 156}}, 45ms + QUIET, false},
             Case{"quiet just before the bound", talking(930ms), 930ms + QUIET, false},
             Case{"talking at the bound", talking(970ms), 1s, true},
         }) {
        MemoryDevice d;
        std::size_t sent = 0;
        for (const auto& [at, count] : c.arrivals) {
            d.line.arrive(std::span(stale).subspan(sent % 256, count), at);
            sent += count;
        }
        const auto image = random_image(5000, 9);
        EXPECT_EQ(d.update(d.image_file(image)), "") << c.how;
        EXPECT_TRUE(d.notices.empty()) << c.how;
        EXPECT_EQ(d.frames(), expected_frames(5000)) << c.how;
        EXPECT_EQ(d.device.image(), image) << c.how;
        EXPECT_EQ(d.line.dropped(), sent) << c.how;
        ASSERT_FALSE(d.line.receipts().empty());
        EXPECT_EQ(d.line.receipts()[0].began, c.jump_sent) << c.how;
        EXPECT_EQ(d.warned.str(), c.warned ? warning : "") << c.how;
    }
}

TEST(IusSerial, EachStepWaitsItsOwnTime) {
    // A device that never answers: every step's wait runs out in full, and
    // the silence itself is named after the step's message (the 26 s of a
    // real line pass here in virtual time).
    MemoryDevice d([](EmulatedDevice&, const MemoryLine::Frame&) { return emulator::Reply{}; });
    EXPECT_EQ(d.update(d.image_file(random_image(10, 1))),
              "Ping Not or Wrong Response.\n"
              "No byte at all came back from the port: check that the device is powered, its cable, and the "
              "port name given with --serial_port");
    ASSERT_EQ(d.line.receipts().size(), 2u);
    EXPECT_EQ(d.line.receipts()[0].timeout, WAIT);  // the jump request
    EXPECT_EQ(d.line.receipts()[1].timeout, 20s);   // the ping, while the loader may erase flash
    EXPECT_EQ(d.line.receipts()[0].began, QUIET);   // nothing is sent before the line is quiet
    EXPECT_EQ(d.line.receipts()[1].began, QUIET + WAIT + PAUSE);

    // And the slow steps of a good update: validation and activation.
    MemoryDevice good;
    ASSERT_EQ(good.update(good.image_file(random_image(10, 1))), "");
    const auto& r = good.line.receipts();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[5].timeout, 100s);  // PostValidate checks the whole image
    EXPECT_EQ(r[6].timeout, 20s);   // ActivateReset
}

TEST(IusSerial, ImageThatShrinksDuringTheUpdateFails) {
    std::string path;
    MemoryDevice d([&path](EmulatedDevice& device, const MemoryLine::Frame& frame) {
        // Cut short once the device has taken the init packet.
        if (frame[1] == static_cast<std::uint8_t>(OP_CODE::InitPkt)) {
            std::filesystem::resize_file(path, 100);
        }
        return device.handle(frame);
    });
    path = d.image_file(random_image(5000, 2));
    EXPECT_EQ(d.update(path), path + ": file became shorter while it was being sent");
    EXPECT_EQ(d.frames().back(), "InitPkt");
}

TEST(IusSerial, BadInputFailsBeforeTheLineIsOpened) {
    struct Case {
        std::string image, address, version, message_part;
    };
    for (const Case& c : {
             Case{"missing.bin", "0x1000", "0x1", "missing.bin"},
             Case{"app.bin", "0xzz", "0x1", ""},
             Case{"app.bin", "0x1000", "0x", ""},
             // Would not fit its word: refused before the device leaves its application.
             Case{"app.bin", "0x100000000", "0x1", "app_start_address"},
             Case{"app.bin", "0x1000", "0x100000000", "app_version"},
         }) {
        MemoryDevice d;
        d.image_file({'a', 'b', 'c'});
        const std::string failure = d.update(d.dir / c.image, c.address, c.version);
        EXPECT_NE(failure, "") << c.address;
        EXPECT_NE(failure.find(c.message_part), std::string::npos) << failure;
        EXPECT_EQ(failure.find("exception"), std::string::npos) << failure;
        EXPECT_EQ(d.line.opens(), 0u) << failure;
    }
}

// An ELF file is sent as its flat image, as objcopy makes it, and only to the
// slot it is linked for: another address fails before the line is opened.
TEST(IusSerial, ElfFileIsSentFlatAndOnlyToItsSlot) {
    const std::string elf = std::string(VORLAX_SOURCE_DIR) + "/tests/fixtures/firmware/app.elf";
    MemoryDevice wrong;
    EXPECT_EQ(wrong.update(elf, "0x00010000"), elf + " is linked for 0x08010000, not 0x00010000");
    EXPECT_EQ(wrong.line.opens(), 0u);

    MemoryDevice d;
    ASSERT_EQ(d.update(elf, "0x08010000"), "") << d.events.text();
    const std::string flat = d.dir / "objcopy.bin";
    const test::RunResult objcopy = test::run_program("/usr/bin/arm-none-eabi-objcopy",
                                                      {"--gap-fill", "0xff", "-O", "binary", elf, flat});
    ASSERT_EQ(objcopy.status, 0) << objcopy.err;
    EXPECT_EQ(d.device.image(), test::read_bytes(flat));
    EXPECT_EQ(d.warned.str(), "");
}

TEST(IusSerial, PackageIsWrittenIntoTheDeviceAsItIsWithAWarning) {
    MemoryDevice d;
    std::vector<std::uint8_t> archive = {'P', 'K', 3, 4};
    const std::vector<std::uint8_t> rest = random_image(600, 4);
    archive.insert(archive.end(), rest.begin(), rest.end());
    const std::string path = d.image_file(archive);
    std::ostringstream err;
    Warnings warnings(err);
    IUS_SERIAL ius(d.line, nullptr, nullptr);
    ius.start(path, "0x00010000", "0x00000100", warnings, nullptr);
    EXPECT_EQ(d.device.image(), archive);
    EXPECT_EQ(err.str(),
              "warning: app_bin '" + path +
                  "': the file is a ZIP archive, such as an OTA package, and its bytes are written into "
                  "the device as the image; for an OTA package run vorlax ius serial-package, which "
                  "writes the image it holds\n");
}

// The `ius serial` command's own flow on the in-memory line, timed by its
// virtual clock: a device that erases its flash for 5 s before it answers the
// ping, and takes 10 ms over each frame of the image.
struct SlowDevice : MemoryDevice {
    std::ostringstream out;
    std::string out_at_first_frame;
    std::ostringstream err;
    Warnings warnings{err};

    explicit SlowDevice(Faults faults = {})
        : MemoryDevice(
              [this](EmulatedDevice& device, const MemoryLine::Frame& frame) {
                  if (line.frames().size() == 1) out_at_first_frame = out.str();
                  emulator::Reply reply = device.handle(frame);
                  const auto op = static_cast<OP_CODE>(frame[1]);
                  if (op == OP_CODE::Ping) reply.delay = 5s;
                  if (op == OP_CODE::Pkt_header || op == OP_CODE::Pkt) reply.delay = 10ms;
                  return reply;
              },
              std::move(faults)) {}

    std::string run(const std::string& image, unsigned columns, const std::string& address = "0x00010000") {
        const SerialUpdateTexts texts{image, address, "0x00000100", "memory"};
        try {
            run_serial_update(
                texts, line, [this] { return ProgressBar::Clock::time_point(line.now()); }, out, columns,
                warnings);
        } catch (const Error& e) {
            return e.what();
        }
        return "";
    }
};

TEST(IusSerialUpdate, StartLineComesOnceThePortIsOpen) {
    SlowDevice d;
    ASSERT_EQ(d.run(d.image_file(random_image(5000, 6)), 0), "");
    EXPECT_EQ(d.out_at_first_frame, "Serial Image Update In Progress: 5000 bytes\n");
    // 50 ms of quiet after the open, 1 s pause, 5 s ping, then 18 frames of
    // the first block and 5 of the second.
    EXPECT_TRUE(d.out.str().ends_with("\r\n 5000 bytes Image Update Complete in 6.28s\n")) << d.out.str();

    // Input that fails before the port is opened shows no start line.
    SlowDevice refused;
    EXPECT_NE(refused.run(refused.image_file(random_image(10, 6)), 0, "0x100000000"), "");
    EXPECT_EQ(refused.line.opens(), 0u);
    EXPECT_EQ(refused.out.str(), "");
}

TEST(IusSerialUpdate, TimeLeftFollowsTheLinesRateFromTheFirstBlock) {
    SlowDevice d;
    ASSERT_EQ(d.run(d.image_file(random_image(65536, 7)), 200), "");
    const std::string text = d.out.str();
    // The first block (a header and 17 pieces, 0.18 s) gives the line's rate:
    // 61440 bytes left take 2.7 s. Counted from the port's opening, with the
    // pause and the 5 s of the ping, it would say 1:33.
    const std::string first_block = "  6% 4096/65536 bytes, 22.2 KiB/s, 0:03 left\x1b[K";
    EXPECT_NE(text.find(first_block), std::string::npos) << text;
    // 50 ms of quiet, 1 s pause, 5 s ping, 16 blocks of 0.18 s.
    EXPECT_NE(text.find("\r\n 65536 bytes Image Update Complete in 8.93s\n"), std::string::npos) << text;
}

TEST(IusSerialUpdate, UnansweredJumpRequestIsPrintedAsALine) {
    // Output that is no terminal (0 columns): the notice is a line of its
    // own between the bar's lines.
    SlowDevice d(answered(&Faults::wrong_marker, OP_CODE::JumpToMasterBoot));
    ASSERT_EQ(d.run(d.image_file({'a', 'b', 'c'}), 0), "");
    EXPECT_TRUE(
        d.out.str().starts_with("Serial Image Update In Progress: 3 bytes\n"
                                "JumpToMasterBoot Not or Wrong Response.\n"))
        << d.out.str();
}

#ifndef _WIN32  // the emulator is a Linux program on a pseudo-terminal (tests/windows/serial.sh)
// The real port end to end: the vorlax binary against the emulator process on
// a pseudo-terminal, in real time.
using PtyDevice = test::EmulatorDevice;

test::RunResult update(const PtyDevice& device, const std::string& image) {
    return test::run_vorlax({"ius", "serial", image, "--app_start_address", "0x00010000", "--app_version",
                             "0x00000100", "--serial_port", device.emulator.port()});
}

// "\r\n {size} bytes Image Update Complete in {t:.2f}s" ends the output; returns t.
double completion_seconds(const std::string& out, std::size_t size) {
    const std::regex line("\r\n " + std::to_string(size) +
                          " bytes Image Update Complete in ([0-9]+\\.[0-9]{2})s\n$");
    std::smatch m;
    if (!std::regex_search(out, m, line)) return -1;
    return std::stod(m[1]);
}

// Updates through the binary on several ports at once, each against an
// emulator of its own: together they pay the jump request's 1-second pause
// once, and each shows that the updates beside it leave its port alone.
TEST(IusSerialPort, UpdatesOnSeveralPortsAtOnce) {
    enum class Check { frames_and_output, image, fails_fast };
    struct Port {
        Check check;
        std::vector<std::string> faults;
        std::size_t size;
    };
    const std::vector<Port> ports = {
        {Check::frames_and_output, {}, 3 * 4096 + 1000},
        {Check::image, {}, 10000},
        {Check::image, {}, 11000},
        {Check::image, {}, 12000},
        // Hung up while the image flows.
        {Check::fails_fast, {"--hangup_after", "20"}, 20000},
    };
    std::vector<std::unique_ptr<PtyDevice>> devices;
    std::vector<std::vector<std::uint8_t>> images;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        devices.push_back(std::make_unique<PtyDevice>(ports[i].faults));
        images.push_back(random_image(ports[i].size, static_cast<unsigned>(20 + i)));
        test::write_bytes(devices[i]->dir / "app.bin", images[i]);
    }
    std::vector<test::RunResult> results(ports.size());
    std::vector<Clock::duration> took(ports.size());
    std::vector<std::thread> lines;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        lines.emplace_back([&, i] {
            const auto begin = Clock::now();
            results[i] = update(*devices[i], devices[i]->dir / "app.bin");
            took[i] = Clock::now() - begin;
        });
    }
    for (auto& t : lines)
        t.join();

    for (std::size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE("port " + std::to_string(i));
        const test::RunResult& r = results[i];
        if (ports[i].check == Check::fails_fast) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("exception : ", 0), 0u) << r.err;
            // The 1-second pause, and not the 5-second wait of the frame in flight.
            EXPECT_LT(took[i], std::chrono::seconds(5));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err << devices[i]->emulator.events();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(devices[i]->received(), images[i]);
        if (ports[i].check != Check::frames_and_output) continue;
        EXPECT_GE(completion_seconds(r.out, ports[i].size), 1.0) << r.out;
        EXPECT_EQ(devices[i]->frames(), expected_frames(ports[i].size));
        // Not a terminal: plain lines, no redraws; the only carriage return is
        // the completion line's own.
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(r.out.find('\r'), r.out.rfind("\r\n "));
        EXPECT_EQ(r.out.rfind("Serial Image Update In Progress: ", 0), 0u) << r.out;
    }
}

TEST(IusSerialPort, PortHeldByAnotherProgramFailsBeforeAnyFrame) {
    PtyDevice device;
    test::write_text(device.dir / "app.bin", "abc");
    SERIAL_TRANSPORT holder(device.emulator.port(), IUS_SERIAL::BAUDRATE);
    holder.open();
    const auto r = update(device, device.dir / "app.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "exception : " + device.emulator.port() + ": the port is in use by another program\n");
    EXPECT_EQ(device.log(), "") << "no frame may reach the device";
}

TEST(IusSerialPort, MissingPortFails) {
    TempDir dir;
    test::write_text(dir / "app.bin", "abc");
    const auto r = test::run_vorlax({"ius", "serial", dir / "app.bin", "--app_start_address", "0x1000",
                                     "--app_version", "0x1", "--serial_port", dir / "ttyNONE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "exception : " + dir / "ttyNONE" +
                  ": cannot open the port: No such file or directory; vorlax ius ports lists the ports "
                  "present\n");
    EXPECT_EQ(r.out, "") << "no start line before the port is open";
}

#endif

}  // namespace
}  // namespace vorlax
