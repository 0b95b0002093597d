/*
 * Reads the entries of a package from a file the caller already holds open, either by the offsets
 * of a checked ZipLayout or, leniently, through libzip. A read counts the bytes, takes both CRCs
 * and a SHA-256 as they pass, and stops one byte past its limit. EntryMeasures takes the same
 * measures while someone else inflates the entries, moving large ones to a second thread, and its
 * results let MeasuredReader answer many reads without inflating again. Its calls run in one
 * order: room and take for the pieces of an entry, crc_of_taken where wanted, then finish. The
 * readers and streams keep references to the file and the layout, so both must outlive them.
 */
#include "package/package_reader.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/error.h"
#include "crc/crc32_2.h"
#include "keys/sha256.h"
#include "os/interruption.h"
#include "package/raw_inflate.h"
#include "package/zip_archive.h"

namespace vorlax {

namespace {

// What one read keeps of the bytes that come: the count, both CRCs, the
// digest, and the bytes themselves when asked for.
class EntrySink {
public:
    // `pieces` is kept by reference, which holds because a sink lives no longer than the read call
    // that was given it.
    EntrySink(std::uint64_t limit, std::vector<std::uint8_t>* keep, const PackageReader::Pieces& pieces)
        : limit_(limit), keep_(keep), pieces_(pieces) {}

    // False once more than the limit has come.
    bool take(std::span<const std::uint8_t> bytes) {
        // With a limit of 10 and 8 bytes taken, the room is 3. A piece of 5 is cut to 3, the count
        // becomes 11, and the result is false; an entry of exactly 10 bytes never gets past the
        // limit.
        const std::uint64_t room = limit_ + 1 - content.size;
        if (bytes.size() > room) bytes = bytes.first(static_cast<std::size_t>(room));
        content.crc = CRC32_2().from_array(bytes, content.crc);
        zip_crc_ =
            static_cast<std::uint32_t>(::crc32(zip_crc_, bytes.data(), static_cast<uInt>(bytes.size())));
        // Digest, kept bytes and callback see the piece after it was cut, so they agree with the
        // count even when the entry runs on.
        hash_.update(bytes);
        if (keep_) keep_->insert(keep_->end(), bytes.begin(), bytes.end());
        // The span points into a buffer the reader fills again for the next piece, so a callback
        // that needs the bytes later must copy them.
        if (pieces_) pieces_(bytes);
        content.size += bytes.size();
        return content.size <= limit_;
    }
    // The most bytes that may come: one more tells an entry that goes on.
    std::uint64_t limit() const { return limit_; }
    std::uint32_t zip_crc() const { return zip_crc_; }
    // Finishes the hash, so it is called once, after the last byte.
    Sha256 digest() { return hash_.finish(); }

    EntryContent content;

private:
    std::uint64_t limit_;
    std::vector<std::uint8_t>* keep_;
    const PackageReader::Pieces& pieces_;
    std::uint32_t zip_crc_ = 0;
    Sha256Digest hash_;
};

// Finds the data by the layout's offsets alone, without asking libzip.
class LayoutReader final : public PackageReader {
public:
    LayoutReader(const RandomAccess& file, const ZipLayout& layout) : file_(file), layout_(layout) {
        // Same order as the layout, so one index means the same entry in entries() and in read().
        std::transform(layout_.entries.begin(), layout_.entries.end(), std::back_inserter(entries_),
                       [](const ZipLayoutEntry& e) {
                           return PackageEntry{e.name, e.uncompressed_size};
                       });
        piece_.resize(PIECE_SIZE);
        out_.resize(PIECE_SIZE);
    }

    const std::vector<PackageEntry>& entries() const override { return entries_; }

