#include "package/package_reader.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>

#include "base/error.h"
#include "crc/crc32_2.h"
#include "keys/sha256.h"
#include "os/interruption.h"
#include "package/zip_archive.h"

namespace vorlax {

namespace {

// What one read keeps of the bytes that come: the count, both CRCs, the
// digest, and the bytes themselves when asked for.
class EntrySink {
public:
    EntrySink(std::uint64_t limit, std::vector<std::uint8_t>* keep, const PackageReader::Pieces& pieces)
        : limit_(limit), keep_(keep), pieces_(pieces) {}

    // How many more bytes may come: up to one past the limit, at most `most`.
    std::size_t piece_room(std::size_t most) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(most - 1, limit_ - content.size) + 1);
    }

    // False once more than the limit has come.
    bool take(std::span<const std::uint8_t> bytes) {
        const std::uint64_t room = limit_ + 1 - content.size;
        if (bytes.size() > room) bytes = bytes.first(static_cast<std::size_t>(room));
        content.crc = CRC32_2().from_array(bytes, content.crc);
        zip_crc_ =
            static_cast<std::uint32_t>(::crc32(zip_crc_, bytes.data(), static_cast<uInt>(bytes.size())));
        hash_.update(bytes);
        if (keep_) keep_->insert(keep_->end(), bytes.begin(), bytes.end());
        if (pieces_) pieces_(bytes);
        content.size += bytes.size();
        return content.size <= limit_;
    }
    std::uint32_t zip_crc() const { return zip_crc_; }
    Sha256 digest() { return hash_.finish(); }

    EntryContent content;

private:
    std::uint64_t limit_;
    std::vector<std::uint8_t>* keep_;
    const PackageReader::Pieces& pieces_;
    std::uint32_t zip_crc_ = 0;
    Sha256Digest hash_;
};

class LayoutReader final : public PackageReader {
public:
    LayoutReader(const RandomAccess& file, const ZipLayout& layout) : file_(file), layout_(layout) {
        std::transform(layout_.entries.begin(), layout_.entries.end(), std::back_inserter(entries_),
                       [](const ZipLayoutEntry& e) {
                           return PackageEntry{e.name, e.uncompressed_size};
                       });
        piece_.resize(PIECE_SIZE);
        out_.resize(PIECE_SIZE);
    }

    const std::vector<PackageEntry>& entries() const override { return entries_; }

    EntryContent read(std::size_t index, std::uint64_t limit, std::vector<std::uint8_t>* keep,
                      const Pieces& pieces) override {
        const ZipLayoutEntry& e = layout_.entries.at(index);
        // Nothing is inflated further than one byte past the stated size.
        EntrySink sink(std::min(limit, e.uncompressed_size), keep, pieces);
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

    bool read_deflated(const ZipLayoutEntry& e, EntrySink& sink) {
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw Error("zlib: cannot start inflating");
        const std::unique_ptr<z_stream, decltype(&inflateEnd)> owner(&stream, &inflateEnd);
        int status = Z_OK;
        for (std::uint64_t done = 0; status != Z_STREAM_END && done < e.compressed_size;) {
            throw_if_interrupted();
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), e.compressed_size - done));
            file_.read_at(e.data_offset + done, std::span(piece_.data(), count));
            done += count;
            stream.next_in = piece_.data();
            stream.avail_in = static_cast<uInt>(count);
            while (stream.avail_in > 0 && status != Z_STREAM_END) {
                const std::size_t room = sink.piece_room(out_.size());
                stream.next_out = out_.data();
                stream.avail_out = static_cast<uInt>(room);
                status = inflate(&stream, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END) {
                    sink.content.failure = stream.msg ? stream.msg : "invalid deflated data";
                    return true;
                }
                if (!sink.take(std::span(out_.data(), room - stream.avail_out))) return false;
            }
        }
        if (status != Z_STREAM_END) sink.content.failure = "deflated data ends early";
        return true;
    }

    const RandomAccess& file_;
    const ZipLayout& layout_;
    std::vector<PackageEntry> entries_;
    std::vector<std::uint8_t> piece_;
    std::vector<std::uint8_t> out_;
};

class LayoutEntryStream final : public EntryStream {
public:
    LayoutEntryStream(const RandomAccess& file, const ZipLayoutEntry& entry) : file_(file), entry_(entry) {
        if (entry_.method == 0) return;
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw Error("zlib: cannot start inflating");
        inflating_ = true;
        piece_.resize(PackageReader::PIECE_SIZE);
    }
    ~LayoutEntryStream() override {
        if (inflating_) inflateEnd(&stream_);
    }
    LayoutEntryStream(const LayoutEntryStream&) = delete;
    LayoutEntryStream& operator=(const LayoutEntryStream&) = delete;

