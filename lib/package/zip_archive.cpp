#include "package/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/hex_text.h"
#include "crc/crc32_2.h"
#include "os/cpu_count.h"
#include "os/file_io.h"
#include "os/interruption.h"
#include "os/terminal.h"
#include "package/parallel_deflate.h"

namespace vorlax {

namespace {

std::string zip_message(zip_error_t* error) {
    return zip_error_strerror(error);
}

extern "C" int cancel_when_interrupted(zip_t* /*archive*/, void* /*state*/) {
    return pending_interruption() != 0 ? 1 : 0;
}

// Regular file, rw-r--r--, in the Unix form of the external attributes.
constexpr zip_uint32_t REGULAR_FILE_0644 = 0100644u << 16;

}  // namespace

void cancel_on_interruption(struct zip* archive) {
    zip_register_cancel_callback_with_state(archive, cancel_when_interrupted, nullptr, nullptr);
}

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return message;
}

// What reading an entry found when its bytes are not the ones it was added
// with; the Source words it, once the CRC they must have is known.
struct ContentChanged : std::exception {
    const char* what() const noexcept override { return "the file changed while the package was written"; }
};

// One entry's data being read and deflated: the file (or the bytes held) is
// read from its start in blocks, which ParallelDeflate deflates on worker
// threads. Every byte read is run through the CRC-32/MPEG-2 and held to the
// size the entry must have as it arrives; the CRC is compared once all is read.
struct EntryReading {
    std::string path;
    const ImageFile* opened = nullptr;                // read through this descriptor, never `path`
    const std::vector<std::uint8_t>* held = nullptr;  // or these bytes, when they are given
    std::uint64_t size = 0;                           // the length the entry must have
    UniqueFd fd;
    std::uint64_t done = 0;
    std::uint32_t crc = 0xFFFFFFFF;
    std::unique_ptr<ParallelDeflate> deflate;

    EntryReading(std::string file_path, const ImageFile* file, const std::vector<std::uint8_t>* bytes,
                 std::uint64_t expected_size, unsigned threads)
        : path(std::move(file_path)), opened(file), held(bytes), size(expected_size) {
        if (!opened && !held) fd = open_regular_file(path).fd;
        deflate = std::make_unique<ParallelDeflate>(
            [this](std::span<std::uint8_t> piece) { return read_image(piece); }, ZipArchive::DEFLATE_LEVEL,
            threads);
    }
    // The deflater's threads read through `this`, which therefore never moves.
    EntryReading(const EntryReading&) = delete;
    EntryReading& operator=(const EntryReading&) = delete;
    ~EntryReading() = default;

    // The deflater's input: the file's next bytes, checked as they arrive.
    std::size_t read_image(std::span<std::uint8_t> piece) {
        const std::size_t n = held     ? read_held(piece)
                              : opened ? opened->read(piece, done)
                                       : read_up_to(fd.get(), piece, path, done);
        done += n;
        if (done > size) throw ContentChanged();
        crc = CRC32_2().from_array(piece.first(n), crc);
        // A short piece is the file's end.
        if (n < piece.size() && done != size) throw ContentChanged();
        return n;
    }

    std::size_t read_held(std::span<std::uint8_t> piece) const {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), held->size() - done));
        std::copy_n(held->begin() + static_cast<std::ptrdiff_t>(done), n, piece.begin());
        return n;
    }
};

DeflatingFile::DeflatingFile(const ImageFile& file, std::uint64_t size, unsigned threads)
    : reading_(std::make_unique<EntryReading>(file.path(), &file, nullptr, size,
                                              threads == 0 ? usable_cpu_count() : threads)) {
    reading_->deflate->prime();
}

const ImageFile& DeflatingFile::file() const {
    return *reading_->opened;
}

DeflatingFile::~DeflatingFile() = default;
DeflatingFile::DeflatingFile(DeflatingFile&& other) noexcept = default;
DeflatingFile& DeflatingFile::operator=(DeflatingFile&& other) noexcept = default;

