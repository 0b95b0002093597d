#include "memory_line.h"

#include <algorithm>
#include <iterator>

#include "serial/serial_transport.h"

namespace vorlax::emulator {

using std::chrono::milliseconds;

MemoryLine::MemoryLine(Answer answer) : answer_(std::move(answer)) {}

MemoryLine::MemoryLine(EmulatedDevice& device)
    : answer_([&device](const Frame& frame) { return device.handle(frame); }) {}

void MemoryLine::open() {
    if (open_) return;
    open_ = true;
    ++opens_;
    drop_arrived();
}

void MemoryLine::close() {
    // As on a port: a frame cut short by the close never reaches the device.
    open_ = false;
    partial_size_ = 0;
}

void MemoryLine::require_open() const {
    if (!open_) throw_port_error("memory line: the port is not open");
}

void MemoryLine::send(std::span<const std::uint8_t> data) {
    require_open();
    ++sends_;
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), partial_.size() - partial_size_);
        std::copy_n(data.begin(), n, partial_.begin() + static_cast<std::ptrdiff_t>(partial_size_));
        partial_size_ += n;
        data = data.subspan(n);
        if (partial_size_ < partial_.size()) break;
        partial_size_ = 0;
        frames_.push_back(partial_);
        const Reply reply = answer_(partial_);
        // The device answers one frame after the other: never before what it
        // sent earlier has arrived.
        const milliseconds arrival =
            std::max(now_ + reply.delay, queue_.empty() ? now_ : queue_.back().first);
        std::transform(reply.bytes.begin(), reply.bytes.end(), std::back_inserter(queue_),
                       [arrival](std::uint8_t byte) { return std::pair(arrival, byte); });
    }
}

std::size_t MemoryLine::receive(std::span<std::uint8_t> into, milliseconds timeout) {
    require_open();
    Receipt receipt{frames_.size(), now_, timeout, {}};
    const milliseconds deadline = now_ + timeout;
    milliseconds last = now_;
    while (receipt.bytes.size() < into.size() && !queue_.empty() && queue_.front().first <= deadline) {
        receipt.bytes.push_back(queue_.front().second);
        last = std::max(last, queue_.front().first);
        queue_.pop_front();
    }
    // A full buffer returns when its last byte arrives; anything less waits
    // out the whole timeout.
    now_ = receipt.bytes.size() == into.size() ? last : deadline;
    std::copy(receipt.bytes.begin(), receipt.bytes.end(), into.begin());
    const std::size_t got = receipt.bytes.size();
    receipts_.push_back(std::move(receipt));
    return got;
}

void MemoryLine::pause(milliseconds duration) {
    now_ += duration;
}

void MemoryLine::drop_arrived() {
    // Arrival times never fall along the queue, so what has arrived is its front.
    while (!queue_.empty() && queue_.front().first <= now_) {
        queue_.pop_front();
        ++dropped_;
    }
}

bool MemoryLine::discard_until_quiet(milliseconds quiet, milliseconds bound) {
    require_open();
    const milliseconds end = now_ + bound;
    milliseconds quiet_at = now_ + quiet;
    for (;;) {
        // As on a port, a byte that comes at the very end of the wait still counts.
        const milliseconds stop = std::min(quiet_at, end);
        if (queue_.empty() || queue_.front().first > stop) {
            now_ = stop;
            return quiet_at <= end;
        }
        now_ = std::max(now_, queue_.front().first);
        drop_arrived();
        if (now_ >= end) return false;
        quiet_at = now_ + quiet;
    }
}

void MemoryLine::arrive(std::span<const std::uint8_t> bytes, milliseconds at) {
    // Behind whatever arrives at the same time or earlier, ahead of what comes later.
    auto place = std::upper_bound(queue_.begin(), queue_.end(), at,
                                  [](milliseconds t, const auto& queued) { return t < queued.first; });
    for (const std::uint8_t byte : bytes)
        place = std::next(queue_.insert(place, {at, byte}));
}

}  // namespace vorlax::emulator
