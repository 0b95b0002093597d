// How a serial update leaves the port, the user's terminal and its output when
// it ends in other ways than the good one: killed, stopped, refused, its
// output closed, its image changed under it. Real runs of the binary against
// the emulator on a pseudo-terminal under strace, which holds them at named
// system calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <array>
#include <cstring>
#include <functional>
#include <sstream>

#include "base/error.h"
#include "base/hex_text.h"
#include "child_process.h"
#include "crc/crc32_2.h"
#include "emulated_device.h"
#include "emulator_process.h"
#include "memory_line.h"
#include "os/file_io.h"
#include "records/image_facts.h"
#include "serial/ius_serial.h"
#include "serial/serial_update.h"
#include "support/emulator_device.h"
#include "support/held_run.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using emulator::EmulatedDevice;
using emulator::MemoryLine;
using test::TempDir;

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 8));
    return bytes;
}

// A pseudo-terminal of the test's own: the user's terminal, or a port.
struct Pty {
    UniqueFd master;
    std::string slave;
    Pty() : master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {
        char name[128];
        if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
            ::ptsname_r(master.get(), name, sizeof name) != 0)
            throw std::runtime_error("no pseudo-terminal");
        slave = name;
        const winsize size{24, 80, 0, 0};
        ::ioctl(master.get(), TIOCSWINSZ, &size);
    }
    // What the programs that had the slave wrote, all of it queued by now.
    std::string drain() const {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(master.get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
};

UniqueFd open_slave(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw std::runtime_error(path + ": " + system_error_text(errno));
    return fd;
}

// Settings no program would leave by chance: cooked, odd speed, odd VMIN/VTIME.
termios distinctive(const std::string& port) {
    const UniqueFd fd = open_slave(port);
    termios tio{};
    ::tcgetattr(fd.get(), &tio);
    tio.c_lflag |= ICANON | ECHO | ISIG;
    tio.c_iflag |= ICRNL | IXON;
    tio.c_oflag |= OPOST | ONLCR;
    tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB;
    tio.c_cc[VMIN] = 3;
    tio.c_cc[VTIME] = 7;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    ::tcsetattr(fd.get(), TCSANOW, &tio);
    termios back{};
    ::tcgetattr(fd.get(), &back);
    return back;
}

struct PortState {
    termios tio{};
    int exclusive = -1;
};

PortState port_state(const std::string& port) {
    const UniqueFd fd = open_slave(port);
    PortState s;
    ::tcgetattr(fd.get(), &s.tio);
    ::ioctl(fd.get(), TIOCGEXCL, &s.exclusive);
    return s;
}

void expect_same(const termios& a, const termios& b, const std::string& how) {
    EXPECT_EQ(a.c_iflag, b.c_iflag) << how;
    EXPECT_EQ(a.c_oflag, b.c_oflag) << how;
    EXPECT_EQ(a.c_cflag, b.c_cflag) << how;
    EXPECT_EQ(a.c_lflag, b.c_lflag) << how;
    EXPECT_EQ(std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc), 0) << how;
    EXPECT_EQ(::cfgetispeed(&a), ::cfgetispeed(&b)) << how;
    EXPECT_EQ(::cfgetospeed(&a), ::cfgetospeed(&b)) << how;
}

// The emulator's device, with the frames it logged and the image it kept.
struct PtyDevice : test::EmulatorDevice {
    using EmulatorDevice::EmulatorDevice;
    std::string image(std::size_t size, unsigned seed) const {
        test::write_bytes(dir / "app.bin", pattern(size, seed));
        return dir / "app.bin";
    }
    std::vector<std::string> update_args(const std::string& image) const {
        return {VORLAX_BINARY, "ius",           "serial",     image,           "--app_start_address",
                "0x00010000",  "--app_version", "0x00000100", "--serial_port", emulator.port()};
    }
};

// Every real update here runs under strace, which skips its jump pause: the
// emulator answers the jump request at once, so nothing comes during the
// pause, and a second of waiting would show nothing more.
// The first ppoll of an update is its wait for a quiet line after the open;
// from the second on, each is the wait for an answer.
test::HeldRunSetup unpaused(test::HeldRunSetup setup = {}) {
    setup.sleeps_skipped = true;
    return setup;
}

// Sends `signal` to the update as it waits for the answer to its `nth` frame,
// with that frame in flight.
test::Hold at_answer(int nth, int signal) {
    return {.calls = "ppoll", .nth = nth + 1, .signal = signal};
}

