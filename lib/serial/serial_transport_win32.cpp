#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>

#include "os/interruption.h"
#include "os/system_text_win32.h"
#include "serial/serial_transport.h"

namespace vorlax {

// The open port and the settings it was found with, put back when it closes.
struct SerialPort::Handle {
    HANDLE port = INVALID_HANDLE_VALUE;
    DCB found{};
    bool configured = false;
    explicit Handle(HANDLE h) : port(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (port == INVALID_HANDLE_VALUE) return;
        if (configured) ::SetCommState(port, &found);
        ::CloseHandle(port);
    }
};

namespace {

// A UART without flow control drains 256 bytes in milliseconds; a write that
// has not finished after this long means the port is wedged.
constexpr DWORD WRITE_LIMIT_MS = 5000;

[[noreturn]] void fail(const std::string& port, const std::string& what) {
    throw_port_error(port + ": " + what + ": " + system_text(::GetLastError(), ErrorWording::format_message));
}

// COM1 to COM9 open by their plain names, COM10 and above only through the
// device namespace; "\\.\COMn" works for every port, so the plain names get
// the prefix. Names already in a namespace pass unchanged.
std::string device_path(const std::string& port) {
    if (port.rfind("\\\\", 0) == 0) return port;
    return "\\\\.\\" + port;
}

}  // namespace

void SerialPort::CloseHandle::operator()(Handle* handle) const {
    delete handle;
}

void SerialPort::open() {
    if (handle_) return;
    // Share mode 0: Windows refuses every other opener while we hold the port.
    HANDLE h = ::CreateFileA(device_path(port_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            throw_port_error(port_ + ": cannot open the port: " +
                             system_text(err, ErrorWording::format_message) + std::string(PORTS_HINT));
        fail(port_, "cannot open the port");
    }
    std::unique_ptr<Handle, CloseHandle> handle(new Handle(h));

    // Raw 8N1 at the given speed: binary mode, no parity checking, no RTS/CTS,
    // DSR or XON/XOFF flow control, errors do not abort later transfers.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) fail(port_, "not a serial port");
    handle->found = dcb;
    handle->configured = true;
    dcb.BaudRate = baudrate_;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(h, &dcb)) fail(port_, "cannot configure the port");

    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(SERIAL_TRANSPORT::DEFAULT_TIMEOUT.count());
    timeouts.WriteTotalTimeoutConstant = WRITE_LIMIT_MS;
    if (!::SetCommTimeouts(h, &timeouts)) fail(port_, "cannot set the timeouts");
    // What a killed run left in the line would put every exchange out of step.
    if (!::PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR))
        fail(port_, "cannot discard pending data");
    handle_ = std::move(handle);
}

void SerialPort::close() {
    handle_.reset();
}

void SerialPort::send(std::span<const std::uint8_t> data) {
    if (!handle_) throw_port_error(port_ + ": the port is not open");
    // A stop noted between two calls: no frame goes out after it.
    throw_if_interrupted();
    while (!data.empty()) {
        DWORD written = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
        if (!::WriteFile(handle_->port, data.data(), want, &written, nullptr)) fail(port_, "write");
        if (written == 0) throw_port_error(port_ + ": write timed out: the port accepts no data");
        data = data.subspan(written);
    }
}

std::size_t SerialPort::receive(std::span<std::uint8_t> into, std::chrono::milliseconds timeout) {
    if (!handle_) throw_port_error(port_ + ": the port is not open");
    if (stop_interval_.count() > 0 && timeout > stop_interval_) {
        // In steps, each followed by a look for a stop.
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::size_t have = 0;
        while (have < into.size()) {
            throw_if_interrupted();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const std::chrono::milliseconds step = std::min(left, stop_interval_);
            const std::chrono::milliseconds saved = stop_interval_;
            stop_interval_ = std::chrono::milliseconds(0);
            try {
                have += receive(into.subspan(have), step);
            } catch (...) {
                stop_interval_ = saved;
                throw;
            }
            stop_interval_ = saved;
        }
        return have;
    }
    // A total timeout with no interval timeout: ReadFile returns when all
    // bytes asked for have arrived or the time is up, exactly one receive.
    COMMTIMEOUTS timeouts{};
    if (timeout.count() <= 0) {
        timeouts.ReadIntervalTimeout = MAXDWORD;  // return at once with what is queued
    } else {
        timeouts.ReadTotalTimeoutConstant =
            static_cast<DWORD>(std::min<long long>(timeout.count(), MAXDWORD - 1));
    }
    timeouts.WriteTotalTimeoutConstant = WRITE_LIMIT_MS;
    if (!::SetCommTimeouts(handle_->port, &timeouts)) fail(port_, "cannot set the read timeout");

    DWORD n = 0;
    if (!::ReadFile(handle_->port, into.data(), static_cast<DWORD>(into.size()), &n, nullptr))
        fail(port_, "read");
    return n;
}

bool SerialPort::discard_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
    if (!handle_) throw_port_error(port_ + ": the port is not open");
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + bound;
    std::uint8_t dropped[256];
    for (;;) {
        throw_if_interrupted();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left <= std::chrono::milliseconds(0)) return false;
        const std::chrono::milliseconds wait = std::min<std::chrono::milliseconds>(quiet, left);
        // These three values make ReadFile return as soon as any byte is
        // there, or with none once `wait` has passed.
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(wait.count());
        timeouts.WriteTotalTimeoutConstant = WRITE_LIMIT_MS;
        if (!::SetCommTimeouts(handle_->port, &timeouts)) fail(port_, "cannot set the read timeout");
        DWORD n = 0;
        if (!::ReadFile(handle_->port, dropped, sizeof dropped, &n, nullptr)) fail(port_, "read");
        // A wait cut short by the bound is no quiet of the full length.
        if (n == 0) return wait == quiet;
    }
}

void SerialPort::wake_stop_waits() {
    // The waits look for a stop every interval by themselves.
}

void SerialPort::pause(std::chrono::milliseconds duration) {
    // In short steps, so that a console stop is seen during the pause.
    const auto end = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        throw_if_interrupted();
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
    }
    throw_if_interrupted();
}

}  // namespace vorlax
