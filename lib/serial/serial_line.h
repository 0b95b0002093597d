#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorlax {

// The line under SERIAL_TRANSPORT: a real port (SerialPort) in normal runs,
// or an in-memory line that keeps time itself, so that the protocol can be
// tested and fuzzed without waiting out its timeouts.
class SerialLine {
public:
    SerialLine() = default;
    virtual ~SerialLine() = default;
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Opening an open line and closing a closed one do nothing.
    virtual void open() = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;

    // Returns once every byte has been handed to the line.
    virtual void send(std::span<const std::uint8_t> data) = 0;

    // Fills `into` until it is full or `timeout` has passed since the call
    // began; returns how many bytes arrived. Later bytes stay queued.
    virtual std::size_t receive(std::span<std::uint8_t> into, std::chrono::milliseconds timeout) = 0;

    // Lets the line rest for `duration`.
    virtual void pause(std::chrono::milliseconds duration) = 0;

    // Drops what arrives until nothing has come for `quiet`, for at most
    // `bound` in all; returns whether the line fell quiet within the bound.
    virtual bool discard_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) = 0;
};

}  // namespace vorlax
