#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "emulated_device.h"
#include "serial/serial_line.h"

namespace vorlax::emulator {

// A serial line in memory with a clock of its own, for running the update
// protocol in tests and under the fuzzer without waiting. The device end
// answers every complete 256-byte frame through `answer`; the answer's bytes
// arrive at their virtual time, after any bytes still queued, and stay queued
// until a receive takes them, as on a real line. Opening the line drops what
// has arrived by then, as the port's flush does. A receive's timeout, a pause
// and a wait for quiet move the clock instead of sleeping.
class MemoryLine final : public SerialLine {
public:
    using Frame = EmulatedDevice::Frame;
    using Answer = std::function<Reply(const Frame&)>;

    // One receive: when it began, the wait it was given, what it returned.
    struct Receipt {
        std::size_t frames_before = 0;  // frames sent before it began
        std::chrono::milliseconds began{0};
        std::chrono::milliseconds timeout{0};
        std::vector<std::uint8_t> bytes;
    };

    explicit MemoryLine(Answer answer);
    // Answered by `device`, which must outlive the line.
    explicit MemoryLine(EmulatedDevice& device);

    void open() override;
    void close() override;
    bool is_open() const override { return open_; }
    void send(std::span<const std::uint8_t> data) override;
    std::size_t receive(std::span<std::uint8_t> into, std::chrono::milliseconds timeout) override;
    void pause(std::chrono::milliseconds duration) override;
    bool discard_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) override;

    // `bytes` reach the tool's end at the virtual time `at`, whatever was
    // sent: what a killed run's frame was answered with, a device that talks.
    void arrive(std::span<const std::uint8_t> bytes, std::chrono::milliseconds at);

    // The virtual time since the line was made.
    std::chrono::milliseconds now() const { return now_; }
    unsigned opens() const { return opens_; }
    std::size_t sends() const { return sends_; }
    const std::vector<Frame>& frames() const { return frames_; }
    const std::vector<Receipt>& receipts() const { return receipts_; }
    // The bytes the open and the waits for quiet dropped unread.
    std::size_t dropped() const { return dropped_; }

private:
    void require_open() const;
    // Drops the bytes that have arrived by now.
    void drop_arrived();

    Answer answer_;
    bool open_ = false;
    unsigned opens_ = 0;
    std::size_t sends_ = 0;
    std::size_t dropped_ = 0;
    std::chrono::milliseconds now_{0};
    Frame partial_{};
    std::size_t partial_size_ = 0;
    std::deque<std::pair<std::chrono::milliseconds, std::uint8_t>> queue_;  // arrival time, byte
    std::vector<Frame> frames_;
    std::vector<Receipt> receipts_;
};

}  // namespace vorlax::emulator
