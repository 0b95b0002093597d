#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include "base/error.h"
#include "os/file_io.h"
#include "os/interruption.h"
#include "serial/serial_transport.h"

namespace vorlax {

// The open port and what it takes to leave it as it was found: the settings,
// the low-latency flag when this run set it, and the kernel's exclusive mode.
// The destructor puts them back on every way out (the flock goes with the fd).
struct SerialPort::Handle {
    UniqueFd fd;
    termios found{};
    bool configured = false;
    bool exclusive = false;
    bool low_latency_set = false;

    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();
};

namespace {

using Clock = std::chrono::steady_clock;

// A UART without flow control drains 256 bytes in milliseconds; a write that
// makes no progress for this long means the port is wedged, not busy.
constexpr std::chrono::milliseconds WRITE_STALL_LIMIT{5000};

[[noreturn]] void fail(const std::string& port, const std::string& what, int err) {
    throw_port_error(port + ": " + what + ": " + system_error_text(err));
}

speed_t speed_constant(std::uint32_t baudrate) {
    switch (baudrate) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
#ifdef B460800
        case 460800:
            return B460800;
        case 921600:
            return B921600;
#endif
        default:
            return B0;
    }
}

// Raw 8N1: every byte passes untouched in both directions, modem-status lines
// are ignored, and neither RTS/CTS nor XON/XOFF can stall the line. Reads
// never block in the driver (VMIN = VTIME = 0); poll() does the waiting.
void make_raw(termios& tio, speed_t speed) {
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR | OCRNL);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
}

// USB adapters such as FTDI hold back the tail of every response for their
// latency timer (16 ms by default); low-latency mode hands it over at once.
// Ports that do not know the request (pseudo-terminals, many drivers) keep
// their behaviour, which is correct, only slower.
// Returns whether this call turned the flag on, so that closing turns it off.
bool request_low_latency(int fd) {
#ifdef __linux__
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) == 0 && !(info.flags & ASYNC_LOW_LATENCY)) {
        info.flags |= ASYNC_LOW_LATENCY;
        return ::ioctl(fd, TIOCSSERIAL, &info) == 0;
    }
#else
    (void)fd;
#endif
    return false;
}

void drop_low_latency(int fd) {
#ifdef __linux__
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) == 0 && (info.flags & ASYNC_LOW_LATENCY)) {
        info.flags &= ~static_cast<int>(ASYNC_LOW_LATENCY);
        (void)::ioctl(fd, TIOCSSERIAL, &info);
    }
#else
    (void)fd;
#endif
}

// Binary frames on the user's own terminal would garble it and leave it
// without echo: refuse /dev/tty (its device is 5,0 whatever it stands for),
// the controlling terminal under any name, and the terminal of any of the
// standard streams. Checked before the port is locked or changed.
void refuse_own_terminal(int fd, const std::string& port) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(port, "cannot examine the port", errno);
    const std::string refused = port + ": refused: ";
    if (S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(5, 0))
        throw_port_error(refused + "/dev/tty is this tool's own terminal, not a device's serial port");
    if (const pid_t sid = ::tcgetsid(fd); sid != -1 && sid == ::getsid(0))
        throw_port_error(refused + "it is this tool's controlling terminal, not a device's serial port");
    constexpr std::array<const char*, 3> names = {"input", "output", "error"};
    for (int stream = 0; stream < 3; ++stream) {
        struct stat other {};
        if (::fstat(stream, &other) == 0 && S_ISCHR(other.st_mode) && other.st_rdev == st.st_rdev)
            throw_port_error(refused + "it is the terminal of this tool's standard " +
                             names[static_cast<std::size_t>(stream)] + ", not a device's serial port");
    }
}

int& write_end_of_stop_wake() {
    static int fd = -1;
    return fd;
}

// The read end of a pipe that is written once a stop was asked for, for the
// waits of ports on threads the stop signal does not interrupt; made once.
int stop_wake_fd() {
    static const int fd = [] {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        write_end_of_stop_wake() = ends[1];
        return ends[0];
    }();
    return fd;
}

