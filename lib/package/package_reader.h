#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct zip;

namespace vorlax {

// One entry as the archive's central directory lists it.
struct PackageEntry {
    std::string name;               // the stored bytes, no conversion
    std::uint64_t stated_size = 0;  // the uncompressed size the archive claims
};

// What reading one entry found.
struct EntryContent {
    std::uint64_t size = 0;          // bytes read: the entry's length when `whole`
    std::uint32_t crc = 0xFFFFFFFF;  // CRC-32/MPEG-2 of those bytes
    bool whole = false;              // the entry ended within the limit it was read with
    bool crc_mismatch = false;       // it did, and its bytes do not match the archive's CRC-32
    std::string failure;             // libzip's reason when it refused the entry's data
};

// Reads an OTA package back for checking. It trusts none of the sizes the
// archive states: each entry is read in 256 KiB pieces through one buffer, up
// to a limit the caller sets, so an entry that inflates far beyond what it
// claims costs no more than that limit and memory stays constant.
class PackageReader {
public:
    static constexpr std::size_t PIECE_SIZE = std::size_t{256} * 1024;

    // Opens `path` read-only with libzip's strict consistency checks. Two
    // entries of one name make those refuse the archive; such an archive is
    // opened without them, since the duplicate is a finding to report.
    explicit PackageReader(const std::string& path);
    ~PackageReader();
    PackageReader(const PackageReader&) = delete;
    PackageReader& operator=(const PackageReader&) = delete;

    const std::vector<PackageEntry>& entries() const { return entries_; }
    // False when the archive had to be opened without the strict checks.
    bool strictly_checked() const { return strict_; }

    // Reads entry `index` to its end, or until more than `limit` bytes have
    // come (then it is not `whole`). The whole entry passes libzip's CRC-32
    // check. When `keep` is given, the bytes read are appended to it.
    EntryContent read(std::size_t index, std::uint64_t limit, std::vector<std::uint8_t>* keep = nullptr);

private:
    struct Discard {
        void operator()(struct zip* archive) const;
    };

    std::unique_ptr<struct zip, Discard> zip_;
    bool strict_ = true;
    std::vector<PackageEntry> entries_;
    std::vector<std::uint8_t> piece_;
};

}  // namespace vorlax