    // Four outcomes are told apart. Past the limit, `whole` is false and there is no failure text;
    // damaged data gives a failure text; a wrong CRC gives `whole` together with `crc_mismatch`;
    // only a matching CRC brings a digest. An index outside the layout throws from at().
    EntryContent read(std::size_t index, std::uint64_t limit, std::vector<std::uint8_t>* keep,
                      const Pieces& pieces) override {
        const ZipLayoutEntry& e = layout_.entries.at(index);
        // Nothing is inflated further than one byte past the stated size.
        EntrySink sink(std::min(limit, e.uncompressed_size), keep, pieces);
        // Method 0 is stored data; any other value is inflated.
        const bool within = e.method == 0 ? read_stored(e, sink) : read_deflated(e, sink);
        if (!within || !sink.content.failure.empty()) return sink.content;
        sink.content.whole = true;
        if (sink.zip_crc() != e.crc) {
            sink.content.crc_mismatch = true;
            sink.content.failure = "CRC error";
        } else {
            sink.content.sha256 = sink.digest();
        }
        return sink.content;
    }

private:
    // False means only that the limit was passed. An entry of no bytes skips the loop and counts
    // as read in full; a failing read_at leaves by its exception.
    bool read_stored(const ZipLayoutEntry& e, EntrySink& sink) {
        for (std::uint64_t done = 0; done < e.compressed_size;) {
            throw_if_interrupted();
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), e.compressed_size - done));
            const std::span<std::uint8_t> piece(piece_.data(), count);
            file_.read_at(e.data_offset + done, piece);
            if (!sink.take(piece)) return false;
            done += count;
        }
        return true;
    }

    // As with stored data, false stands for the limit alone. Damage returns true with the failure
    // text set, which read() checks next.
    bool read_deflated(const ZipLayoutEntry& e, EntrySink& sink) {
        RawInflate inflater(file_, e.data_offset, e.compressed_size, sink.limit(), piece_.size());
        int status = Z_OK;
        while (status != Z_STREAM_END && inflater.more()) {
            throw_if_interrupted();
            const RawInflate::Step step = inflater.step(out_);
            status = step.status;
            if (status == Z_BUF_ERROR && !inflater.more()) break;  // nothing more came out: it ends early
            if (status != Z_OK && status != Z_STREAM_END) {
                // zlib may leave msg null, and building a string from null is undefined, hence the
                // text to fall back on.
                sink.content.failure =
                    inflater.stream().msg ? inflater.stream().msg : "invalid deflated data";
                return true;
            }
            if (!sink.take(step.produced)) return false;
        }
        // Running out of input without the stream's end mark is a failure, however many bytes have
        // come out.
        if (status != Z_STREAM_END) sink.content.failure = "deflated data ends early";
        return true;
    }

    const RandomAccess& file_;
    const ZipLayout& layout_;
    std::vector<PackageEntry> entries_;
    std::vector<std::uint8_t> piece_;
    std::vector<std::uint8_t> out_;
};

// Hands out one entry's bytes as the caller asks for them. It takes no CRC and no digest; a caller
// that wants them computes them from what it receives.
class LayoutEntryStream final : public EntryStream {
public:
    // Whether the inflater exists is what read() later chooses by, so stored entries never build
    // one.
    LayoutEntryStream(const RandomAccess& file, const ZipLayoutEntry& entry) : file_(file), entry_(entry) {
        if (entry_.method != 0)
            inflater_.emplace(file_, entry_.data_offset, entry_.compressed_size, entry_.uncompressed_size,
                              PackageReader::PIECE_SIZE);
    }

