// vorlax-device-emulator: plays a device's boot loader on a pseudo-terminal so
// that `vorlax ius serial` can be tried and tested without hardware. It prints
// the port to use on its first line, then one line per event.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "emulated_device.h"
#include "os/file_io.h"

namespace vorlax::emulator {
namespace {

volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int /*signal*/) {
    stop_requested = 1;
}

struct Options {
    std::string image;
    std::string log;
    std::string link;
    std::string jump = "answer";
    unsigned late_jump_ms = 5500;
    std::vector<std::string> results;
    std::vector<std::string> short_answers;
    std::vector<std::string> long_answers;
    std::vector<std::string> wrong_markers;
    std::vector<std::string> wrong_opcodes;
    std::vector<std::string> delays;
    std::optional<unsigned> hangup_after;
    unsigned baud = 0;
    bool once = false;
};

std::uint8_t opcode_or_die(const std::string& text) {
    const auto code = parse_op(text);
    if (!code) throw CLI::ValidationError("unknown opcode '" + text + "'");
    return *code;
}

Faults faults_from(const Options& o) {
    Faults f;
    if (o.jump == "ignore")
        f.jump = Faults::Jump::Ignore;
    else if (o.jump == "late")
        f.jump = Faults::Jump::Late;
    f.late_jump_delay = std::chrono::milliseconds(o.late_jump_ms);
    for (const std::string& r : o.results) {
        const auto eq = r.find('=');
        if (eq == std::string::npos)
            throw CLI::ValidationError("--result takes OPCODE=CODE, got '" + r + "'");
        const int code = std::stoi(r.substr(eq + 1));
        if (code < 0 || code > 255) throw CLI::ValidationError("result code out of range in '" + r + "'");
        f.result[opcode_or_die(r.substr(0, eq))] = static_cast<std::uint8_t>(code);
    }
    for (const std::string& s : o.short_answers)
        f.short_answer.insert(opcode_or_die(s));
    for (const std::string& s : o.long_answers)
        f.long_answer.insert(opcode_or_die(s));
    for (const std::string& s : o.wrong_markers)
        f.wrong_marker.insert(opcode_or_die(s));
    for (const std::string& s : o.wrong_opcodes)
        f.wrong_opcode.insert(opcode_or_die(s));
    for (const std::string& d : o.delays) {
        const auto eq = d.find('=');
        if (eq == std::string::npos || eq + 1 == d.size() ||
            d.find_first_not_of("0123456789", eq + 1) != std::string::npos)
            throw CLI::ValidationError("--delay takes OPCODE=MS, got '" + d + "'");
        f.delay[opcode_or_die(d.substr(0, eq))] = std::chrono::milliseconds(std::stoll(d.substr(eq + 1)));
    }
    return f;
}

// main() prints the failure and ends with status 1.
[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what + ": " + system_error_text(errno));
}

// The master side of a fresh pseudo-terminal. Its slave is left in the
// kernel's default (cooked) mode on purpose: only a tool that sets raw mode
// itself gets binary frames through untouched.
UniqueFd open_pty(std::string& slave) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master) die("posix_openpt");
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) die("grantpt/unlockpt");
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) die("ptsname");
    slave = name;
    return master;
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else if (n < 0 && errno != EINTR) {
            return;  // the tool has gone; the answer goes nowhere
        }
    }
}

timespec after(const timespec& from, std::chrono::nanoseconds delta) {
    const long long ns = static_cast<long long>(from.tv_nsec) + delta.count();
    return {from.tv_sec + static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// In slices of 50 ms at most: a stop that comes just before a sleep begins
// (no wake then) still ends a long one soon.
void sleep_until(const timespec& at) {
    while (!stop_requested) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (!earlier(now, at)) return;
        const timespec slice = after(now, std::chrono::milliseconds(50));
        (void)::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, earlier(slice, at) ? &slice : &at, nullptr);
    }
}

// A frame of `bytes` bytes, 8N1, takes ten bit times per byte on the line.
std::chrono::nanoseconds wire_time(std::size_t bytes, unsigned baud) {
    if (baud == 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<long long>(bytes) * 10 * 1000000000LL / baud);
}

// Closing the master hangs up the line and drops what the tool has not read
// yet, the last answer included: wait until the tool has closed the port.
void wait_for_close(int master) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_requested && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && (p.revents & POLLHUP)) return;
        if (p.revents & POLLIN) {
            std::uint8_t discard[256];
            (void)!::read(master, discard, sizeof discard);
        }
    }
}

