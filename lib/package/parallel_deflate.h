#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace vorlax {

// Deflates one stream on several threads into a single raw deflate stream
// (RFC 1951) that any inflater reads as one. The input is cut into fixed
// blocks; each is deflated on its own, primed with the 32 KiB before it as its
// dictionary, and ends on a byte boundary (the last one ends the stream), so
// the blocks' outputs join end to end. The bytes depend only on the input, the
// level and the block size, never on the number of threads or their timing.
// A bounded number of blocks is in flight, so memory does not grow with the
// stream.
class ParallelDeflate {
public:
    static constexpr std::size_t BLOCK_SIZE = std::size_t{128} * 1024;
    // More threads than this only cost memory: the blocks in flight grow with
    // them, up to a bound of their own (about 300 KiB each).
    static constexpr unsigned MOST_THREADS = 32;
    static constexpr std::size_t MOST_IN_FLIGHT = 48;

    // Fills `piece` from its start with the stream's next bytes and returns
    // how many arrived; fewer than asked only at the stream's end. Called on
    // the thread that calls read(), in order; what it throws, read() throws.
    using Input = std::function<std::size_t(std::span<std::uint8_t> piece)>;

    // Up to `threads` workers deflate while the caller's thread reads and
    // hands out; once the input has ended the caller deflates too. 1 deflates
    // on the caller's thread alone, and so does a stream of one block. No
    // worker starts before there is work for it.
    ParallelDeflate(Input input, int level, unsigned threads, std::size_t block_size = BLOCK_SIZE);
    // Stops the workers after the block each has in hand, and waits for them.
    ~ParallelDeflate();
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;

    // Reads the stream's first blocks, as many as may be in flight, and hands
    // them to the workers, so that they deflate while the caller does other
    // work before its first read(). What the input throws meanwhile is kept,
    // and thrown by that read(). The bytes read() gives stay the same.
    void prime();

    // Copies the next compressed bytes into `out` and returns how many: fewer
    // than its size only at the end, 0 once the stream is complete.
    std::size_t read(std::span<std::uint8_t> out);

    // Once read() has returned 0: the input's length, its CRC-32 (the one a
    // ZIP entry holds), and the length of the compressed stream.
    bool finished() const;
    std::uint64_t input_size() const;
    std::uint32_t crc32() const;
    std::uint64_t output_size() const;

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

}  // namespace vorlax
