/*
 * Lists the entries of a zip archive through libzip and reads the data of one entry at a time. The
 * constructor opens the archive and fills `entries_` in libzip's index order, so a position in
 * that list is the index `read` takes. Reads share the archive handle and the buffer `piece_`, so
 * two of them must not run at once on one reader. A failed open throws, while a failed read is
 * reported in the returned content.
 */
#include "package_reader.h"

#include <zip.h>
#include <algorithm>
#include <span>

#include "crc32_2.h"
#include "error.h"

namespace vorlax {

namespace {

struct FileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

void PackageReader::Discard::operator()(struct zip* archive) const {
    // Closes the archive without writing anything back, unlike `zip_close`.
    zip_discard(archive);
}

PackageReader::PackageReader(const std::string& path) {
    int code = 0;
    zip_.reset(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!zip_ && code == ZIP_ER_EXISTS) {
        strict_ = false;
        zip_.reset(zip_open(path.c_str(), ZIP_RDONLY, &code));
    }
    if (!zip_) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        // Copied into a string because `zip_error_fini` frees the text that libzip returned.
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw Error(path + ": cannot read the package: " + reason);
    }

    const zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
    // The count is signed and negative on failure; unclamped, -1 would become a huge size to
    // reserve.
    entries_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        PackageEntry entry;
        // Raw means the stored bytes, not converted to UTF-8. An entry without a name is still
        // added, or later positions would no longer match libzip's indexes.
        if (const char* name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW)) entry.name = name;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip_.get(), index, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            entry.stated_size = st.size;
        entries_.push_back(std::move(entry));
    }
    piece_.resize(PIECE_SIZE);
}

PackageReader::~PackageReader() = default;

// Three outcomes: `whole` when the data ended within `limit`, `failure` with libzip's text, or
// neither when the entry is longer than `limit`. `keep` is appended to, not cleared, and may end
// up with one byte more than `limit`.
EntryContent PackageReader::read(std::size_t index, std::uint64_t limit, std::vector<std::uint8_t>* keep) {
    EntryContent content;
    const std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(zip_.get(), index, 0));
    if (!file) {
        content.failure = zip_strerror(zip_.get());
        return content;
    }
    for (;;) {
        // One byte past the limit tells an entry that ends there from a longer one.
        const std::uint64_t room = limit + 1 - content.size;
        // With a limit of 10 and 10 bytes read, `room` is 1: a read of 0 proves the entry ended, a
        // read of 1 makes the size 11 and stops the loop.
        const zip_int64_t n =
            zip_fread(file.get(), piece_.data(), std::min<std::uint64_t>(piece_.size(), room));
        if (n < 0) {
            // libzip checks the CRC-32 once the last byte is out, so a mismatch still means every byte came.
            content.crc_mismatch = zip_error_code_zip(zip_file_get_error(file.get())) == ZIP_ER_CRC;
            content.whole = content.crc_mismatch;
            content.failure = zip_file_strerror(file.get());
            return content;
        }
        if (n == 0) {
            content.whole = true;
            return content;
        }
        const std::span<const std::uint8_t> piece(piece_.data(), static_cast<std::size_t>(n));
        // Continues from the CRC of the earlier pieces, so the result covers all bytes read so
        // far.
        content.crc = CRC32_2().from_array(piece, content.crc);
        if (keep) keep->insert(keep->end(), piece.begin(), piece.end());
        content.size += piece.size();
        if (content.size > limit) return content;
    }
}

}  // namespace vorlax
