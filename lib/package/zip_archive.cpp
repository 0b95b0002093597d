#include "package/zip_archive.h"

#include <zip.h>
#include <algorithm>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/hex_text.h"
#include "crc/crc32_2.h"
#include "os/file_io.h"
#include "os/interruption.h"
#include "os/terminal.h"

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

// One entry's data as libzip pulls it at zip_close: the file is opened then
// (or was opened by the caller), read in libzip's pieces from its start on
// each opening, and its length and CRC are compared at its end.
struct ZipArchive::Source {
    std::string path;
    const ImageFile* opened = nullptr;  // read through this descriptor, never `path`
    ExpectedContent expected;
    std::time_t mtime = 0;
    UniqueFd fd;
    std::uint64_t done = 0;
    std::uint32_t crc = 0xFFFFFFFF;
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

    std::int64_t changed() {
        return fail(path + ": the file changed while the package was written (measured " +
                        std::to_string(expected.size) + " bytes with CRC " + hex_word(expected.crc) +
                        ", read " + std::to_string(done) + " bytes" +
                        (done == expected.size ? " with CRC " + hex_word(crc) : std::string()) + ")",
                    ZIP_ER_READ, 0);
    }

    std::int64_t read(void* data, zip_uint64_t len) {
        const std::span<std::uint8_t> piece(static_cast<std::uint8_t*>(data), static_cast<std::size_t>(len));
        std::size_t n = 0;
        try {
            n = read_up_to(opened ? opened->fd() : fd.get(), piece, path, done);
        } catch (const std::exception& e) {
            return fail(e.what(), ZIP_ER_READ, 0);
        }
        done += n;
        if (done > expected.size) return changed();
        if (n == 0) return done == expected.size && crc == expected.crc ? 0 : changed();
        crc = CRC32_2().from_array(piece.first(n), crc);
        return static_cast<std::int64_t>(n);
    }

    std::int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                try {
                    if (!opened) fd = open_regular_file(path).fd;
                } catch (const std::exception& e) {
                    return fail(e.what(), ZIP_ER_OPEN, 0);
                }
                done = 0;
                crc = 0xFFFFFFFF;
                return 0;
            case ZIP_SOURCE_READ:
                return read(data, len);
            case ZIP_SOURCE_CLOSE:
            case ZIP_SOURCE_FREE:
                fd.reset();
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
                if (!st) return -1;
                zip_stat_init(st);
                st->size = expected.size;
                st->mtime = mtime;
                st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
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

void ZipArchive::Discard::operator()(struct zip* archive) const {
    zip_discard(archive);
}

ZipArchive::ZipArchive(const std::string& path, const std::string& shown_as, DateZone zone)
    : shown_as_(shown_as.empty() ? path : shown_as), zone_(zone) {
    int code = 0;
    zip_ = decltype(zip_)(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!zip_) throw Error(shown_as_ + ": " + zip_error_text(code));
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

void ZipArchive::add_source(const std::string& entry_name, const std::string& source_path,
                            const ImageFile* opened, const ExpectedContent& expected, std::time_t mtime) {
    // Kept before libzip learns of it, so libzip never holds a source this object lost.
    sources_.push_back(std::make_unique<Source>());
    Source& source = *sources_.back();
    source.path = source_path;
    source.opened = opened;
    source.expected = expected;
    source.mtime = mtime;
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
        throw Error(shown_as_ + ": " + zip_message(zip_get_error(zip_.get())));
    }
    // A closed archive is freed by zip_close itself.
    (void)zip_.release();
}

}  // namespace vorlax