    std::size_t read(std::span<std::uint8_t> into) override {
        return inflater_ ? read_deflated(into) : read_stored(into);
    }

private:
    // With 10 stored bytes, 8 of them read and room for 4, this gives 2, and the next call gives 0
    // as the end.
    std::size_t read_stored(std::span<std::uint8_t> into) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), entry_.compressed_size - done_));
        file_.read_at(entry_.data_offset + done_, into.first(count));
        // Moved on only after read_at has returned, so a read that throws leaves the position
        // where it was.
        done_ += count;
        return count;
    }

    // Keeps stepping until the buffer is full or the stream has ended, so a count below the
    // buffer's size means the end and not a pause.
    std::size_t read_deflated(std::span<std::uint8_t> into) {
        std::size_t have = 0;
        while (have < into.size() && !ended_) {
            if (!inflater_->more()) throw Error("deflated data ends early");
            const RawInflate::Step step = inflater_->step(into.subspan(have));
            have += step.produced.size();
            // Tested before the status, so that surplus bytes are refused even when the same step
            // also reaches the stream's end.
            if (inflater_->made() > entry_.uncompressed_size)
                throw Error("deflated data inflates to more than its stated size");
            if (step.status == Z_STREAM_END)
                ended_ = true;
            else if (step.status != Z_OK && step.status != Z_BUF_ERROR)  // Z_BUF_ERROR: more input is needed
                throw Error(inflater_->stream().msg ? inflater_->stream().msg : "invalid deflated data");
        }
        return have;
    }

    const RandomAccess& file_;
    const ZipLayoutEntry& entry_;
    std::optional<RawInflate> inflater_;
    bool ended_ = false;
    std::uint64_t done_ = 0;  // stored bytes read
};

// libzip reads the held file through this source: the archive read is the
// one the caller holds open, never the path again.
struct HeldSource {
    // Borrowed from the caller, and must stay open as long as the archive made from it.
    const RandomAccess* file;
    std::uint64_t position = 0;
    // Holds the last failure until libzip fetches it with ZIP_SOURCE_ERROR; open_held initialises
    // it and whoever deletes the state finishes it.
    zip_error_t error{};
};

