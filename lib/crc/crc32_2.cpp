#include "crc/crc32_2.h"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include "base/error.h"
#include "crc/crc32_engine.h"
#include "os/cpu_count.h"
#include "os/file_io.h"

namespace vorlax {

namespace {
// Large enough that system calls cost nothing next to the CRC, small enough
// that memory does not depend on the image, and that the pieces in flight
// stay in the processor's cache between the read that fills them and the CRC.
constexpr std::size_t FILE_PIECE = std::size_t{128} * 1024;
// Pieces read ahead of the CRC when the two overlap.
constexpr std::size_t PIECES = 4;
// Below this a second thread costs more than it saves.
constexpr std::uint64_t OVERLAP_FROM = std::uint64_t{2} * 1024 * 1024;

// Page-aligned: the kernel copies into a misaligned buffer about a third
// slower, which on a cached image costs more than the CRC itself.
struct alignas(4096) FilePiece {
    std::uint8_t bytes[FILE_PIECE];
};

// Reads the next `want` bytes of `fd` into `buffer`; fewer there fails.
void read_piece(int fd, std::uint8_t* buffer, std::size_t want, const std::string& name) {
    const std::size_t got = read_up_to(fd, std::span(buffer, want), name);
    if (got < want) throw Error(name + ": file became shorter while it was being read");
}

std::size_t piece_size(std::uint64_t remaining) {
    return remaining < FILE_PIECE ? static_cast<std::size_t>(remaining) : FILE_PIECE;
}

// The file read on a thread of its own into a ring of pieces while the
// caller's thread runs the CRC over the pieces already read, so that the CRC
// costs no time beyond the reading. The reader waits while the ring is full;
// whatever it throws, the caller throws.
class OverlappedReader {
public:
    OverlappedReader(int fd, std::uint64_t size, const std::string& name)
        : ring_(std::make_unique_for_overwrite<FilePiece[]>(PIECES)),
          pieces_((size + FILE_PIECE - 1) / FILE_PIECE),
          reader_([this, fd, size, &name] { read_all(fd, size, name); }) {}
    ~OverlappedReader() {
        stop_.store(true);
        consumed_.fetch_add(PIECES);  // room, so that a waiting reader sees the stop
        consumed_.notify_one();
        reader_.join();
    }
    OverlappedReader(const OverlappedReader&) = delete;
    OverlappedReader& operator=(const OverlappedReader&) = delete;

    template <typename Use>
    void for_each_piece(std::uint64_t size, Use use) {
        for (std::uint64_t k = 0; k < pieces_; ++k) {
            for (std::uint64_t ready = filled_.load(); ready <= k; ready = filled_.load())
                filled_.wait(ready);
            if (failed_.load()) std::rethrow_exception(failure_);
            use(ring_[k % PIECES].bytes, piece_size(size - k * FILE_PIECE));
            consumed_.store(k + 1);
            consumed_.notify_one();
        }
    }

private:
    void read_all(int fd, std::uint64_t size, const std::string& name) noexcept {
        try {
            for (std::uint64_t k = 0; k < pieces_; ++k) {
                for (std::uint64_t done = consumed_.load(); k >= done + PIECES; done = consumed_.load())
                    consumed_.wait(done);
                if (stop_.load()) return;
                read_piece(fd, ring_[k % PIECES].bytes, piece_size(size - k * FILE_PIECE), name);
                filled_.store(k + 1);
                filled_.notify_one();
            }
        } catch (...) {
            failure_ = std::current_exception();
            failed_.store(true);
            // Seen by the caller's next wait, whichever piece it waits for.
            filled_.store(pieces_);
            filled_.notify_one();
        }
    }

    std::unique_ptr<FilePiece[]> ring_;
    std::uint64_t pieces_;
    std::exception_ptr failure_;  // written once, before failed_ tells of it
    std::atomic<bool> failed_{false};
    std::atomic<std::uint64_t> filled_{0};
    std::atomic<std::uint64_t> consumed_{0};
    std::atomic<bool> stop_{false};
    std::thread reader_;  // last: it starts once everything it uses is there
};
}  // namespace

std::uint32_t CRC32_2::patial(const std::uint8_t* byte_array, std::size_t num_of_byte,
                              std::uint32_t previous_crc) const {
    // Means exactly crc32_engine::bytewise; the tests hold every faster step to it.
    return crc32_engine::fastest()(byte_array, num_of_byte, previous_crc);
}

std::uint32_t CRC32_2::from_array(const std::uint8_t* array, std::size_t num_of_byte) const {
    return patial(array, num_of_byte, 0xFFFFFFFFu);
}

std::uint32_t CRC32_2::from_bin(const std::string& bin_file) const {
    const OpenedFile file = open_regular_file(bin_file);
    return from_open_file(file.fd.get(), file.size, bin_file);
}

std::uint32_t CRC32_2::from_open_file(int fd, std::uint64_t size, const std::string& name) const {
    std::uint32_t crc = 0xFFFFFFFFu;
    if (size >= OVERLAP_FROM && usable_cpu_count() > 1) {
        OverlappedReader reader(fd, size, name);
        reader.for_each_piece(size, [&](const std::uint8_t* bytes, std::size_t n) { crc = patial(bytes, n, crc); });
        return crc;
    }
    const auto piece = std::make_unique_for_overwrite<FilePiece>();
    std::uint8_t* const buffer = piece->bytes;
    for (std::uint64_t remaining = size; remaining > 0;) {
        const std::size_t want = piece_size(remaining);
        read_piece(fd, buffer, want, name);
        crc = patial(buffer, want, crc);
        remaining -= want;
    }
    return crc;
}

}  // namespace vorlax
