#include "package/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorlax {

namespace {

// Deflate's window: a block's matches reach this far back into the one before.
constexpr std::size_t WINDOW = std::size_t{32} * 1024;

// Bytes left unset until written, so that a page of a buffer costs a page
// fault only once it is used: most of a small entry's buffers never are.
struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;

    explicit Buffer(std::size_t n) : bytes(std::make_unique_for_overwrite<std::uint8_t[]>(n)), size(n) {}
    std::uint8_t* data() const { return bytes.get(); }
    std::span<std::uint8_t> all() const { return {bytes.get(), size}; }
};

// One block: its dictionary (the input just before it) and its data in one
// buffer, and what deflating it gave.
struct Block {
    Block(std::size_t input_size, std::size_t output_size) : input(input_size), output(output_size) {}

    Buffer input;  // dictionary, then data
    std::size_t dictionary = 0;
    std::size_t size = 0;  // of the data
    bool last = false;
    bool done = false;
    Buffer output;  // its first `made` bytes
    std::size_t made = 0;
    std::size_t drained = 0;  // bytes already handed out
    std::uint32_t crc = 0;
    std::exception_ptr failure;
};

// A raw deflate stream (no zlib or gzip wrapper) at `level`, reset for each block.
class Deflater {
public:
    explicit Deflater(int level) {
        if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Error("Not enough memory to deflate the archive's entries");
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Fills the block's output and CRC; a failure is kept in the block for
    // the thread that hands the output out.
    void deflate_block(Block& block) noexcept {
        try {
            run(block);
        } catch (...) {
            block.failure = std::current_exception();
        }
    }

private:
    void run(Block& block) {
        std::uint8_t* const data = block.input.data() + block.dictionary;
        block.crc = static_cast<std::uint32_t>(::crc32(0, data, static_cast<uInt>(block.size)));
        if (deflateReset(&stream_) != Z_OK) fail();
        if (block.dictionary > 0 &&
            deflateSetDictionary(&stream_, block.input.data(), static_cast<uInt>(block.dictionary)) != Z_OK)
            fail();
        stream_.next_in = data;
        stream_.avail_in = static_cast<uInt>(block.size);
        std::size_t made = 0;
        // Every block but the last ends on a byte boundary with an empty
        // stored block, so the next block's bits start on a fresh byte.
        const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            if (made == block.output.size) {
                // Beyond the bound: never for zlib's own streams, but cheap to allow.
                Buffer larger(2 * block.output.size);
                std::copy_n(block.output.data(), made, larger.data());
                block.output = std::move(larger);
            }
            stream_.next_out = block.output.data() + made;
            stream_.avail_out = static_cast<uInt>(block.output.size - made);
            const int result = deflate(&stream_, flush);
            made = block.output.size - stream_.avail_out;
            if (result == Z_STREAM_END) break;
            if (result != Z_OK && result != Z_BUF_ERROR) fail();
            if (!block.last && stream_.avail_in == 0 && stream_.avail_out != 0) break;
        }
        block.made = made;
    }

    [[noreturn]] void fail() const {
        throw Error(std::string("Deflating an entry failed: ") + (stream_.msg ? stream_.msg : "zlib error"));
    }

    z_stream stream_{};
};

}  // namespace

struct ParallelDeflate::Engine {
    Input input;
    int level;
    unsigned threads;
    std::size_t block_size;
    std::size_t most_in_flight;

    // The caller's side: blocks read and not yet handed out, oldest first.
    std::deque<std::unique_ptr<Block>> order;
    std::vector<std::unique_ptr<Block>> spare;
    // A full block read: whether it is the last one shows only with the next read.
    std::unique_ptr<Block> held;
    std::vector<std::uint8_t> history;  // the last WINDOW bytes read
    bool input_ended = false;
    bool complete = false;
    std::uint64_t in_total = 0;
    std::uint64_t out_total = 0;
    std::uint32_t crc = 0;
    std::unique_ptr<Deflater> own_deflater;
    std::exception_ptr primed_failure;  // what the input threw while priming

    // Shared with the workers, under `lock`.
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable block_done;
    std::deque<Block*> queued;                         // oldest first
    std::vector<std::unique_ptr<Deflater>> deflaters;  // the workers', outliving them
    std::vector<std::thread> workers;
    unsigned idle = 0;
    bool stopping = false;

    Engine(Input in, int lvl, unsigned n, std::size_t size)
        : input(std::move(in)),
          level(lvl),
          threads(std::clamp(n, 1u, MOST_THREADS)),
          block_size(std::max<std::size_t>(size, 1)),
          // Blocks are handed out in order: room for four per worker keeps
          // the others busy while the oldest one is held up (its thread
          // descheduled on a busy machine, say), within a bound on memory.
          most_in_flight(threads == 1 ? 2 : std::min<std::size_t>(4 * std::size_t{threads}, MOST_IN_FLIGHT)) {
    }