// Failures are reported by returning -1 with the cause left in the state's error. An Error from
// reading the file is turned into that form, since an exception must not travel through libzip's C
// code.
zip_int64_t held_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<HeldSource*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            // A source can be opened more than once, and each opening has to start at the first
            // byte.
            source->position = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const std::uint64_t size = source->file->size();
            // The inner min keeps the unsigned subtraction from wrapping: at position 120 of a
            // 100-byte file it gives 100 - 100 = 0, which libzip takes as the end of the data.
            const std::uint64_t count =
                std::min<std::uint64_t>(length, size - std::min(size, source->position));
            try {
                source->file->read_at(source->position, std::span(static_cast<std::uint8_t*>(data),
                                                                  static_cast<std::size_t>(count)));
            } catch (const Error&) {
                zip_error_set(&source->error, ZIP_ER_READ, 0);
                return -1;
            }
            source->position += count;
            return static_cast<zip_int64_t>(count);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = source->file->size();
            st->valid |= ZIP_STAT_SIZE;
            // For this command libzip expects the size of the structure filled in, not 0.
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source->error, data, length);
        case ZIP_SOURCE_FREE:
            // The error lies inside the state, so it has to be finished before the state is
            // deleted.
            zip_error_fini(&source->error);
            delete source;  // NOLINT(cppcoreguidelines-owning-memory): libzip owns the state from its
                            // creation
            return 0;
        case ZIP_SOURCE_SEEK: {
            // Turns an offset from the start, the current position or the end into an absolute
            // one, and refuses one outside the file. On refusal the position stays as it was and
            // the error is already set.
            const zip_int64_t at = zip_source_seek_compute_offset(source->position, source->file->size(),
                                                                  data, length, &source->error);
            if (at < 0) return -1;
            source->position = static_cast<std::uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(source->position);
        case ZIP_SOURCE_SUPPORTS:
            // Open, read, close, stat, error, free, seek, tell and supports:
            // libzip's own set for a seekable source.
            return ZIP_SOURCE_SUPPORTS_SEEKABLE;
        default:
            zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Drops the archive without writing, which suits one opened read-only.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
// Closes the entry on every way out of LibzipReader::read, exceptions included, and so before the
// archive it belongs to.
struct FileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Makes an archive that reads through held_source, or returns null with the cause in `error`. Who
// frees the state changes on the way: this function until the source exists, the source after
// that, and the archive once it is open.
zip_t* open_held(const RandomAccess& file, int flags, zip_error_t& error) {
    auto* state = new HeldSource{&file};  // NOLINT(cppcoreguidelines-owning-memory): freed by ZIP_SOURCE_FREE
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function_create(held_source, state, &error);
    if (!source) {
        // No source was made, so no ZIP_SOURCE_FREE will come and the state must be freed by hand.
        zip_error_fini(&state->error);
        delete state;  // NOLINT(cppcoreguidelines-owning-memory)
        return nullptr;
    }
    zip_t* archive = zip_open_from_source(source, flags, &error);
    // Freeing the source deletes the state too, through held_source, so there is no delete here.
    if (!archive) zip_source_free(source);
    return archive;
}

// Leaves finding and inflating the entries to libzip, for archives that come without a ZipLayout.
class LibzipReader final : public PackageReader {
public:
    LibzipReader(const RandomAccess& file, const std::string& path) {
        zip_error_t error;
        zip_error_init(&error);
        zip_.reset(open_held(file, ZIP_RDONLY | ZIP_CHECKCONS, error));
        // ZIP_ER_EXISTS, a name that is already there, is the one refusal answered by a second
        // attempt without the consistency check. strictly_checked() then reports false, so the
        // caller can tell. Any other refusal ends in the Error below.
        if (!zip_ && zip_error_code_zip(&error) == ZIP_ER_EXISTS) {
            strict_ = false;
            zip_error_fini(&error);
            zip_error_init(&error);
            zip_.reset(open_held(file, ZIP_RDONLY, error));
        }
        if (!zip_) {
            // The code is taken out first because zip_error_fini ends the error, and that must
            // happen before the throw, as zip_error_t has no destructor to do it.
            const int code = zip_error_code_zip(&error);
            zip_error_fini(&error);
            throw Error(path + ": cannot read the package: " + zip_error_text(code));
        }
        zip_error_fini(&error);
        const zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
        // A negative count would turn into a huge size in the cast; it is raised to 0 here, and
        // the loop below then does not run.
        entries_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<zip_uint64_t>(i);
            PackageEntry entry;
            if (const char* name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW)) entry.name = name;
            zip_stat_t st;
            zip_stat_init(&st);
            caps_.push_back(std::numeric_limits<std::uint64_t>::max());
            // libzip may not know a size, and then the cap stays at the largest value and only the
            // caller's limit applies.
            if (zip_stat_index(zip_.get(), index, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
                entry.stated_size = caps_.back() = st.size;
            entries_.push_back(std::move(entry));
        }
        piece_.resize(PIECE_SIZE);
    }

    const std::vector<PackageEntry>& entries() const override { return entries_; }
    bool strictly_checked() const override { return strict_; }

    EntryContent read(std::size_t index, std::uint64_t limit, std::vector<std::uint8_t>* keep,
                      const Pieces& pieces) override {
        EntryContent content;
        // Nothing is inflated further than one byte past the stated size.
        limit = std::min(limit, caps_.at(index));
        const std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(zip_.get(), index, 0));
        // Without an open entry the archive is the only place that holds the reason.
        if (!file) {
            content.failure = zip_strerror(zip_.get());
            return content;
        }
        Sha256Digest hash;
        for (;;) {
            throw_if_interrupted();
            // One byte past the limit tells an entry that ends there from a longer one.
            const std::uint64_t room = limit + 1 - content.size;
            // For a limit of 10 and an entry of 10 bytes, the call after them asks for 1 byte and
            // gets 0, so the entry is whole. A longer entry delivers that byte, and the count of
            // 11 ends the read below.
            const zip_int64_t n =
                zip_fread(file.get(), piece_.data(), std::min<std::uint64_t>(piece_.size(), room));
            if (n < 0) {
                // libzip checks the CRC-32 once the last byte is out, so a mismatch still means every byte
                // came.
                content.crc_mismatch = zip_error_code_zip(zip_file_get_error(file.get())) == ZIP_ER_CRC;
                // Any other error may have struck midway, so the entry is not called whole.
                content.whole = content.crc_mismatch;
                content.failure = zip_file_strerror(file.get());
                return content;
            }
            if (n == 0) {
                content.whole = true;
                content.sha256 = hash.finish();
                return content;
            }
            const std::span<const std::uint8_t> piece(piece_.data(), static_cast<std::size_t>(n));
            content.crc = CRC32_2().from_array(piece, content.crc);
            hash.update(piece);
            if (keep) keep->insert(keep->end(), piece.begin(), piece.end());
            if (pieces) pieces(piece);
            content.size += piece.size();
            // Returns with `whole` false, no failure text and no digest: the entry is longer than
            // the limit, not damaged.
            if (content.size > limit) return content;
        }
    }

private:
    std::unique_ptr<zip_t, ZipDiscard> zip_;
    bool strict_ = true;
    std::vector<PackageEntry> entries_;
    std::vector<std::uint64_t> caps_;  // each entry's stated size, where libzip knows one
    std::vector<std::uint8_t> piece_;
};

