#include "package/package_reader.h"

#include <zip.h>
#include <algorithm>
#include <span>

#include "base/error.h"
#include "crc/crc32_2.h"
#include "os/file_io.h"
#include "package/zip_archive.h"
#include "records/record_writer.h"

namespace vorlax {

namespace {

struct FileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::uint16_t get_le16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] | in[1] << 8);
}

// The entry names exactly as the central directory stores them. libzip turns
// a NUL inside a name into a space, which would hide it from the name checks.
// Empty where the directory cannot be walked plainly (zip64, damage): libzip's
// names stand then.
std::vector<std::string> stored_names(const std::string& path) {
    constexpr std::size_t END_RECORD = 22;
    constexpr std::size_t TAIL = END_RECORD + 0xFFFF;  // the end record and the longest comment
    constexpr std::uint32_t DIRECTORY_LIMIT = 16U << 20;
    const OpenedFile file = open_regular_file(path);
    if (file.size < END_RECORD) return {};
    const std::uint64_t tail_at = file.size > TAIL ? file.size - TAIL : 0;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(file.size - tail_at));
    tail.resize(read_up_to(file.fd.get(), tail, path, tail_at));
    if (tail.size() < END_RECORD) return {};
    std::size_t end = tail.size() - END_RECORD;
    while (get_le32(&tail[end]) != 0x06054b50) {
        if (end == 0) return {};
        --end;
    }
    const std::uint32_t size = get_le32(&tail[end + 12]);
    const std::uint32_t offset = get_le32(&tail[end + 16]);
    if (size == 0xFFFFFFFF || offset == 0xFFFFFFFF || size > DIRECTORY_LIMIT) return {};
    std::vector<std::uint8_t> directory(size);
    if (read_up_to(file.fd.get(), directory, path, offset) != size) return {};
    std::vector<std::string> names;
    for (std::size_t at = 0; at + 46 <= directory.size();) {
        if (get_le32(&directory[at]) != 0x02014b50) return {};
        const std::size_t name_length = get_le16(&directory[at + 28]);
        const std::size_t rest = name_length + get_le16(&directory[at + 30]) + get_le16(&directory[at + 32]);
        if (at + 46 + rest > directory.size()) return {};
        names.emplace_back(reinterpret_cast<const char*>(&directory[at + 46]), name_length);
        at += 46 + rest;
    }
    return names;
}

}  // namespace

void PackageReader::Discard::operator()(struct zip* archive) const {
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
        throw Error(path + ": cannot read the package: " + zip_error_text(code));
    }

    const zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
    entries_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        PackageEntry entry;
        if (const char* name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW)) entry.name = name;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip_.get(), index, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            entry.stated_size = st.size;
        entries_.push_back(std::move(entry));
    }
    const std::vector<std::string> stored = stored_names(path);
    if (stored.size() == entries_.size()) {
        for (std::size_t i = 0; i < stored.size(); ++i) {
            std::string shown = stored[i];
            std::replace(shown.begin(), shown.end(), '\0', ' ');
            if (shown == entries_[i].name) entries_[i].name = stored[i];
        }
    }
    piece_.resize(PIECE_SIZE);
}

PackageReader::~PackageReader() = default;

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
        content.crc = CRC32_2().from_array(piece, content.crc);
        if (keep) keep->insert(keep->end(), piece.begin(), piece.end());
        content.size += piece.size();
        if (content.size > limit) return content;
    }
}

}  // namespace vorlax