    ~Engine() {
        {
            const std::lock_guard guard(lock);
            stopping = true;
        }
        work_ready.notify_all();
        for (std::thread& worker : workers)
            worker.join();
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // A worker's loop. Its deflater is made on the caller's thread and the
    // blocks come with their buffers sized, so that a worker never allocates:
    // glibc would give each allocating thread a heap of its own, which keeps
    // what it frees and makes memory grow with the number of threads.
    void work(Deflater& deflater) {
        std::unique_lock guard(lock);
        for (;;) {
            ++idle;
            work_ready.wait(guard, [this] { return stopping || !queued.empty(); });
            --idle;
            if (stopping) return;
            Block* const block = queued.front();
            queued.pop_front();
            guard.unlock();
            deflater.deflate_block(*block);
            guard.lock();
            block->done = true;
            block_done.notify_one();
        }
    }

    std::unique_ptr<Block> fresh_block() {
        std::unique_ptr<Block> block;
        if (spare.empty()) {
            // Room for the data deflated at its worst (the bound of an
            // unconfigured stream, the largest one) and the flush marker.
            block = std::make_unique<Block>(WINDOW + block_size,
                                            deflateBound(nullptr, static_cast<uLong>(block_size)) + 16);
        } else {
            block = std::move(spare.back());
            spare.pop_back();
        }
        block->dictionary = history.size();
        std::copy(history.begin(), history.end(), block->input.data());
        block->size = 0;
        block->last = block->done = false;
        block->made = block->drained = 0;
        block->failure = nullptr;
        return block;
    }

    void submit(std::unique_ptr<Block> block, bool last) {
        block->last = last;
        Block* const queued_block = block.get();
        order.push_back(std::move(block));
        bool start_worker = false;
        {
            const std::lock_guard guard(lock);
            queued.push_back(queued_block);
            // A worker starts for a block that no idle worker takes, but not
            // for the last one: once the input has ended the caller has
            // nothing else to do and deflates it itself (a stream of one
            // block, then, at no thread's cost).
            start_worker = threads > 1 && !last && idle == 0 && workers.size() < threads;
        }
        if (start_worker) {
            try {
                deflaters.push_back(std::make_unique<Deflater>(level));
                Deflater& deflater = *deflaters.back();
                workers.emplace_back([this, &deflater] { work(deflater); });
            } catch (const std::exception&) {
                // No thread or memory to be had: the workers there are, or the caller, do the work.
            }
        }
        work_ready.notify_one();
    }

    // Reads blocks until as many as allowed are in flight or the input ends.
    void top_up() {
        while (!input_ended && order.size() + (held ? 1 : 0) < most_in_flight) {
            std::unique_ptr<Block> block = fresh_block();
            block->size = input(block->input.all().subspan(block->dictionary, block_size));
            in_total += block->size;
            const std::size_t filled = block->dictionary + block->size;
            const std::size_t kept = std::min(filled, WINDOW);
            history.assign(block->input.data() + filled - kept, block->input.data() + filled);
            if (block->size == block_size) {
                if (held) submit(std::move(held), false);
                held = std::move(block);
                continue;
            }
            input_ended = true;
            if (block->size == 0) {
                // The stream ended with the held block, or is empty: one last block still ends it.
                submit(held ? std::move(held) : std::move(block), true);
            } else {
                if (held) submit(std::move(held), false);
                submit(std::move(block), true);
            }
        }
    }

    // Waits for `block`. While there is input to read the caller only reads
    // and hands out, so that it is always free to keep the workers fed;
    // without workers, or once the input has ended, it deflates waiting
    // blocks itself.
    void wait_for(const Block& block) {
        std::unique_lock guard(lock);
        while (!block.done) {
            if (queued.empty() || (!workers.empty() && !input_ended)) {
                block_done.wait(guard);
                continue;
            }
            Block* const next = queued.front();
            queued.pop_front();
            guard.unlock();
            if (!own_deflater) own_deflater = std::make_unique<Deflater>(level);
            own_deflater->deflate_block(*next);
            guard.lock();
            next->done = true;
        }
    }

    void prime() {
        try {
            top_up();
        } catch (...) {
            primed_failure = std::current_exception();
        }
    }

    std::size_t read(std::span<std::uint8_t> out) {
        if (primed_failure) std::rethrow_exception(std::exchange(primed_failure, nullptr));
        std::size_t copied = 0;
        while (copied < out.size() && !complete) {
            top_up();
            Block& front = *order.front();
            wait_for(front);
            if (front.failure) std::rethrow_exception(front.failure);
            const std::size_t n = std::min(out.size() - copied, front.made - front.drained);
            std::copy_n(front.output.data() + front.drained, n,
                        out.begin() + static_cast<std::ptrdiff_t>(copied));
            copied += n;
            front.drained += n;
            if (front.drained < front.made) continue;
            out_total += front.made;
            crc = static_cast<std::uint32_t>(crc32_combine(crc, front.crc, static_cast<z_off_t>(front.size)));
            complete = front.last;
            spare.push_back(std::move(order.front()));
            order.pop_front();
        }
        return copied;
    }
};

ParallelDeflate::ParallelDeflate(Input input, int level, unsigned threads, std::size_t block_size)
    : engine_(std::make_unique<Engine>(std::move(input), level, threads, block_size)) {}

ParallelDeflate::~ParallelDeflate() = default;

void ParallelDeflate::prime() {
    engine_->prime();
}

std::size_t ParallelDeflate::read(std::span<std::uint8_t> out) {
    return engine_->read(out);
}

bool ParallelDeflate::finished() const {
    return engine_->complete;
}

std::uint64_t ParallelDeflate::input_size() const {
    return engine_->in_total;
}

std::uint32_t ParallelDeflate::crc32() const {
    return engine_->crc;
}

std::uint64_t ParallelDeflate::output_size() const {
    return engine_->out_total;
}

}  // namespace vorlax