// Answers from the measures of the layout check's pass what they can.
class MeasuredReader final : public PackageReader {
public:
    MeasuredReader(const RandomAccess& file, const ZipLayout& layout, std::vector<MeasuredEntry> measured)
        : inflating_(file, layout), measured_(std::move(measured)) {}

    const std::vector<PackageEntry>& entries() const override { return inflating_.entries(); }

    // A stored answer serves only when nobody wants the pieces, the entry fits the limit, and its
    // bytes were kept if they are asked for. Otherwise the entry is inflated again, so that a
    // 500-byte entry read with a limit of 100 stops at 101 bytes as in the other readers.
    EntryContent read(std::size_t index, std::uint64_t limit, std::vector<std::uint8_t>* keep,
                      const Pieces& pieces) override {
        const MeasuredEntry& m = measured_.at(index);
        if (pieces || m.size > limit || (keep && !m.bytes))
            return inflating_.read(index, limit, keep, pieces);
        // The check held the whole entry to its stated size and CRC-32.
        if (keep) keep->insert(keep->end(), m.bytes->begin(), m.bytes->end());
        EntryContent content;
        content.size = m.size;
        content.crc = m.crc;
        content.whole = true;
        content.sha256 = m.sha256;
        return content;
    }

private:
    LayoutReader inflating_;
    std::vector<MeasuredEntry> measured_;
};

}  // namespace

namespace {

// The measures of one entry, taken piece by piece.
struct Measuring {
    std::size_t index = 0;
    MeasuredEntry entry;
    std::uint32_t zip_crc = 0;
    Sha256Digest digest;

    // An empty but present vector marks an entry whose bytes are wanted; no vector at all means
    // that they were not kept.
    Measuring(std::size_t at, bool kept) : index(at) {
        if (kept) entry.bytes.emplace();
    }
    void add(std::span<const std::uint8_t> bytes) {
        entry.size += bytes.size();
        entry.crc = CRC32_2().from_array(bytes, entry.crc);
        zip_crc = static_cast<std::uint32_t>(::crc32(zip_crc, bytes.data(), static_cast<uInt>(bytes.size())));
        digest.update(bytes);
        if (entry.bytes) entry.bytes->insert(entry.bytes->end(), bytes.begin(), bytes.end());
    }
};

struct Measured {
    std::size_t index;
    std::uint32_t zip_crc;
    MeasuredEntry entry;
};

// Finishes the digest and moves the entry out, so `m` is spent. Callers replace or reset it before
// measuring anything more.
Measured closed(Measuring& m) {
    m.entry.sha256 = m.digest.finish();
    return {m.index, m.zip_crc, std::move(m.entry)};
}

}  // namespace

// An entry of a few MiB is measured on the caller's thread as it comes. A
// larger one is inflated into chunks that a measuring thread, started for
// it, takes in order: at most CHUNKS are in flight, so memory stays a few MiB
// whatever the entries hold, and each chunk is large enough that neither
// thread waits on the other for long.
struct EntryMeasures::State {
    static constexpr std::size_t CHUNK = std::size_t{1} << 20;
    static constexpr std::size_t CHUNKS = 4;
    static constexpr std::uint64_t THREADED_FROM = std::uint64_t{8} << 20;
    // Less room than this left in a chunk, and it is handed over.
    static constexpr std::size_t LEAST_ROOM = std::size_t{64} * 1024;