// One entry's data as libzip pulls it at zip_close, already deflated: the
// file is opened then (or was opened by the caller) and read as EntryReading
// reads it, unless its deflating started before (DeflatingFile). Every byte
// deflated is held to the content the entry was added with, so the bytes
// deflated are the bytes whose length and CRC-32/MPEG-2 were measured. libzip
// copies deflated data as it is when the source's stat says it is deflated,
// and takes its CRC-32 and compressed size from the stat once it is read.
struct ZipArchive::Source {
    std::string path;
    const ImageFile* opened = nullptr;              // read through this descriptor, never `path`
    std::optional<std::vector<std::uint8_t>> held;  // or these bytes, when they are given
    ExpectedContent expected;
    std::time_t mtime = 0;
    unsigned threads = 1;
    std::unique_ptr<EntryReading> started;  // its deflating begun before the archive was written
    std::unique_ptr<EntryReading> reading;
    // What the final stat reports, once the whole entry is deflated.
    bool complete = false;
    std::uint32_t zip_crc = 0;
    std::uint64_t compressed = 0;
    zip_error_t error{};
    std::string failure;  // the one-line message for the user, once something failed

    Source() { zip_error_init(&error); }
    ~Source() { zip_error_fini(&error); }
    // libzip holds a pointer to the source, so it never moves.
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    std::int64_t fail(std::string message, int zip_code, int system_code) {
        if (failure.empty()) failure = std::move(message);
        zip_error_set(&error, zip_code, system_code);
        return -1;
    }

    std::string changed() const {
        const std::uint64_t done = reading->done;
        return path + ": the file changed while the package was written (measured " +
               std::to_string(expected.size) + " bytes with CRC " + hex_word(expected.crc) + ", read " +
               std::to_string(done) + " bytes" +
               (done == expected.size ? " with CRC " + hex_word(reading->crc) : std::string()) + ")";
    }

    std::int64_t read(void* data, zip_uint64_t len) {
        try {
            ParallelDeflate& deflate = *reading->deflate;
            const std::size_t n =
                deflate.read(std::span(static_cast<std::uint8_t*>(data), static_cast<std::size_t>(len)));
            if (deflate.finished()) {
                if (reading->done != expected.size || reading->crc != expected.crc) throw ContentChanged();
                complete = true;
                zip_crc = deflate.crc32();
                compressed = deflate.output_size();
            }
            return static_cast<std::int64_t>(n);
        } catch (const ContentChanged&) {
            return fail(changed(), ZIP_ER_READ, 0);
        } catch (const std::exception& e) {
            return fail(e.what(), ZIP_ER_READ, 0);
        }
    }

    std::int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                complete = false;
                if (started) {
                    reading = std::move(started);
                    return 0;
                }
                try {
                    reading = std::make_unique<EntryReading>(path, opened, held ? &*held : nullptr,
                                                             expected.size, threads);
                } catch (const std::exception& e) {
                    return fail(e.what(), ZIP_ER_OPEN, 0);
                }
                return 0;
            case ZIP_SOURCE_READ:
                return read(data, len);
            case ZIP_SOURCE_CLOSE:
            case ZIP_SOURCE_FREE:
                // Ends the workers, also after a failure or a stop.
                reading.reset();
                started.reset();
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
                if (!st) return -1;
                zip_stat_init(st);
                // The size from the start, so that the local header needs no ZIP64 field.
                st->size = expected.size;
                st->mtime = mtime;
                st->comp_method = ZIP_CM_DEFLATE;
                st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
                if (complete) {
                    st->crc = zip_crc;
                    st->comp_size = compressed;
                    st->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
                }
                return sizeof(*st);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error, data, len);
            case ZIP_SOURCE_SUPPORTS:
                return ZIP_SOURCE_SUPPORTS_READABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_SUPPORTS);
            default:
                zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<Source*>(self)->handle(data, len, cmd);
    }
};

