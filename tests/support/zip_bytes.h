#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlax::test {

// ZIP archives written byte by byte, for tests that need archives no archiver
// writes: every record is laid out here field by field, and each field can be
// changed before it is written. Plain C++ and zlib, so fuzz targets use it too.

// CRC-32 as zip computes it, and a raw deflate stream (method 8) of `data`.
std::uint32_t zip_crc32(std::string_view data);
std::string deflate_raw(std::string_view data);

// The fields of a local header, open for changes before it is written.
struct LocalRecord {
    std::uint16_t version_needed = 20;
    std::uint16_t flags = 0;
    std::uint16_t method = 8;
    std::uint16_t time = 0;
    std::uint16_t date = 0x21;  // 1980-01-01
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::string name;
    std::string extra;
};

// The fields of a central directory entry, open for changes before the
// directory is written.
struct CentralRecord {
    std::uint16_t version_made_by = 0x031E;  // Unix, 3.0
    std::uint16_t version_needed = 20;
    std::uint16_t flags = 0;
    std::uint16_t method = 8;
    std::uint16_t time = 0;
    std::uint16_t date = 0x21;
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::string name;
    std::string extra;
    std::string comment;
    std::uint16_t disk = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0100644u << 16;  // a regular file rw-r--r--
    std::uint32_t local_offset = 0;
};

// What one entry holds, and how it is written.
struct ZipEntryPlan {
    std::string name;
    std::string content;
    bool deflate = true;
    bool descriptor = false;           // flag bit 3: CRC and sizes in a data descriptor after the data
    bool descriptor_signature = true;  // the descriptor's optional PK\7\8
    bool zip64 = false;                // sizes in ZIP64 fields (and a 64-bit descriptor)
    std::uint16_t flags = 0;           // more flag bits, e.g. 0x0800 (UTF-8 name)
    std::uint16_t version_made_by = 0x031E;
    std::uint32_t external_attributes = 0100644u << 16;
    // The data exactly as written, when it is not just `content` deflated or
    // stored (CRC and sizes still describe `content`, the compressed size this).
    std::optional<std::string> data;
    // What the headers state of the content instead of `content`'s size and
    // CRC-32, for content too large to hold (with `data`, e.g. gigabytes of
    // zeros deflated).
    std::optional<std::uint64_t> stated_size;
    std::optional<std::uint32_t> stated_crc;
    std::string local_extra;    // extra fields for the local header
    std::string central_extra;  // and for the central directory entry
};

// An extra field: its id, its size and `data`.
std::string extra_field(std::uint16_t id, std::string_view data);

struct EndRecord {
    std::uint16_t disk = 0;
    std::uint16_t directory_disk = 0;
    std::uint16_t disk_entries = 0;
    std::uint16_t entries = 0;
    std::uint32_t directory_size = 0;
    std::uint32_t directory_offset = 0;
    std::string comment;
    std::optional<std::uint16_t> comment_size;  // when it is to differ from comment.size()
};

struct Zip64EndRecord {
    std::uint64_t record_size = 44;  // what follows the size field
    std::uint16_t version_made_by = 0x031E;
    std::uint16_t version_needed = 45;
    std::uint32_t disk = 0;
    std::uint32_t directory_disk = 0;
    std::uint64_t disk_entries = 0;
    std::uint64_t entries = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    std::string extensible_data;
};

struct Zip64Locator {
    std::uint32_t zip64_disk = 0;
    std::uint64_t zip64_offset = 0;
    std::uint32_t disks = 1;
};

// Where a written local entry lies, as the writer laid it out.
struct WrittenEntry {
    CentralRecord central;  // its central directory entry, ready to be listed
    std::uint64_t local_offset = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t data_size = 0;
    std::uint64_t descriptor_size = 0;
};

// The archive being written, one record after the other.
class ZipBytes {
public:
    // Writes the local entry of `plan` (header, data, descriptor); `change`
    // may alter the local header first.
    WrittenEntry add(const ZipEntryPlan& plan, const std::function<void(LocalRecord&)>& change = {});
    void append(std::string_view raw) { bytes_ += raw; }
    std::uint64_t size() const { return bytes_.size(); }

    // Writes the entries as a central directory; returns its offset and size.
    struct Directory {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        std::uint16_t entries = 0;
    };
    Directory add_directory(const std::vector<CentralRecord>& entries);
    void add_end(const EndRecord& end);
    void add_zip64_end(const Zip64EndRecord& end);
    void add_zip64_locator(const Zip64Locator& locator);

    // The end record that lists `directory`, with `comment`.
    static EndRecord end_for(const Directory& directory, std::string comment = "");
    // The usual ending: the directory, then (with `zip64`) a ZIP64 end record
    // and its locator, then the end record with `comment`.
    void finish(const std::vector<CentralRecord>& entries, const std::string& comment = "",
                bool zip64 = false);

    const std::string& bytes() const { return bytes_; }
    std::span<const std::uint8_t> view() const {
        return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
    }

private:
    std::string bytes_;
};

// A raw deflate stream of `count` zero bytes, about 1 KiB for each MiB, made
// in milliseconds whatever the count: one flushed block of 1 MiB of zeros
// over and over. And the CRC-32 of the zeros, without a pass over them.
std::string deflated_zeros(std::uint64_t count);
std::uint32_t zip_crc32_of_zeros(std::uint64_t count);

// A package whose dfu_setting.dat is `count` zero bytes deflated, its true
// size and CRC-32 stated in ZIP64 fields, beside a config.txt: a deflate bomb
// of about count / 1024 bytes that holds nothing wrong but its record's size.
std::string record_bomb_package(std::uint64_t count);

// An archive of `plans`, written plainly in their order.
std::string zip_of(const std::vector<ZipEntryPlan>& plans, const std::string& comment = "");

void put16(std::string& out, std::uint16_t value);
void put32(std::string& out, std::uint32_t value);
void put64(std::string& out, std::uint64_t value);

}  // namespace vorlax::test