// Makes `link` point to the port. Only an old link is replaced, never a file
// that happens to be there.
void make_link(const std::string& link, const std::string& slave) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) throw std::runtime_error(link + " exists and is not a link");
        ::unlink(link.c_str());
    }
    if (::symlink(slave.c_str(), link.c_str()) != 0) die(link);
}

// Reads into `frame` what the line holds, `have` bytes of it already there.
// True once the frame is complete.
bool read_frame(int master, std::array<std::uint8_t, EmulatedDevice::FRAME_SIZE>& frame, std::size_t& have) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0 && errno != EINTR) die("poll");
    if (!(p.revents & (POLLIN | POLLHUP))) return false;
    const ssize_t n = ::read(master, frame.data() + have, frame.size() - have);
    if (n < 0 && errno == EIO) {
        // No program has the port open (the last one closed it): a frame
        // cut short by that is dropped, and the next program starts afresh.
        have = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
    }
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
    if (have < frame.size()) return false;
    have = 0;
    return true;
}

void serve(const Options& o) {
    std::FILE* log = nullptr;
    if (!o.log.empty() && !(log = std::fopen(o.log.c_str(), "w"))) die(o.log);
    EmulatedDevice device(faults_from(o), o.image, stdout, log);

    std::string slave;
    UniqueFd master = open_pty(slave);
    if (!o.link.empty()) make_link(o.link, slave);
    std::printf("%s\n", o.link.empty() ? slave.c_str() : o.link.c_str());
    std::fflush(stdout);

    struct sigaction sa {};
    sa.sa_handler = request_stop;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    std::array<std::uint8_t, EmulatedDevice::FRAME_SIZE> frame{};
    std::size_t have = 0;
    unsigned frames = 0;
    while (!stop_requested) {
        if (!read_frame(master.get(), frame, have)) continue;
        timespec arrived{};
        ::clock_gettime(CLOCK_MONOTONIC, &arrived);
        if (o.hangup_after && frames++ == *o.hangup_after) {
            std::printf("hanging up after %u frames\n", *o.hangup_after);
            break;
        }
        const Reply reply = device.handle(frame);
        if (reply.bytes.empty()) continue;
        // Line-rate emulation: the command has to finish arriving and the
        // answer has to travel back before the tool can have it.
        sleep_until(after(
            arrived, wire_time(frame.size(), o.baud) + wire_time(reply.bytes.size(), o.baud) + reply.delay));
        write_all(master.get(), reply.bytes);
        if (reply.activated && o.once) {
            wait_for_close(master.get());
            break;
        }
    }
    if (!o.link.empty()) ::unlink(o.link.c_str());
    if (log && std::fclose(log) != 0) die(o.log);
}

}  // namespace
}  // namespace vorlax::emulator

namespace {

int run(int argc, char** argv) {
    using namespace vorlax::emulator;
    CLI::App app("Plays a device's boot loader on a pseudo-terminal for vorlax ius serial.",
                 "vorlax-device-emulator");
    Options o;
    app.add_option("--image", o.image, "Write the reassembled image here once it validates");
    app.add_option("--log", o.log, "Write one line per frame received to this file");
    app.add_option("--link", o.link, "Also make this path a link to the port, and print it instead");
    app.add_option("--jump", o.jump, "Jump request: answer, ignore, or late")
        ->check(CLI::IsMember({"answer", "ignore", "late"}));
    app.add_option("--late_jump_ms", o.late_jump_ms, "Delay of a late jump answer in milliseconds");
    app.add_option("--result", o.results, "Answer OPCODE with this result byte, e.g. ActivateReset=5");
    app.add_option("--short", o.short_answers, "Answer OPCODE with 255 bytes instead of 256");
    app.add_option("--long", o.long_answers, "Answer OPCODE with 300 bytes instead of 256");
    app.add_option("--wrong_marker", o.wrong_markers, "Answer OPCODE with 0x55 in place of the 0xAA marker");
    app.add_option("--wrong_opcode", o.wrong_opcodes, "Answer OPCODE with the next command's opcode");
    app.add_option("--delay", o.delays, "Answer OPCODE this many milliseconds late, e.g. PostValidate=60000");
    app.add_option("--hangup_after", o.hangup_after, "Close the line when frame N+1 arrives");
    app.add_option("--baud", o.baud, "Take each frame's wire time at this line rate (0: instant)");
    app.add_flag("--once", o.once, "Exit after the first activation");
    CLI11_PARSE(app, argc, argv);
    serve(o);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorlax-device-emulator: %s\n", e.what());
        return 1;
    }
}