// Waits for `events` on `fd` until `deadline`, or until the stop wake when
// `wake` is set. Returns false on timeout; a hang-up or error condition
// without pending input means the device is gone.
bool wait_for(int fd, short events, Clock::time_point deadline, const std::string& port, bool wake) {
    for (;;) {
        throw_if_interrupted();
        // Polled at least once even when the time is up, so that bytes
        // already queued are never reported as a timeout.
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        std::array<pollfd, 2> polled{{{fd, events, 0}, {wake ? stop_wake_fd() : -1, POLLIN, 0}}};
        pollfd& p = polled[0];
        const int r = ::ppoll(polled.data(), polled[1].fd >= 0 ? 2 : 1, &ts, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;  // a stop is seen at the top of the loop
            fail(port, "poll", errno);
        }
        if (r == 0) {
            if (Clock::now() >= deadline) return false;
            continue;
        }
        if (p.revents & events) return true;
        if (p.revents == 0) continue;  // the stop wake: seen at the top of the loop
        if (p.revents & POLLNVAL) fail(port, "poll", EBADF);
        throw_port_error(port + ": the device has disconnected");
    }
}

}  // namespace

SerialPort::Handle::~Handle() {
    if (!fd) return;
    const int f = fd.get();
    // TCSANOW: what the run left unsent is of no use to anyone, and a wedged
    // port must not hold the exit.
    if (configured) (void)::tcsetattr(f, TCSANOW, &found);
    if (low_latency_set) drop_low_latency(f);
    if (exclusive) (void)::ioctl(f, TIOCNXCL);
}

void SerialPort::CloseHandle::operator()(Handle* handle) const {
    delete handle;
}

void SerialPort::open() {
    if (handle_) return;
    const speed_t speed = speed_constant(baudrate_);
    if (speed == B0) throw_port_error(port_ + ": unsupported speed " + std::to_string(baudrate_));

    // Non-blocking so that neither open nor any read can hang on modem lines.
    std::unique_ptr<Handle, CloseHandle> handle(new Handle);
    handle->fd = UniqueFd(::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    const UniqueFd& fd = handle->fd;
    if (!fd) {
        // EBUSY: another program holds the port in the kernel's exclusive mode.
        if (errno == EBUSY) throw_port_error(port_ + ": the port is in use by another program");
        if (errno == ENOENT)
            throw_port_error(port_ + ": cannot open the port: " + system_error_text(ENOENT) +
                             std::string(PORTS_HINT));
        fail(port_, "cannot open the port", errno);
    }

    if (::tcgetattr(fd.get(), &handle->found) != 0) fail(port_, "not a serial port", errno);
    refuse_own_terminal(fd.get(), port_);
    termios tio = handle->found;

    // The kernel's exclusive mode does not stop root; the advisory lock stops
    // every tool that takes it, root included. A second update on the same
    // port must fail at once, not interleave its frames with the first.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw_port_error(port_ + ": the port is in use by another program");
        fail(port_, "cannot lock the port", errno);
    }
    if (::ioctl(fd.get(), TIOCEXCL) != 0) fail(port_, "cannot take exclusive access", errno);
    handle->exclusive = true;

    make_raw(tio, speed);
    handle->configured = true;
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) fail(port_, "cannot configure the port", errno);
    termios check{};
    if (::tcgetattr(fd.get(), &check) != 0) fail(port_, "cannot read back the settings", errno);
    if ((check.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) != CS8 ||
        (check.c_lflag & (ICANON | ECHO | ISIG)) != 0 || (check.c_iflag & (IXON | ICRNL)) != 0 ||
        (check.c_oflag & OPOST) != 0 || ::cfgetospeed(&check) != speed) {
        throw_port_error(port_ + ": the port refused raw 8N1 at " + std::to_string(baudrate_) + " baud");
    }
    handle->low_latency_set = request_low_latency(fd.get());
    // What a killed run left in the line (an answer it never read, the rest
    // of a frame) would put every exchange one frame out of step.
    if (::tcflush(fd.get(), TCIOFLUSH) != 0) fail(port_, "cannot discard pending data", errno);

    handle_ = std::move(handle);
}