    // Carries the index and the answer of `keep` along with the bytes, so `keep` is only ever
    // called on the caller's thread.
    struct Chunk {
        std::size_t index = 0;
        bool kept = false;
        std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(CHUNK);
        std::size_t used = 0;
        std::span<const std::uint8_t> data() const { return std::span(bytes).first(used); }
    };

    explicit State(Keep keep_entry) : keep(std::move(keep_entry)) {}

    // Decided by the stated size, so all pieces of one entry take the same path: 8388607 bytes
    // stay on the caller's thread, 8388608 go to the other.
    static bool threaded(const ZipLayoutEntry& e) { return e.uncompressed_size >= THREADED_FROM; }

    // The caller's side.
    std::span<std::uint8_t> room(const ZipLayoutEntry& e, std::size_t index) {
        // Empty room tells the caller to inflate into a buffer of its own and pass that to take().
        if (!threaded(e)) return {};
        Chunk& chunk = filling_for(e, index);
        return std::span(chunk.bytes).subspan(chunk.used);
    }

    void take(const ZipLayoutEntry& e, std::size_t index, std::span<const std::uint8_t> bytes) {
        if (!threaded(e)) {
            // A new index closes the entry before it, so the pieces of one entry must come
            // together and in order; a later return to an old index would start its measures
            // afresh.
            if (here && here->index != index) here_done.push_back(closed(*here));
            if (!here || here->index != index) here.emplace(index, keep && keep(e));
            here->add(bytes);
            return;
        }
        // Inflated into the room this gave: nothing to copy.
        if (filling && filling->index == index && bytes.data() == filling->bytes.data() + filling->used) {
            filling->used += bytes.size();
            return;
        }
        // Bytes from elsewhere are copied, over several chunks if need be. With 100 KiB left, a
        // piece of 200 KiB fills the chunk, the next round hands it over, and the rest goes into
        // another.
        while (!bytes.empty()) {
            Chunk& chunk = filling_for(e, index);
            const std::size_t count = std::min(CHUNK - chunk.used, bytes.size());
            std::copy_n(bytes.begin(), count, chunk.bytes.begin() + static_cast<std::ptrdiff_t>(chunk.used));
            chunk.used += count;
            bytes = bytes.subspan(count);
        }
    }

    // Keeps to one entry per chunk and returns one with at least LEAST_ROOM free, so neither an
    // inflate step nor a copy meets a full chunk.
    Chunk& filling_for(const ZipLayoutEntry& e, std::size_t index) {
        if (filling && (filling->index != index || CHUNK - filling->used < LEAST_ROOM)) hand_over();
        if (!filling) {
            // Started at the first large entry and used for all later ones.
            if (!worker.joinable()) worker = std::thread([this] { measure(); });
            filling = spare();
            filling->index = index;
            filling->kept = keep && keep(e);
            filling->used = 0;
        }
        return *filling;
    }

    std::unique_ptr<Chunk> spare() {
        std::unique_lock lock(mutex);
        // This wait ends because the caller holds no chunk when it gets here: once all CHUNKS
        // exist and none is free, they are queued or being measured, and the measuring thread
        // gives them back.
        changed.wait(lock, [this] { return !free.empty() || made < CHUNKS; });
        if (free.empty()) {
            ++made;
            return std::make_unique<Chunk>();
        }
        std::unique_ptr<Chunk> chunk = std::move(free.back());
        free.pop_back();
        return chunk;
    }

    // After the move `filling` is null, so a second call does nothing and the next byte asks for a
    // fresh chunk.
    void hand_over() {
        if (!filling) return;
        {
            const std::lock_guard lock(mutex);
            queue.push_back(std::move(filling));
            ++handed;
        }
        changed.notify_all();
    }