// Killed with a frame in flight, the device's answer stays in the line; the
// next update must not read it as the answer to its own first frame.
TEST(SerialRobustness, UpdateAfterAKilledOneCompletes) {
    if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
    PtyDevice device;
    const std::string image = device.image(std::size_t{3} * 4096, 1);
    test::HeldRun killed(at_answer(6, SIGKILL), device.update_args(image), unpaused());
    ASSERT_EQ(killed.wait(), 128 + SIGKILL) << killed.report();
    {
        // The step waited for: the unread answer has reached the line.
        const UniqueFd line = open_slave(device.emulator.port());
        pollfd p{line.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the answer to the killed run's frame never arrived";
    }
    test::HeldRun next({}, device.update_args(image), unpaused());
    EXPECT_EQ(next.wait(), 0) << next.report() << device.emulator.events();
    EXPECT_EQ(device.received(), pattern(std::size_t{3} * 4096, 1));
}

// The next update starts at once after the kill, and the answer for the dead
// run comes in after it has opened the port and emptied the line. It is held
// by SIGSTOP as it waits for the line to be quiet, the first poll after the
// flush, while a frame of the dead run's kind is answered; it must drop that
// answer and read its own from the jump request on. Its jump pause is real.
TEST(SerialRobustness, UpdateStartedAtOnceAfterAKilledOneCompletes) {
    if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
    PtyDevice device;
    const std::string image = device.image(std::size_t{2} * 4096, 9);
    test::HeldRun killed(at_answer(4, SIGKILL), device.update_args(image), unpaused());
    ASSERT_EQ(killed.wait(), 128 + SIGKILL) << killed.report();

    // Made again once it is released: a poll that waits.
    test::HeldRun next({.calls = "ppoll", .paths = {device.emulator.port()}}, device.update_args(image));
    ASSERT_TRUE(next.wait_held());

    // The dead run's frame in flight, sent on a descriptor of the test's own;
    // its answer is in the line before the held run sends anything.
    const UniqueFd line = open_slave(device.emulator.port());
    std::array<std::uint8_t, 256> frame{};
    frame[0] = 0xAA;
    frame[1] = static_cast<std::uint8_t>(OP_CODE::Ping);
    ASSERT_EQ(::write(line.get(), frame.data(), frame.size()), 256);
    pollfd p{line.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the answer to the dead run's frame never arrived";
    next.release();

    EXPECT_EQ(next.wait(), 0) << next.report() << device.emulator.events();
    EXPECT_EQ(next.output().find("JumpToMasterBoot Not or Wrong Response."), std::string::npos)
        << "the jump request read the dead run's answer: " << next.output();
    EXPECT_EQ(device.received(), pattern(std::size_t{2} * 4096, 9));
}

// However the update ends, the port is left with the settings it had and
// without the kernel's exclusive mode, so the next program (any user) gets it.
TEST(SerialRobustness, PortIsLeftAsItWasFoundOnEveryWayOut) {
    if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
    struct Case {
        const char* how;
        std::vector<std::string> faults;
        int signal;  // 0: not stopped
        int status;
    };
    for (const Case& c :
         {Case{"completed", {}, 0, 0}, Case{"failed", {"--result", "Pkt=1"}, 0, 1},
          Case{"interrupted", {}, SIGINT, 128 + SIGINT}, Case{"terminated", {}, SIGTERM, 128 + SIGTERM}}) {
        PtyDevice device(c.faults);
        const termios before = distinctive(device.emulator.port());
        test::HeldRun run(c.signal ? at_answer(8, c.signal) : test::Hold{},
                          device.update_args(device.image(std::size_t{2} * 4096, 2)), unpaused());
        EXPECT_EQ(run.wait(), c.status) << c.how << ": " << run.report();
        const PortState after = port_state(device.emulator.port());
        expect_same(before, after.tio, c.how);
        EXPECT_EQ(after.exclusive, 0) << c.how;
    }
}

// Interrupted with its bar drawn on a terminal, the update ends the bar's line
// before the process ends by the signal.
TEST(SerialRobustness, InterruptedUpdateEndsItsBarLine) {
    if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
    PtyDevice device;
    Pty terminal;
    const UniqueFd screen = open_slave(terminal.slave);
    test::HeldRun run(at_answer(9, SIGINT), device.update_args(device.image(std::size_t{4} * 4096, 3)),
                      unpaused({.output_fd = screen.get(), .error_fd = screen.get()}));
    EXPECT_EQ(run.wait(), 128 + SIGINT);
    const std::string shown = terminal.drain();
    ASSERT_NE(shown.find("\x1b[K"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\x1b[K\r\n")) << shown;
}

// The user's own terminal is never taken for the device's port: /dev/tty, the
// controlling terminal by its name, and the terminal of a standard stream.
TEST(SerialRobustness, OwnTerminalIsRefusedAndLeftAlone) {
    struct Case {
        const char* how;
        bool controlling;  // the pseudo-terminal becomes the run's controlling terminal
        bool dev_tty;      // the port given is /dev/tty, not the terminal's name
        const char* reason;
    };
    for (const Case& c : {Case{"/dev/tty", true, true, "/dev/tty is this tool's own terminal"},
                          Case{"controlling", true, false, "this tool's controlling terminal"},
                          Case{"stdout", false, false, "the terminal of this tool's standard output"}}) {
        TempDir dir;
        test::write_bytes(dir / "app.bin", pattern(100, 4));
        Pty terminal;
        const UniqueFd user = open_slave(terminal.slave);
        termios before{};
        ::tcgetattr(user.get(), &before);
        std::vector<std::string> args = {VORLAX_BINARY,
                                         "ius",
                                         "serial",
                                         dir / "app.bin",
                                         "--app_start_address",
                                         "0x1000",
                                         "--app_version",
                                         "0x1",
                                         "--serial_port",
                                         c.dev_tty ? "/dev/tty" : terminal.slave};
        // setsid: a new session; --ctty takes its standard input's terminal as
        // the controlling one.
        const std::vector<std::string> session = c.controlling
                                                     ? std::vector<std::string>{"/usr/bin/setsid", "--ctty"}
                                                     : std::vector<std::string>{"/usr/bin/setsid"};
        args.insert(args.begin(), session.begin(), session.end());
        const pid_t pid = tools::spawn_child(
            args,
            {.input = c.controlling ? terminal.slave : "/dev/null", .output_fd = user.get(), .error_fd = -1});
        EXPECT_EQ(tools::wait_child(pid), 1) << c.how;
        const std::string shown = terminal.drain();
        EXPECT_NE(shown.find(c.reason), std::string::npos) << c.how << ": " << shown;
        EXPECT_EQ(shown.find('\xAA'), std::string::npos) << c.how << ": no frame may reach the terminal";
        termios after{};
        ::tcgetattr(user.get(), &after);
        expect_same(before, after, c.how);
    }
}

// An output nobody reads any more (a pipe whose reader has gone) does not end
// the update halfway: the device gets the whole image, and one warning says
// what was lost.
TEST(SerialRobustness, ClosedOutputDoesNotStopTheUpdate) {
    if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
    PtyDevice device;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    const UniqueFd write_end(ends[1]);
    read_end.reset();  // the reader is gone before the first line
    test::HeldRun run({}, device.update_args(device.image(std::size_t{3} * 4096 + 7, 5)),
                      unpaused({.output_fd = write_end.get()}));
    EXPECT_EQ(run.wait(), 0) << run.errors();
    EXPECT_EQ(device.received(), pattern(std::size_t{3} * 4096 + 7, 5));
    EXPECT_EQ(run.errors(),
              "warning: standard output was closed during the update: its progress output was lost\n");
}

// Under --strict that warning, which can only come once the image is in the
// device, still ends the run with status 2.
TEST(SerialRobustness, ClosedOutputUnderStrictEndsTheFinishedUpdateWithStatus2) {
    PtyDevice device;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    const UniqueFd write_end(ends[1]);
    const UniqueFd errors(
        ::open((device.dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    read_end.reset();
    std::vector<std::string> args = device.update_args(device.image(4096 + 7, 8));
    args.emplace_back("--strict");
    // Without the jump pause where runs can be traced; plainly where not.
    const int status =
        test::runs_cannot_be_held()
            ? tools::wait_child(
                  tools::spawn_child(args, {.output_fd = write_end.get(), .error_fd = errors.get()}))
            : test::HeldRun({}, args, unpaused({.output_fd = write_end.get(), .error_fd = errors.get()}))
                  .wait();
    EXPECT_EQ(status, 2) << test::read_text(device.dir / "err.txt");
    EXPECT_EQ(device.received(), pattern(4096 + 7, 8));
    EXPECT_EQ(test::read_text(device.dir / "err.txt"),
              "warning: standard output was closed during the update: its progress output was lost\n"
              "warning treated as an error (--strict)\n");
}

// Started with standard output and error closed, the tool must not take the
// port or the image for its own streams: the update completes.
TEST(SerialRobustness, ClosedStandardStreamsAreNoTerminalOfTheTool) {
    if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
    PtyDevice device;
    std::vector<std::string> args{"/bin/sh", "-c", "exec \"$@\" >&- 2>&-", "sh"};
    for (const std::string& arg : device.update_args(device.image(4096 + 3, 4)))
        args.push_back(arg);
    test::HeldRun run({}, args, unpaused());
    EXPECT_EQ(run.wait(), 0) << run.report();
    EXPECT_EQ(device.received(), pattern(4096 + 3, 4));
}

// An image that changes while it is sent fails with that said, before the
// device is asked to validate it; the progress never passes its total.
TEST(SerialRobustness, ImageChangedDuringTheUpdateFailsBeforeValidation) {
    struct Case {
        const char* how;
        std::function<void(const std::string&)> change;
        std::string read;  // what the message says was read
    };
    for (const Case& c : {
             Case{"grown", [](const std::string& p) { test::write_bytes(p, pattern(40960, 6)); },
                  "read more than 4096 bytes)"},
             Case{"rewritten", [](const std::string& p) { test::write_bytes(p, pattern(4096, 7)); },
                  "read 4096 bytes with CRC " + hex_word(CRC32_2().from_array(pattern(4096, 7))) + ")"},
         }) {
        TempDir dir;
        const std::string path = dir / "app.bin";
        test::write_bytes(path, pattern(4096, 6));
        std::ostringstream err;
        EmulatedDevice device({}, "", nullptr, nullptr);
        MemoryLine line([&](const MemoryLine::Frame& frame) {
            // Changed once the device has taken the init packet's size and CRC.
            if (frame[1] == static_cast<std::uint8_t>(OP_CODE::InitPkt)) c.change(path);
            return device.handle(frame);
        });
        for (const unsigned columns : {0u, 80u}) {
            test::write_bytes(path, pattern(4096, 6));
            std::ostringstream out;
            Warnings warnings(err);
            std::string failure;
            try {
                run_serial_update(
                    {path, "0x00010000", "0x00000100", "memory"}, line,
                    [&line] { return ProgressBar::Clock::time_point(line.now()); }, out, columns, warnings);
            } catch (const Error& e) {
                failure = e.what();
            }
            EXPECT_EQ(
                failure.rfind(
                    path + ": the file changed while the image was sent (measured 4096 bytes with CRC 0x", 0),
                0u)
                << c.how << ": " << failure;
            EXPECT_TRUE(failure.ends_with(c.read)) << c.how << ": " << failure;
            EXPECT_EQ(EmulatedDevice::describe(line.frames().back()), "Pkt 48") << c.how;
            EXPECT_NE(out.str().find("100% 4096/4096 bytes"), std::string::npos) << out.str();
            EXPECT_EQ(out.str().find("40960"), std::string::npos) << out.str();
        }
    }
}

// A record's image is measured through one descriptor: bytes added after it
// was opened fail the measurement instead of giving a size of one moment and
// a CRC of another.
TEST(SerialRobustness, ImageThatGrowsWhileMeasuredFails) {
    TempDir dir;
    test::write_bytes(dir / "app.bin", pattern(5000, 8));
    const ImageFile image(dir / "app.bin");
    test::write_bytes(dir / "app.bin", pattern(9000, 8));
    try {
        (void)image.measure();
        ADD_FAILURE() << "measured a file that grew";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  dir / "app.bin" +
                      ": the file changed while it was read (5000 bytes when it was opened, more now)");
    }
}

// An image that was empty when the update began and then grew is no empty
// image: the update fails before the device activates nothing.
TEST(SerialRobustness, EmptyImageThatGrowsDuringTheUpdateFails) {
    TempDir dir;
    const std::string path = dir / "app.bin";
    test::write_bytes(path, {});
    EmulatedDevice device({}, "", nullptr, nullptr);
    MemoryLine line([&](const MemoryLine::Frame& frame) {
        if (frame[1] == static_cast<std::uint8_t>(OP_CODE::InitPkt))
            test::write_bytes(path, pattern(4096, 9));
        return device.handle(frame);
    });
    std::ostringstream out;
    std::ostringstream err;
    Warnings warnings(err);
    try {
        run_serial_update(
            {path, "0x00010000", "0x00000100", "memory"}, line,
            [&line] { return ProgressBar::Clock::time_point(line.now()); }, out, 0, warnings);
        ADD_FAILURE() << "an image that grew from nothing was activated";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      path + ": the file changed while the image was sent (measured 0 bytes", 0),
                  0u)
            << e.what();
    }
    for (const auto& frame : line.frames())
        EXPECT_NE(frame[1], static_cast<std::uint8_t>(OP_CODE::ActivateReset));
}

}  // namespace
}  // namespace vorlax
