#include "crc/crc32_2.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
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
// The pieces read ahead of the CRC when reading and CRC overlap.
constexpr std::uint64_t RING = 16;
// Below this a second thread costs more than it saves.
constexpr std::uint64_t OVERLAP_FROM = std::uint64_t{2} * 1024 * 1024;

// Page-aligned: the kernel copies into a misaligned buffer about a third
// slower, which on a cached image costs more than the CRC itself.
struct alignas(4096) FilePiece {
    std::uint8_t bytes[FILE_PIECE];
};

std::size_t piece_size(std::uint64_t size, std::uint64_t at) {
    return size - at < FILE_PIECE ? static_cast<std::size_t>(size - at) : FILE_PIECE;
}

// Reads the piece of the file at `at` into `buffer`; fewer bytes there fails.
void read_piece(int fd, std::uint8_t* buffer, std::uint64_t size, std::uint64_t at, const std::string& name) {
    const std::size_t want = piece_size(size, at);
    if (read_up_to(fd, std::span(buffer, want), name, at) < want)
        throw Error(name + ": file became shorter while it was being read");
}

// Two threads, the caller's and one more, share the work on a ring of
// pieces: each reads the next free piece, and whichever is free runs the CRC
// (in order) over the pieces read. Reading, the larger part, runs on both
// at once beside the CRC; and when one thread is held up (a busy machine),
// the other carries on with both kinds of work instead of waiting for it.
class SharedReading {
public:
    SharedReading(int fd, std::uint64_t size, const std::string& name)
        : fd_(fd),
          size_(size),
          name_(name),
          pieces_((size + FILE_PIECE - 1) / FILE_PIECE),
          ring_(std::make_unique_for_overwrite<FilePiece[]>(RING)) {}

    std::uint32_t crc() {
        std::thread helper([this] { work(); });
        work();
        helper.join();
        if (failure_) std::rethrow_exception(failure_);
        return crc_;
    }

private:
    void work() noexcept {
        std::unique_lock guard(lock_);
        while (!failure_ && checked_ < pieces_) {
            if (!crc_busy_ && ready_[checked_ % RING]) {
                // The CRC first, so that the ring keeps room for reading.
                crc_busy_ = true;
                const std::uint64_t k = checked_;
                guard.unlock();
                crc_ = CRC32_2().from_array({ring_[k % RING].bytes, piece_size(size_, k * FILE_PIECE)}, crc_);
                guard.lock();
                ready_[k % RING] = false;
                ++checked_;
                crc_busy_ = false;
            } else if (claimed_ < pieces_ && claimed_ < checked_ + RING) {
                const std::uint64_t k = claimed_++;
                guard.unlock();
                try {
                    read_piece(fd_, ring_[k % RING].bytes, size_, k * FILE_PIECE, name_);
                } catch (...) {
                    guard.lock();
                    if (!failure_) failure_ = std::current_exception();
                    break;
                }
                guard.lock();
                ready_[k % RING] = true;
            } else {
                ++waiting_;
                changed_.wait(guard);
                --waiting_;
                continue;
            }
            // A system call only when the other thread waits for this change.
            if (waiting_ > 0) changed_.notify_one();
        }
        if (waiting_ > 0) changed_.notify_one();
    }

    const int fd_;
    const std::uint64_t size_;
    const std::string& name_;
    const std::uint64_t pieces_;
    std::unique_ptr<FilePiece[]> ring_;
    std::mutex lock_;
    std::condition_variable changed_;
    // Under lock_:
    std::uint64_t claimed_ = 0;  // pieces taken for reading
    std::uint64_t checked_ = 0;  // pieces the CRC has run over
    bool crc_busy_ = false;
    bool ready_[RING] = {};  // read and not yet checked, by ring slot
    int waiting_ = 0;
    std::exception_ptr failure_;
    std::uint32_t crc_ = 0xFFFFFFFFu;  // the one who runs the CRC holds it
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
    if (size >= OVERLAP_FROM && usable_cpu_count() > 1) return SharedReading(fd, size, name).crc();
    const auto piece = std::make_unique_for_overwrite<FilePiece>();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint64_t at = 0; at < size; at += FILE_PIECE) {
        read_piece(fd, piece->bytes, size, at, name);
        crc = patial(piece->bytes, piece_size(size, at), crc);
    }
    return crc;
}

}  // namespace vorlax
