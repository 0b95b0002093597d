#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlax {

// Reads of one open file at any offset. Abstract so that the layout is read
// over whichever handle the caller holds open, or over bytes in memory.
class RandomAccess {
public:
    virtual ~RandomAccess() = default;
    virtual std::uint64_t size() const = 0;
    // Fills `buffer` with the bytes at `offset`; throws Error when the file
    // ends before (it shrank while it was read) or the read fails.
    virtual void read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;
};

// A file held open by its descriptor, read without moving its position.
class FdRandomAccess : public RandomAccess {
public:
    // `path` only names the file in messages; `size` is the size it had when opened.
    FdRandomAccess(int fd, std::uint64_t size, std::string path)
        : fd_(fd), size_(size), path_(std::move(path)) {}
    std::uint64_t size() const override { return size_; }
    void read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

private:
    int fd_;
    std::uint64_t size_;
    std::string path_;
};

// Bytes in memory, which must outlive the object.
class MemoryRandomAccess : public RandomAccess {
public:
    explicit MemoryRandomAccess(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

private:
    std::span<const std::uint8_t> bytes_;
};

// One entry of an archive, as every reader must see it: its local entry (the
// header, the data, the data descriptor) and its central directory entry.
struct ZipLayoutEntry {
    std::string name;  // the stored bytes, the same in both headers
    std::uint16_t flags = 0;
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint32_t crc = 0;     // CRC-32 as zip computes it
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint16_t version_made_by = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t local_header_offset = 0;
    std::uint64_t local_header_size = 0;  // 30 + name + extra field
    std::uint64_t data_offset = 0;        // local_header_offset + local_header_size
    std::uint64_t descriptor_size = 0;    // 0, or 12/16 (20/24 with ZIP64 sizes) after the data
    std::uint64_t central_offset = 0;
    std::uint64_t central_size = 0;  // 46 + name + extra field + comment

    // Where the next local entry begins.
    std::uint64_t local_end() const { return data_offset + compressed_size + descriptor_size; }
};

struct ZipLayout {
    std::vector<ZipLayoutEntry> entries;  // in the order of the file, which both directories share
    std::uint64_t central_directory_offset = 0;
    std::uint64_t central_directory_size = 0;
    std::optional<std::uint64_t> zip64_end_offset;  // the ZIP64 end record, when there is one
    std::uint64_t end_record_offset = 0;
};

// The first thing in an archive that readers could read in more than one way.
struct ZipLayoutFinding {
    std::uint64_t offset = 0;
    std::string what;
    // "offset 1234: local entry that no central directory entry lists"
    std::string text() const { return "offset " + std::to_string(offset) + ": " + what; }
};

// Either the entries or the first finding, never both.
struct ZipLayoutResult {
    std::optional<ZipLayout> layout;
    std::optional<ZipLayoutFinding> finding;
};

// What the layout check hands each entry's data to, so that a caller needs
// no pass of its own: stored bytes as they are, deflated ones inflated,
// piece by piece in order, entry after entry in the order of the file, with
// the entry and its index in the layout. An entry with no data is not named.
class ZipEntryData {
public:
    ZipEntryData() = default;
    virtual ~ZipEntryData() = default;
    ZipEntryData(const ZipEntryData&) = delete;
    ZipEntryData& operator=(const ZipEntryData&) = delete;

    // Where the check may inflate the next bytes of deflated entry `index`,
    // so that `take` finds them in place; nothing means the check's own.
    virtual std::span<std::uint8_t> room(const ZipLayoutEntry& /*entry*/, std::size_t /*index*/) {
        return {};
    }
    virtual void take(const ZipLayoutEntry& entry, std::size_t index,
                      std::span<const std::uint8_t> bytes) = 0;
    // The CRC-32 (zip's) of all that was taken of the deflated entry `index`,
    // asked once its last byte was: the taker computes it beside its own
    // measures (on another thread), which spares the check a CRC step of its
    // own on the one thread that inflates. Nothing taken is the CRC of nothing, 0.
    virtual std::uint32_t crc_of_taken(std::size_t index) = 0;
};

// Limits on what the reader holds in memory at once: the central directory
// and its entries. Everything else is read in pieces of at most 64 KiB.
inline constexpr std::uint64_t ZIP_LAYOUT_MAX_DIRECTORY = std::uint64_t{16} << 20;
inline constexpr std::uint64_t ZIP_LAYOUT_MAX_ENTRIES = 65535;

// Reads the structure of the ZIP archive in `file` from its own bytes and
// passes it only when unzip, Python's zipfile, libarchive (from a file or from
// a pipe), 7-Zip and libzip must all find the same entries in it: one end
// record that ends the file, one central directory right before it, local
// entries that tile the file up to that directory in its order and agree with
// it, plain files with names that are one text however a reader decodes or
// folds them, stored or deflated data that ends where its sizes say and
// matches its CRC (so every entry's data is read through, once, in pieces).
// An entry made on Unix (or with a Unix mode that 7-Zip takes) must be a
// file that extracting keeps harmless: no setuid, setgid or sticky bit, not
// writable by others.
// Only an unreadable file throws; whatever the bytes hold is a result.
// `limit` gives the most bytes an entry of a name may hold: an entry that
// states more is refused before any entry's data is inflated (without a
// limit, any stated size is read through). No entry is inflated further than
// one byte past its stated size.
// `data`, when given, takes each entry's data as the check reads it through
// (see ZipEntryData). A caller takes what the one pass gives, and drops it
// when the result is a finding.
// The entries as the central directory lists them, for work that may begin
// before the check: their local entries are not read, so only their names,
// methods, sizes and local header offsets are known. Nothing when the end
// records or the directory break the check's rules. Never a verdict.
std::optional<ZipLayout> read_zip_directory(const RandomAccess& file);

using ZipEntryLimit = std::function<std::uint64_t(std::string_view name)>;
ZipLayoutResult read_zip_layout(const RandomAccess& file, const ZipEntryLimit& limit = {},
                                ZipEntryData* data = nullptr);

}  // namespace vorlax