    std::size_t read(std::span<std::uint8_t> into) override {
        return inflating_ ? read_deflated(into) : read_stored(into);
    }

private:
    std::size_t read_stored(std::span<std::uint8_t> into) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), entry_.compressed_size - done_));
        file_.read_at(entry_.data_offset + done_, into.first(count));
        done_ += count;
        return count;
    }

    std::size_t read_deflated(std::span<std::uint8_t> into) {
        std::size_t have = 0;
        while (have < into.size() && !ended_) {
            if (stream_.avail_in == 0) {
                if (done_ == entry_.compressed_size) throw Error("deflated data ends early");
                const auto count = static_cast<std::size_t>(
                    std::min<std::uint64_t>(piece_.size(), entry_.compressed_size - done_));
                file_.read_at(entry_.data_offset + done_, std::span(piece_.data(), count));
                done_ += count;
                stream_.next_in = piece_.data();
                stream_.avail_in = static_cast<uInt>(count);
            }
            // Up to one byte past the stated size, which tells data that goes on.
            const auto room = static_cast<std::size_t>(
                std::min<std::uint64_t>(into.size() - have - 1, entry_.uncompressed_size - produced_) + 1);
            stream_.next_out = into.data() + have;
            stream_.avail_out = static_cast<uInt>(room);
            const int status = inflate(&stream_, Z_NO_FLUSH);
            have += room - stream_.avail_out;
            produced_ += room - stream_.avail_out;
            if (produced_ > entry_.uncompressed_size)
                throw Error("deflated data inflates to more than its stated size");
            if (status == Z_STREAM_END)
                ended_ = true;
            else if (status != Z_OK && status != Z_BUF_ERROR)  // Z_BUF_ERROR: more input is needed
                throw Error(stream_.msg ? stream_.msg : "invalid deflated data");
        }
        return have;
    }

    const RandomAccess& file_;
    const ZipLayoutEntry& entry_;
    z_stream stream_{};
    bool inflating_ = false;
    bool ended_ = false;
    std::uint64_t done_ = 0;      // compressed bytes read
    std::uint64_t produced_ = 0;  // bytes inflated
    std::vector<std::uint8_t> piece_;
};

// libzip reads the held file through this source: the archive read is the
// one the caller holds open, never the path again.
struct HeldSource {
    const RandomAccess* file;
    std::uint64_t position = 0;
    zip_error_t error{};
};

zip_int64_t held_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<HeldSource*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            source->position = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const std::uint64_t size = source->file->size();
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
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source->error, data, length);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&source->error);
            delete source;  // NOLINT(cppcoreguidelines-owning-memory): libzip owns the state from its
                            // creation
            return 0;
        case ZIP_SOURCE_SEEK: {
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

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

zip_t* open_held(const RandomAccess& file, int flags, zip_error_t& error) {
    auto* state = new HeldSource{&file};  // NOLINT(cppcoreguidelines-owning-memory): freed by ZIP_SOURCE_FREE
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function_create(held_source, state, &error);
    if (!source) {
        zip_error_fini(&state->error);
        delete state;  // NOLINT(cppcoreguidelines-owning-memory)
        return nullptr;
    }
    zip_t* archive = zip_open_from_source(source, flags, &error);
    if (!archive) zip_source_free(source);
    return archive;
}

class LibzipReader final : public PackageReader {
public:
    LibzipReader(const RandomAccess& file, const std::string& path) {
        zip_error_t error;
        zip_error_init(&error);
        zip_.reset(open_held(file, ZIP_RDONLY | ZIP_CHECKCONS, error));
        if (!zip_ && zip_error_code_zip(&error) == ZIP_ER_EXISTS) {
            strict_ = false;
            zip_error_fini(&error);
            zip_error_init(&error);
            zip_.reset(open_held(file, ZIP_RDONLY, error));
        }
        if (!zip_) {
            const int code = zip_error_code_zip(&error);
            zip_error_fini(&error);
            throw Error(path + ": cannot read the package: " + zip_error_text(code));
        }
        zip_error_fini(&error);
        const zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
        entries_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<zip_uint64_t>(i);
            PackageEntry entry;
            if (const char* name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW)) entry.name = name;
            zip_stat_t st;
            zip_stat_init(&st);
            caps_.push_back(std::numeric_limits<std::uint64_t>::max());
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
        if (!file) {
            content.failure = zip_strerror(zip_.get());
            return content;
        }
        Sha256Digest hash;
        for (;;) {
            throw_if_interrupted();
            // One byte past the limit tells an entry that ends there from a longer one.
            const std::uint64_t room = limit + 1 - content.size;
            const zip_int64_t n =
                zip_fread(file.get(), piece_.data(), std::min<std::uint64_t>(piece_.size(), room));
            if (n < 0) {
                // libzip checks the CRC-32 once the last byte is out, so a mismatch still means every byte
                // came.
                content.crc_mismatch = zip_error_code_zip(zip_file_get_error(file.get())) == ZIP_ER_CRC;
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

}  // namespace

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

std::unique_ptr<PackageReader> open_lenient_package_reader(const RandomAccess& file,
                                                           const std::string& path) {
    return std::make_unique<LibzipReader>(file, path);
}

}  // namespace vorlax
