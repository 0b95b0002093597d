#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <thread>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include "error.h"
#include "file_io.h"
#include "serial_transport.h"

namespace vorlax {

struct SerialPort::Handle {
    UniqueFd fd;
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
void request_low_latency(int fd) {
#ifdef __linux__
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) == 0 && !(info.flags & ASYNC_LOW_LATENCY)) {
        info.flags |= ASYNC_LOW_LATENCY;
        (void)::ioctl(fd, TIOCSSERIAL, &info);
    }
#else
    (void)fd;
#endif
}

// Waits for `events` on `fd` until `deadline`. Returns false on timeout; a
// hang-up or error condition without pending input means the device is gone.
bool wait_for(int fd, short events, Clock::time_point deadline, const std::string& port) {
    for (;;) {
        // Polled at least once even when the time is up, so that bytes
        // already queued are never reported as a timeout.
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p{fd, events, 0};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(port, "poll", errno);
        }
        if (r == 0) {
            if (Clock::now() >= deadline) return false;
            continue;
        }
        if (p.revents & events) return true;
        if (p.revents & POLLNVAL) fail(port, "poll", EBADF);
        throw_port_error(port + ": the device has disconnected");
    }
}

}  // namespace

void SerialPort::CloseHandle::operator()(Handle* handle) const {
    delete handle;
}

void SerialPort::open() {
    if (handle_) return;
    const speed_t speed = speed_constant(baudrate_);
    if (speed == B0) throw_port_error(port_ + ": unsupported speed " + std::to_string(baudrate_));

    // Non-blocking so that neither open nor any read can hang on modem lines.
    UniqueFd fd(::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // EBUSY: another program holds the port in the kernel's exclusive mode.
        if (errno == EBUSY) throw_port_error(port_ + ": the port is in use by another program");
        fail(port_, "cannot open the port", errno);
    }

    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0) fail(port_, "not a serial port", errno);

    // The kernel's exclusive mode does not stop root; the advisory lock stops
    // every tool that takes it, root included. A second update on the same
    // port must fail at once, not interleave its frames with the first.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw_port_error(port_ + ": the port is in use by another program");
        fail(port_, "cannot lock the port", errno);
    }
    if (::ioctl(fd.get(), TIOCEXCL) != 0) fail(port_, "cannot take exclusive access", errno);

    make_raw(tio, speed);
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) fail(port_, "cannot configure the port", errno);
    termios check{};
    if (::tcgetattr(fd.get(), &check) != 0) fail(port_, "cannot read back the settings", errno);
    if ((check.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) != CS8 ||
        (check.c_lflag & (ICANON | ECHO | ISIG)) != 0 || (check.c_iflag & (IXON | ICRNL)) != 0 ||
        (check.c_oflag & OPOST) != 0 || ::cfgetospeed(&check) != speed) {
        throw_port_error(port_ + ": the port refused raw 8N1 at " + std::to_string(baudrate_) + " baud");
    }
    request_low_latency(fd.get());

    handle_.reset(new Handle{std::move(fd)});
}

void SerialPort::close() {
    if (!handle_) return;
    // Leave the line as we found it for the next program; the lock goes with
    // the descriptor.
    (void)::ioctl(handle_->fd.get(), TIOCNXCL);
    handle_.reset();
}

void SerialPort::send(std::span<const std::uint8_t> data) {
    if (!handle_) throw_port_error(port_ + ": the port is not open");
    const int fd = handle_->fd.get();
    auto stall_deadline = Clock::now() + WRITE_STALL_LIMIT;
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            stall_deadline = Clock::now() + WRITE_STALL_LIMIT;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) fail(port_, "write", errno);
        if (!wait_for(fd, POLLOUT, stall_deadline, port_))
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
        if (!wait_for(fd, POLLIN, deadline, port_)) break;
        const ssize_t n = ::read(fd, into.data() + have, into.size() - have);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) throw_port_error(port_ + ": the device has disconnected");
        if (errno != EINTR && errno != EAGAIN) fail(port_, "read", errno);
    }
    return have;
}

void SerialPort::pause(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace vorlax