    // Waits until every chunk handed over is measured.
    std::uint32_t crc_of_taken(std::size_t index) {
        if (here && here->index == index) return here->zip_crc;
        // The last chunk is usually only part full, and its bytes belong in the CRC as well.
        hand_over();
        std::unique_lock lock(mutex);
        // With both counts equal the measuring thread has nothing in hand, and its last writes
        // were made before it took this mutex, so its fields can be read here.
        changed.wait(lock, [this] { return measured == handed; });
        if (failure) std::rethrow_exception(failure);
        if (there && there->index == index) return there->zip_crc;
        const auto done = std::find_if(there_done.begin(), there_done.end(),
                                       [index](const Measured& m) { return m.index == index; });
        // An entry of which nothing was taken gets 0, which is the CRC-32 of no bytes.
        return done != there_done.end() ? done->zip_crc : 0;
    }

    // The measuring thread's side.
    void measure() {
        for (;;) {
            std::unique_ptr<Chunk> chunk;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [this] { return !queue.empty() || ending; });
                // `ending` alone does not stop the thread; it leaves only once the queue is empty,
                // so nothing handed over is lost.
                if (queue.empty()) return;
                chunk = std::move(queue.front());
                queue.pop_front();
            }
            try {
                // After a failure the chunks still pass through unmeasured. If they did not come
                // back, the caller would wait in spare() or crc_of_taken() forever.
                if (!failure) {
                    if (there && there->index != chunk->index) there_done.push_back(closed(*there));
                    if (!there || there->index != chunk->index) there.emplace(chunk->index, chunk->kept);
                    there->add(chunk->data());
                }
            } catch (...) {
                // An exception leaving a thread's function would end the program, so it is kept
                // for the caller to rethrow.
                failure = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex);
                free.push_back(std::move(chunk));
                // Raised last and under the mutex, which is what makes the measures above visible
                // to a caller waiting for the counts to meet.
                ++measured;
            }
            changed.notify_all();
        }
    }

    // Harmless when no thread was started or it has already been joined, so finish() and the
    // destructor can both call it.
    void stop() {
        if (!worker.joinable()) return;
        {
            const std::lock_guard lock(mutex);
            ending = true;
        }
        changed.notify_all();
        worker.join();
    }

    Keep keep;
    // The caller's.
    std::optional<Measuring> here;
    std::vector<Measured> here_done;
    // Belongs to the caller alone until it is handed over, and is therefore filled without the
    // lock.
    std::unique_ptr<Chunk> filling;
    // Shared, under the mutex.
    std::mutex mutex;
    // One condition serves three different waits, so it is signalled with notify_all; waking a
    // single thread could pick one whose condition still fails.
    std::condition_variable changed;
    std::deque<std::unique_ptr<Chunk>> queue;  // filled, in order
    std::vector<std::unique_ptr<Chunk>> free;  // measured, to fill again
    std::size_t made = 0;
    // Counts the chunks queued and `measured` those done with; they are compared instead of the
    // queue, which is already empty while the last chunk is still being measured.
    std::uint64_t handed = 0;
    std::uint64_t measured = 0;
    bool ending = false;
    // The measuring thread's, read by the caller once it is idle or has ended.
    std::optional<Measuring> there;
    std::vector<Measured> there_done;
    std::exception_ptr failure;
    std::thread worker;
};

EntryMeasures::EntryMeasures(Keep keep) : state_(std::make_unique<State>(std::move(keep))) {}

EntryMeasures::~EntryMeasures() {
    // Needed when an exception skips finish(): destroying a std::thread that is still joinable
    // ends the program.
    state_->stop();
}

std::span<std::uint8_t> EntryMeasures::room(const ZipLayoutEntry& entry, std::size_t index) {
    return state_->room(entry, index);
}

void EntryMeasures::take(const ZipLayoutEntry& entry, std::size_t index,
                         std::span<const std::uint8_t> bytes) {
    state_->take(entry, index, bytes);
}

std::uint32_t EntryMeasures::crc_of_taken(std::size_t index) {
    return state_->crc_of_taken(index);
}