void SerialPort::close() {
    // Leaves the line as it was found for the next program.
    handle_.reset();
}

void SerialPort::send(std::span<const std::uint8_t> data) {
    if (!handle_) throw_port_error(port_ + ": the port is not open");
    // A stop noted between two calls: no frame goes out after it.
    throw_if_interrupted();
    const int fd = handle_->fd.get();
    auto stall_deadline = Clock::now() + WRITE_STALL_LIMIT;
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            stall_deadline = Clock::now() + WRITE_STALL_LIMIT;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            throw_if_interrupted();
            continue;
        }
        if (n < 0 && errno != EAGAIN) fail(port_, "write", errno);
        if (!wait_for(fd, POLLOUT, stall_deadline, port_, stop_interval_.count() > 0))
            throw_port_error(port_ + ": write timed out: the port accepts no data");
    }
}

std::size_t SerialPort::receive(std::span<std::uint8_t> into, std::chrono::milliseconds timeout) {
    if (!handle_) throw_port_error(port_ + ": the port is not open");
    const int fd = handle_->fd.get();
    const auto deadline = Clock::now() + timeout;
    std::size_t have = 0;
    // poll() first: right after a command the answer is never there yet, so
    // an exchange costs one write, one poll and one read. With VMIN = VTIME = 0
    // a read of 0 bytes after poll() said "readable" means the device is gone.
    while (have < into.size()) {
        if (!wait_for(fd, POLLIN, deadline, port_, stop_interval_.count() > 0)) break;
        const ssize_t n = ::read(fd, into.data() + have, into.size() - have);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) throw_port_error(port_ + ": the device has disconnected");
        if (errno == EINTR)
            throw_if_interrupted();
        else if (errno != EAGAIN)
            fail(port_, "read", errno);
    }
    return have;
}

bool SerialPort::discard_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
    if (!handle_) throw_port_error(port_ + ": the port is not open");
    const int fd = handle_->fd.get();
    const auto end = Clock::now() + bound;
    auto quiet_at = Clock::now() + quiet;
    std::array<std::uint8_t, 256> dropped{};
    for (;;) {
        // Quiet when the wait runs out at `quiet_at`; cut short by the bound, not.
        if (!wait_for(fd, POLLIN, std::min(quiet_at, end), port_, stop_interval_.count() > 0))
            return quiet_at <= end;
        const ssize_t n = ::read(fd, dropped.data(), dropped.size());
        if (n == 0) throw_port_error(port_ + ": the device has disconnected");
        if (n < 0) {
            if (errno == EINTR)
                throw_if_interrupted();
            else if (errno != EAGAIN)
                fail(port_, "read", errno);
            continue;
        }
        const auto now = Clock::now();
        if (now >= end) return false;
        quiet_at = now + quiet;
    }
}

void SerialPort::wake_stop_waits() {
    (void)stop_wake_fd();
    const std::uint8_t byte = 1;
    // Never read: from now on every such wait ends at once.
    if (write_end_of_stop_wake() >= 0) (void)!::write(write_end_of_stop_wake(), &byte, 1);
}

void SerialPort::pause(std::chrono::milliseconds duration) {
    // A stop during the pause is seen at once, not after it.
    timespec left{static_cast<time_t>(duration.count() / 1000),
                  static_cast<long>(duration.count() % 1000) * 1000000};
    throw_if_interrupted();
    if (stop_interval_.count() > 0 && stop_wake_fd() >= 0) {
        // The pause ends early only at the stop wake.
        const auto end = Clock::now() + duration;
        for (auto now = Clock::now(); now < end; now = Clock::now()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - now).count();
            const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            pollfd p{stop_wake_fd(), POLLIN, 0};
            (void)::ppoll(&p, 1, &ts, nullptr);
            throw_if_interrupted();
        }
        return;
    }
    while (::nanosleep(&left, &left) != 0 && errno == EINTR)
        throw_if_interrupted();
}

}  // namespace vorlax
