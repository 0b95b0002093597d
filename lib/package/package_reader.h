#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keys/sha256.h"
#include "package/zip_layout.h"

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
    std::string failure;             // why its data could not be read
    std::optional<Sha256> sha256;    // of the whole entry, when it was read whole and intact
};

// Reads an OTA package back for checking, from a file held open. It trusts
// none of the sizes the archive states: each entry is read in 256 KiB pieces
// through one buffer, up to a limit the caller sets and never further than
// one byte past its stated size, so an entry that inflates far beyond what it
// claims costs no more than that and memory stays constant.
class PackageReader {
public:
    static constexpr std::size_t PIECE_SIZE = std::size_t{256} * 1024;

    virtual ~PackageReader() = default;

    virtual const std::vector<PackageEntry>& entries() const = 0;
    // False when the archive had to be read without libzip's strict checks.
    virtual bool strictly_checked() const { return true; }

    // Reads entry `index` to its end, or until more than `limit` bytes, or
    // more than its stated size, have come (then it is not `whole`). The
    // whole entry is held to the archive's CRC-32. When `keep` is given, the
    // bytes read are appended to it; when `pieces` is, it is called with
    // them, piece by piece in order.
    using Pieces = std::function<void(std::span<const std::uint8_t>)>;
    virtual EntryContent read(std::size_t index, std::uint64_t limit,
                              std::vector<std::uint8_t>* keep = nullptr, const Pieces& pieces = {}) = 0;
};

// One entry's bytes in order, read from the held file and inflated as they
// are asked for, so that memory holds one piece whatever the entry's size.
// The data is not held to the archive's CRC-32: the caller checks what it
// read against what it expects. Data that inflates past the entry's stated
// size throws Error at the first byte more.
class EntryStream {
public:
    EntryStream() = default;
    virtual ~EntryStream() = default;
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;

    // Fills `into` with the entry's next bytes and returns how many; fewer
    // only at the entry's end. Data that does not inflate throws Error, as
    // does a file that ends before the entry.
    virtual std::size_t read(std::span<std::uint8_t> into) = 0;
};

// The stream of `entry`, where its layout puts it in `file`; both must
// outlive the stream.
std::unique_ptr<EntryStream> open_entry_stream(const RandomAccess& file, const ZipLayoutEntry& entry);

// The SHA-256 of everything in `file`, read in pieces from its start; ends
// early (with nothing to show) once `stop` is set.
Sha256 sha256_of(const RandomAccess& file, const std::atomic<bool>& stop);

// The reader of an archive whose one reading read_zip_layout found: each
// entry's data where that layout puts it, inflated here.
std::unique_ptr<PackageReader> open_package_reader(const RandomAccess& file, const ZipLayout& layout);

// What the layout check's pass over one entry's data found: its length,
// CRC-32/MPEG-2 and SHA-256, and its bytes when the entry was kept.
struct MeasuredEntry {
    std::uint64_t size = 0;
    std::uint32_t crc = 0xFFFFFFFF;
    Sha256 sha256{};
    std::optional<std::vector<std::uint8_t>> bytes;
};

// Takes the measures of every entry from the data read_zip_layout hands on,
// so that the entries are read and inflated once: the layout check inflates
// on the caller's thread, while a second thread takes the CRC-32 the check
// holds each entry to, the CRC-32/MPEG-2 and the SHA-256 of what it inflated.
class EntryMeasures final : public ZipEntryData {
public:
    // `keep` says which entries' bytes are kept; the layout check bounds them
    // by the limits it was given before any data is read.
    using Keep = std::function<bool(const ZipLayoutEntry&)>;
    explicit EntryMeasures(Keep keep);
    ~EntryMeasures() override;
    EntryMeasures(const EntryMeasures&) = delete;
    EntryMeasures& operator=(const EntryMeasures&) = delete;

    std::span<std::uint8_t> room(const ZipLayoutEntry& entry, std::size_t index) override;
    void take(const ZipLayoutEntry& entry, std::size_t index, std::span<const std::uint8_t> bytes) override;
    std::uint32_t crc_of_taken(std::size_t index) override;
    // The measures of the entries of `layout`, the one the data came from,
    // those without data among them. Called once, after the layout check.
    std::vector<MeasuredEntry> finish(const ZipLayout& layout);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The reader of an archive whose one reading read_zip_layout found, with the
// measures the check's pass took: an entry read whole is answered from them,
// and only what they cannot answer (an entry read in pieces, kept bytes not
// kept, a limit below its size) is read again.
std::unique_ptr<PackageReader> open_package_reader(const RandomAccess& file, const ZipLayout& layout,
                                                   std::vector<MeasuredEntry> measured);

// Reads of `file` that take the SHA-256 of its bytes as they come: a read
// that goes on from where the digest stands adds to it, any other is only
// read. After a check that read the file in its order, `finish` reads what
// no read reached (an archive's central directory and end records) and gives
// the digest of the whole file. Not for reads from several threads at once.
class DigestingAccess final : public RandomAccess {
public:
    explicit DigestingAccess(const RandomAccess& file) : file_(file) {}
    std::uint64_t size() const override { return file_.size(); }
    void read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    // The digest of the whole file; the object is spent afterwards.
    Sha256 finish();

private:
    const RandomAccess& file_;
    mutable Sha256Digest digest_;
    mutable std::uint64_t digested_ = 0;
};

// The reader of an archive with more than one reading, for the report only:
// libzip's reading of it, opened with libzip's strict consistency checks (two
// entries of one name make those refuse the archive; it is then opened
// without them, since the duplicate is a finding to report). `path` names the
// file in messages.
std::unique_ptr<PackageReader> open_lenient_package_reader(const RandomAccess& file, const std::string& path);

}  // namespace vorlax