// The archive's own file as libzip writes it at zip_close: a temporary file
// beside the path, renamed over it at the end. Written through a buffer of its
// own, so that the many small pieces libzip writes cost few system calls.
// Failures read as libzip's own file writer words them.
struct ZipArchive::Output {
    static constexpr std::size_t BUFFER = std::size_t{256} * 1024;

    std::string path;
    std::string shown_as;
    std::optional<PendingFile> file;
    std::vector<std::uint8_t> buffer;  // bytes for the file from `buffer_at` on
    std::uint64_t buffer_at = 0;
    std::uint64_t position = 0;  // of the next write
    std::uint64_t length = 0;
    zip_error_t error{};
    std::string failure;
    bool durable = false;

    Output() { zip_error_init(&error); }
    ~Output() { zip_error_fini(&error); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void flush() {
        if (buffer.empty()) return;
        file->write_at(buffer_at, buffer, shown_as + ": Write error");
        buffer_at += buffer.size();
        buffer.clear();
    }

    std::int64_t write(const void* data, zip_uint64_t len) {
        const auto* const bytes = static_cast<const std::uint8_t*>(data);
        buffer.insert(buffer.end(), bytes, bytes + len);
        position += len;
        length = std::max(length, position);
        if (buffer.size() >= BUFFER) flush();
        return static_cast<std::int64_t>(len);
    }

    std::int64_t seek(void* data, zip_uint64_t len) {
        const zip_int64_t to = zip_source_seek_compute_offset(position, length, data, len, &error);
        if (to < 0) return -1;
        flush();
        position = buffer_at = static_cast<std::uint64_t>(to);
        return 0;
    }

    std::int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        try {
            switch (cmd) {
                case ZIP_SOURCE_STAT:
                    // A new archive: nothing is there to be read.
                    zip_error_set(&error, ZIP_ER_READ, ENOENT);
                    return -1;
                case ZIP_SOURCE_BEGIN_WRITE:
                    file.emplace(path, shown_as + ": Failure to create temporary file");
                    buffer.reserve(BUFFER);
                    position = buffer_at = length = 0;
                    return 0;
                case ZIP_SOURCE_WRITE:
                    return write(data, len);
                case ZIP_SOURCE_SEEK_WRITE:
                    return seek(data, len);
                case ZIP_SOURCE_TELL_WRITE:
                    return static_cast<std::int64_t>(position);
                case ZIP_SOURCE_COMMIT_WRITE:
                    flush();
                    if (durable) {
                        file->commit_durably(shown_as + ": Renaming temporary file failed");
                    } else {
                        file->commit(shown_as + ": Renaming temporary file failed");
                    }
                    file.reset();
                    return 0;
                case ZIP_SOURCE_ROLLBACK_WRITE:
                    file.reset();
                    buffer.clear();
                    return 0;
                case ZIP_SOURCE_REMOVE:  // an archive left without entries is no file at all
                case ZIP_SOURCE_FREE:
                    return 0;
                case ZIP_SOURCE_ERROR:
                    return zip_error_to_data(&error, data, len);
                case ZIP_SOURCE_SUPPORTS:
                    return ZIP_SOURCE_SUPPORTS_WRITABLE;
                default:
                    zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
                    return -1;
            }
        } catch (const std::exception& e) {
            if (failure.empty()) failure = e.what();
            zip_error_set(&error, ZIP_ER_WRITE, 0);
            return -1;
        }
    }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<Output*>(self)->handle(data, len, cmd);
    }
};

void ZipArchive::Discard::operator()(struct zip* archive) const {
    zip_discard(archive);
}