// Ends the measuring and returns one result per layout entry, in layout order. The open chunk is
// handed over before the thread is stopped, and the thread's failure and measures are read only
// after it has been joined. This is the last call on the object.
std::vector<MeasuredEntry> EntryMeasures::finish(const ZipLayout& layout) {
    State& state = *state_;
    state.hand_over();
    state.stop();
    if (state.failure) std::rethrow_exception(state.failure);
    // The last entry of either side had no successor to close it.
    if (state.here) state.here_done.push_back(closed(*state.here));
    if (state.there) state.there_done.push_back(closed(*state.there));
    state.here.reset();
    state.there.reset();
    std::vector<MeasuredEntry> measured(layout.entries.size());
    std::vector<bool> seen(layout.entries.size(), false);
    for (auto* list : {&state.here_done, &state.there_done}) {
        for (Measured& m : *list) {
            // at() throws for an index outside the layout, which also covers the unchecked access
            // to `seen` after it.
            measured.at(m.index) = std::move(m.entry);
            seen[m.index] = true;
        }
    }
    // An entry without data was never named: its measures are those of nothing.
    for (std::size_t i = 0; i < measured.size(); ++i) {
        if (seen[i]) continue;
        // Size and CRC keep their initial values, but the SHA-256 of nothing is not zero and has
        // to be computed.
        measured[i].sha256 = Sha256Digest().finish();
        if (state.keep && state.keep(layout.entries[i])) measured[i].bytes.emplace();
    }
    return measured;
}

// Digests the file along with reads that mostly move forward. Only bytes beyond those already
// digested count: with 100 digested, a read of 50 at 80 adds its last 30 and brings the count to
// 130. A read at 200 would leave a gap and adds nothing, and one wholly below 100 adds nothing
// either.
void DigestingAccess::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    file_.read_at(offset, buffer);
    if (offset <= digested_ && digested_ - offset < buffer.size()) {
        digest_.update(buffer.subspan(static_cast<std::size_t>(digested_ - offset)));
        digested_ = offset + buffer.size();
    }
}

// Reads whatever the earlier reads skipped or never reached. Each read starts exactly at the
// digested count, so read_at takes in all of it and the loop moves on.
Sha256 DigestingAccess::finish() {
    std::vector<std::uint8_t> piece(PackageReader::PIECE_SIZE);
    while (digested_ < size()) {
        throw_if_interrupted();
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size() - digested_));
        read_at(digested_, std::span(piece.data(), count));
    }
    return digest_.finish();
}

// When `stop` is set the loop ends after the current piece and the result covers only what was
// read, so a caller that sets it must ignore the digest.
Sha256 sha256_of(const RandomAccess& file, const std::atomic<bool>& stop) {
    Sha256Digest digest;
    std::vector<std::uint8_t> piece(PackageReader::PIECE_SIZE);
    for (std::uint64_t at = 0; at < file.size() && !stop;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.size() - at));
        file.read_at(at, std::span(piece.data(), count));
        digest.update(std::span(piece.data(), count));
        at += count;
    }
    return digest.finish();
}

std::unique_ptr<EntryStream> open_entry_stream(const RandomAccess& file, const ZipLayoutEntry& entry) {
    return std::make_unique<LayoutEntryStream>(file, entry);
}

std::unique_ptr<PackageReader> open_package_reader(const RandomAccess& file, const ZipLayout& layout) {
    return std::make_unique<LayoutReader>(file, layout);
}

// The measures are matched to entries by position, so they must come from finish() with this same
// layout.
std::unique_ptr<PackageReader> open_package_reader(const RandomAccess& file, const ZipLayout& layout,
                                                   std::vector<MeasuredEntry> measured) {
    return std::make_unique<MeasuredReader>(file, layout, std::move(measured));
}

// The path serves only for the error message; the bytes come from `file`.
std::unique_ptr<PackageReader> open_lenient_package_reader(const RandomAccess& file,
                                                           const std::string& path) {
    return std::make_unique<LibzipReader>(file, path);
}

}  // namespace vorlax
