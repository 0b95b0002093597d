/*
 * Checks how SERIAL_TRANSPORT opens, sends, receives, waits for quiet and fails, first over a
 * kernel pseudo-terminal in real time, then over an in-memory line in virtual time. The
 * pseudo-terminal tests pair a lower time limit with a generous upper one, since a real clock can
 * only be bounded, while the in-memory tests compare elapsed time exactly. Both halves rest on the
 * same receive rule: return at 256 bytes, or at the timeout with whatever came. Payloads come from
 * a counting byte pattern, so a lost, repeated or reordered byte shows up where contents are
 * compared.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif
#include <atomic>
#include <chrono>
#include <thread>

#include "base/error.h"
#include "memory_line.h"
#include "os/file_io.h"
#include "serial/serial_transport.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifndef _WIN32  // pseudo-terminals are POSIX's: Windows has no stand-in for a port
// A pseudo-terminal whose master side the test plays. The slave starts in the
// kernel's cooked mode, so only a transport that sets raw mode passes bytes
// such as CR, LF, ^C, ^D or ^S through unchanged.
struct Pty {
    // Open for as long as the Pty lives; destroying the Pty is how a test plays an unplugged
    // device.
    UniqueFd master;
    std::string slave;
    Pty() : master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        // The order matters: the slave can be opened only after grantpt and unlockpt have both
        // succeeded on a valid master.
        if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
            throw std::runtime_error("no pseudo-terminal");
        char name[128];
        if (::ptsname_r(master.get(), name, sizeof name) != 0)
            throw std::runtime_error("no pseudo-terminal name");
        slave = name;
    }
    void write(const std::vector<std::uint8_t>& bytes) const {
        // One write call must take all the bytes, as a partial write fails the check. ASSERT_EQ
        // returns from this function only, so the calling test carries on.
        ASSERT_EQ(::write(master.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Collects up to `count` bytes and gives back fewer on a timeout, hangup or error, so a
    // missing byte shows up as a failed comparison and not as a hang. The 2 s wait starts anew for
    // each piece.
    std::vector<std::uint8_t> read(std::size_t count) const {
        std::vector<std::uint8_t> got;
        while (got.size() < count) {
            pollfd p{master.get(), POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            std::uint8_t buffer[512];
            // Capped at what is still wanted, so that surplus bytes stay in the terminal for a
            // later read.
            const ssize_t n = ::read(master.get(), buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
};

#endif

// Counts up from `first` and wraps after 255: sequence(300, 7) runs 7 to 255, then 0 to 50. Two
// calls can continue each other, as sequence(200) and sequence(56, 200) together equal
// sequence(256).
std::vector<std::uint8_t> sequence(std::size_t count, std::uint8_t first = 0) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// Catches Error alone; an exception of another type passes through to the test. The fallback text
// lacks the "exception : " prefix, so a call that wrongly succeeds fails the prefix checks too.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no failure)";
}

#ifndef _WIN32
// The port is opened before anything is written, because bytes reaching the slave in cooked mode
// would be interpreted or echoed. 256 counting bytes cover each value once and are also exactly
// the count at which receive returns early.
TEST(SerialTransport, EveryByteValuePassesUntouchedBothWays) {
    Pty pty;
    SERIAL_TRANSPORT port(pty.slave, 115200);
    port.open();

    const std::vector<std::uint8_t> all = sequence(256);
    pty.write(all);
    EXPECT_EQ(port.receive(2s), all);

    port.send(all);
    EXPECT_EQ(pty.read(256), all);
    // Nothing echoed back: the next read times out empty.
    EXPECT_TRUE(port.receive(50ms).empty());
}

// Of the 300 bytes the first receive takes 256. The other 44 must come from the second, which has
// to wait out its 100 ms because 44 is short of a full frame.
TEST(SerialTransport, ReceiveStopsAt256AndKeepsTheRestInOrder) {
    Pty pty;
    SERIAL_TRANSPORT port(pty.slave, 115200);
    port.open();
    const std::vector<std::uint8_t> answer = sequence(300, 7);
    pty.write(answer);

    const auto begin = Clock::now();
    EXPECT_EQ(port.receive(20s), std::vector<std::uint8_t>(answer.begin(), answer.begin() + 256));
    EXPECT_LT(Clock::now() - begin, 5s) << "returned on the 256th byte, not at the timeout";
    EXPECT_EQ(port.receive(100ms), std::vector<std::uint8_t>(answer.begin() + 256, answer.end()));
}

// The pieces are 100 and 156 bytes with a pause of 50 ms between them, so a receive that returned
// after the first piece would deliver too little.
TEST(SerialTransport, AnswerInPiecesIsCollectedUntil256) {
    Pty pty;
    SERIAL_TRANSPORT port(pty.slave, 115200);
    port.open();
    const std::vector<std::uint8_t> answer = sequence(256, 1);
    std::thread device([&] {
        pty.write({answer.begin(), answer.begin() + 100});
        std::this_thread::sleep_for(50ms);
        pty.write({answer.begin() + 100, answer.end()});
    });
    const auto begin = Clock::now();
    // The 20 s timeout lies far above the 5 s limit checked next, which tells a return on the last
    // byte from a return on the timeout. EXPECT keeps going to the join after a mismatch; a failed
    // ASSERT would return with the thread still joinable, and its destructor would end the
    // program.
    EXPECT_EQ(port.receive(20s), answer);
    EXPECT_LT(Clock::now() - begin, 5s);
    device.join();
}

// 255 bytes is the longest answer that still has to wait: one more and receive would return early.
TEST(SerialTransport, ShortAnswerIsReturnedOnceTheTimeoutHasPassed) {
    Pty pty;
    SERIAL_TRANSPORT port(pty.slave, 115200);
    port.open();
    pty.write(sequence(255));
    const auto begin = Clock::now();
    EXPECT_EQ(port.receive(100ms), sequence(255));
    EXPECT_GE(Clock::now() - begin, 100ms);
}

// After the open, what a killed run's frame was answered with may still come
// in; the wait for quiet drops it and keeps what comes afterwards. (Waits
// longer than the update's own, so that a busy machine cannot make a gap.)
TEST(SerialTransport, WaitForQuietDropsWhatArrivesUntilTheLineIsQuiet) {
    Pty pty;
    SERIAL_TRANSPORT port(pty.slave, 115200);
    port.open();
    // Taken before the thread starts, so that its 20 ms pause lies wholly inside the measured
    // time: 20 ms plus 200 ms of quiet gives the 220 ms lower limit.
    const auto begin = Clock::now();
    std::thread device([&] {
        pty.write(sequence(200));
        std::this_thread::sleep_for(20ms);
        pty.write(sequence(56, 200));
    });
    EXPECT_TRUE(port.discard_until_quiet(200ms, 5s));
    const auto took = Clock::now() - begin;
    device.join();
    EXPECT_GE(took, 220ms) << "the second part, then 200 ms without a byte";
    EXPECT_LT(took, 5s);
    // Only these three bytes, 9 to 11, may come back; a leftover from the 256 discarded ones would
    // stand in front of them.
    pty.write(sequence(3, 9));
    EXPECT_EQ(port.receive(100ms), sequence(3, 9));
}

// A byte about every 10 ms keeps restarting the 200 ms of quiet, so only the 600 ms bound can end
// the wait, and the result is false.
TEST(SerialTransport, WaitForQuietEndsAtItsBoundOnALineThatKeepsTalking) {
    Pty pty;
    SERIAL_TRANSPORT port(pty.slave, 115200);
    port.open();
    std::atomic<bool> done{false};
    std::thread device([&] {
        while (!done) {
            pty.write({0x55});
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto begin = Clock::now();
    EXPECT_FALSE(port.discard_until_quiet(200ms, 600ms));
    const auto took = Clock::now() - begin;
    // Must come before the join, since the writing loop ends only when it sees this flag.
    done = true;
    device.join();
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 5s);
}

TEST(SerialTransport, OpenFailuresAreReportedAsExceptions) {
    test::TempDir dir;
    test::write_text(dir / "plain.txt", "not a port");
    Pty pty;
    SERIAL_TRANSPORT holder(pty.slave, 115200);
    // Stays open through the loop below, which is what makes the third case fail as a port in use.
    holder.open();

    struct Case {
        std::string port;
        std::string text;  // part of the system's reason
    };
    for (const Case& c :
         {Case{dir / "no-such-port", "No such file or directory"},
          Case{dir / "plain.txt", "not a serial port"}, Case{pty.slave, "in use by another program"}}) {
        SERIAL_TRANSPORT port(c.port, 115200);
        const std::string message = failure_of([&] { port.open(); });
        // rfind with position 0 tests only the start of the text, so 0 means that the message
        // begins with the prefix.
        EXPECT_EQ(message.rfind("exception : ", 0), 0u) << message;
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
        EXPECT_FALSE(port.is_open());
    }
    // Released with the object: the next program gets the port.
    holder.close();
    // `holder` is still in scope here, so it is its close(), not its destructor, that has to free
    // the port.
    SERIAL_TRANSPORT next(pty.slave, 115200);
    EXPECT_NO_THROW(next.open());
}

TEST(SerialTransport, UnpluggedDeviceFailsAtOnceInsteadOfWaiting) {
    // Held by pointer so that the other thread can destroy it, and with it the master side, while
    // receive is waiting.
    auto pty = std::make_unique<Pty>();
    SERIAL_TRANSPORT port(pty->slave, 115200);
    port.open();
    std::thread unplug([&] {
        std::this_thread::sleep_for(100ms);
        pty.reset();
    });
    const auto begin = Clock::now();
    const std::string message = failure_of([&] { port.receive(20s); });
    unplug.join();
    EXPECT_LT(Clock::now() - begin, 5s);
    EXPECT_EQ(message.rfind("exception : ", 0), 0u) << message;

    // The failure is lasting: a send after the failed receive must report an error as well.
    const std::string on_send = failure_of([&] { port.send(sequence(256)); });
    EXPECT_EQ(on_send.rfind("exception : ", 0), 0u) << on_send;
}

#endif

// The transport over the in-memory line that the protocol tests use: its
// receives keep the real port's rules, in virtual time.
using emulator::MemoryLine;
using emulator::Reply;

// Time passes only on the line's own clock, so the boundary can be tested to the millisecond: an
// answer due at 700 ms is received with a 700 ms timeout, and one due at 701 ms is not.
TEST(SerialTransportInMemory, ReceiveWaitsInVirtualTime) {
    struct Case {
        std::size_t answer;               // bytes the device answers with
        std::chrono::milliseconds delay;  // after the frame
        std::chrono::milliseconds timeout;
        std::size_t got;
        std::chrono::milliseconds elapsed;
    };
    for (const Case c : {
             Case{0, 0ms, 5s, 0, 5s},              // silent line: empty after the whole timeout
             Case{255, 0ms, 300ms, 255, 300ms},    // one byte short: all 255 after the timeout
             Case{256, 700ms, 5s, 256, 700ms},     // a whole frame returns when it has arrived
             Case{256, 700ms, 700ms, 256, 700ms},  // arriving at the deadline still counts
             Case{256, 701ms, 700ms, 0, 700ms},    // a moment later does not
         }) {
        MemoryLine line([&c](const MemoryLine::Frame&) { return Reply{sequence(c.answer), c.delay}; });
        SERIAL_TRANSPORT transport(line);
        transport.open();
        // A full 256-byte frame is what makes the line call the reply function; the delay counts
        // from there.
        transport.send(sequence(256));
        EXPECT_EQ(transport.receive(c.timeout).size(), c.got) << c.answer << " after " << c.delay.count();
        EXPECT_EQ(line.now(), c.elapsed) << c.answer << " after " << c.delay.count();
    }
}

// The reply is due at 700 ms. The first receive gives up at 500, the pause moves the clock to 600,
// the next receive returns 256 bytes at 700, and the last one waits until 800 for the remaining
// 44.
TEST(SerialTransportInMemory, LateAndSurplusBytesStayQueuedInOrder) {
    const std::vector<std::uint8_t> answer = sequence(300, 7);
    MemoryLine line([&answer](const MemoryLine::Frame&) { return Reply{answer, 700ms}; });
    SERIAL_TRANSPORT transport(line);
    transport.open();
    // Sent in two parts: the device still sees one frame.
    transport.send(sequence(100));
    transport.send(sequence(156, 100));
    // ASSERT, because the next line indexes the first frame.
    ASSERT_EQ(line.frames().size(), 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(line.frames()[0].begin(), line.frames()[0].end()), sequence(256));

    EXPECT_TRUE(transport.receive(500ms).empty());
    transport.pause(100ms);
    EXPECT_EQ(line.now(), 600ms);
    EXPECT_EQ(transport.receive(5s), std::vector<std::uint8_t>(answer.begin(), answer.begin() + 256));
    EXPECT_EQ(line.now(), 700ms);
    EXPECT_EQ(transport.receive(100ms), std::vector<std::uint8_t>(answer.begin() + 256, answer.end()));
    EXPECT_EQ(line.now(), 800ms);
}

// Each byte restarts the 50 ms of quiet, and one arriving exactly at its end still counts. In the
// gap case the ends move from 90 to 139 to 189 ms, so the byte at 190 is kept. The bound is
// inclusive too: with 100 ms, a byte at 100 is dropped and one at 101 stays.
TEST(SerialTransportInMemory, WaitForQuietInVirtualTime) {
    struct Case {
        const char* how;
        std::vector<std::pair<std::chrono::milliseconds, std::size_t>> arrivals;  // when, how many bytes
        std::chrono::milliseconds bound;
        bool quiet;
        std::chrono::milliseconds elapsed;
        std::size_t dropped;  // the rest is received afterwards
    };
    for (const Case& c : {
             Case{"silent", {}, 1s, true, 50ms, 0},
             Case{"there at the open: flushed", {{0ms, 10}}, 1s, true, 50ms, 10},
             Case{"at the end of the quiet", {{50ms, 5}}, 1s, true, 100ms, 5},
             Case{"after the quiet: kept", {{51ms, 5}}, 1s, true, 50ms, 0},
             Case{"a gap of 50 ms", {{40ms, 1}, {89ms, 1}, {139ms, 1}, {190ms, 1}}, 1s, true, 189ms, 3},
             Case{"talking at the bound", {{40ms, 1}, {80ms, 1}, {120ms, 1}}, 100ms, false, 100ms, 2},
             Case{"a byte at the bound",
                  {{40ms, 1}, {80ms, 1}, {100ms, 1}, {101ms, 1}},
                  100ms,
                  false,
                  100ms,
                  3},
         }) {
        MemoryLine line([](const MemoryLine::Frame&) { return Reply{}; });
        std::size_t total = 0;
        for (const auto& [at, count] : c.arrivals) {
            // Scheduled before the open, so that bytes due at 0 ms are already there when the port
            // opens.
            line.arrive(sequence(count), at);
            total += count;
        }
        SERIAL_TRANSPORT transport(line);
        transport.open();
        EXPECT_EQ(transport.discard_until_quiet(50ms, c.bound), c.quiet) << c.how;
        EXPECT_EQ(line.now(), c.elapsed) << c.how;
        EXPECT_EQ(line.dropped(), c.dropped) << c.how;
        // Dropped and received bytes must add up to the total, so none vanishes uncounted.
        EXPECT_EQ(transport.receive(1s).size(), total - c.dropped) << c.how;
    }
}

// The line is declared outside the block and outlives the transport, so its state can still be
// checked after the transport's destructor has run.
TEST(SerialTransportInMemory, TransportClosesTheLineItIsGiven) {
    MemoryLine line([](const MemoryLine::Frame&) { return Reply{}; });
    {
        SERIAL_TRANSPORT transport(line);
        const std::string before = failure_of([&] { transport.send(sequence(256)); });
        EXPECT_EQ(before, "exception : memory line: the port is not open");
        transport.open();
        EXPECT_TRUE(line.is_open());
    }
    EXPECT_FALSE(line.is_open());
}

}  // namespace
}  // namespace vorlax