ZipArchive::ZipArchive(const std::string& path, const std::string& shown_as, DateZone zone, unsigned threads)
    : shown_as_(shown_as.empty() ? path : shown_as),
      zone_(zone),
      threads_(threads == 0 ? usable_cpu_count() : threads),
      output_(std::make_unique<Output>()) {
    output_->path = path;
    output_->shown_as = shown_as_;
    // libzip's own file writer names its temporary file from a secure random
    // source, which would start up OpenSSL for every archive.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* file = zip_source_function_create(&Output::callback, output_.get(), &error);
    zip_t* opened = file ? zip_open_from_source(file, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
    if (!opened) {
        const std::string message = zip_message(&error);
        zip_error_fini(&error);
        if (file) zip_source_free(file);
        throw Error(shown_as_ + ": " + message);
    }
    zip_error_fini(&error);
    zip_.reset(opened);
    cancel_on_interruption(zip_.get());
}

ZipArchive::~ZipArchive() = default;

void ZipArchive::add_file(const std::string& entry_name, const std::string& source_path,
                          const ExpectedContent& expected, std::time_t mtime) {
    add_source(entry_name, source_path, nullptr, expected, mtime);
}

void ZipArchive::add_file(const std::string& entry_name, const ImageFile& file,
                          const ExpectedContent& expected, std::time_t mtime) {
    add_source(entry_name, file.path(), &file, expected, mtime);
}

void ZipArchive::add_file(const std::string& entry_name, DeflatingFile started,
                          const ExpectedContent& expected, std::time_t mtime) {
    const ImageFile* const file = started.reading_->opened;
    add_source(entry_name, file->path(), file, expected, mtime, std::nullopt, std::move(started.reading_));
}

void ZipArchive::add_bytes(const std::string& entry_name, std::span<const std::uint8_t> bytes,
                           const ExpectedContent& expected, std::time_t mtime) {
    add_source(entry_name, entry_name, nullptr, expected, mtime,
               std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void ZipArchive::place_durably() {
    output_->durable = true;
}

void ZipArchive::add_source(const std::string& entry_name, const std::string& source_path,
                            const ImageFile* opened, const ExpectedContent& expected, std::time_t mtime,
                            std::optional<std::vector<std::uint8_t>> held,
                            std::unique_ptr<EntryReading> started) {
    // Kept before libzip learns of it, so libzip never holds a source this object lost.
    sources_.push_back(std::make_unique<Source>());
    Source& source = *sources_.back();
    source.path = source_path;
    source.opened = opened;
    source.held = std::move(held);
    source.expected = expected;
    source.mtime = mtime;
    source.threads = threads_;
    source.started = std::move(started);
    zip_source_t* zs = zip_source_function(zip_.get(), &Source::callback, &source);
    if (!zs) {
        sources_.pop_back();
        throw Error(shown_as_ + ": " + zip_message(zip_get_error(zip_.get())));
    }
    // Without ZIP_FL_OVERWRITE a second entry of the same name is refused.
    const zip_int64_t index = zip_file_add(zip_.get(), entry_name.c_str(), zs, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        const std::string message = zip_message(zip_get_error(zip_.get()));
        zip_source_free(zs);
        sources_.pop_back();
        throw Error(shown_as_ + ": cannot add " + entry_name + ": " + message);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(zip_.get(), at, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
        zip_file_set_mtime(zip_.get(), at, mtime, 0) != 0 ||
        zip_file_set_external_attributes(zip_.get(), at, 0, ZIP_OPSYS_UNIX, REGULAR_FILE_0644) != 0) {
        throw Error(shown_as_ + ": " + zip_message(zip_get_error(zip_.get())));
    }
}

void ZipArchive::close() {
    // libzip turns each date into its calendar form through local time when
    // it writes the entries, here.
    std::optional<LocalTimeIsUtc> utc;
    if (zone_ == DateZone::utc) utc.emplace();
    if (zip_close(zip_.get()) != 0) {
        // A stop cancels zip_close, or fails a source's read (recorded as its
        // failure, since no exception may cross libzip): either way it is a stop.
        throw_if_interrupted();
        const auto failed = std::find_if(sources_.begin(), sources_.end(),
                                         [](const auto& source) { return !source->failure.empty(); });
        if (failed != sources_.end()) throw Error((*failed)->failure);
        if (!output_->failure.empty()) throw Error(output_->failure);
        throw Error(shown_as_ + ": " + zip_message(zip_get_error(zip_.get())));
    }
    // A closed archive is freed by zip_close itself.
    (void)zip_.release();
}

}  // namespace vorlax
