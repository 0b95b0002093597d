#include "release/package_signing.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/little_endian.h"
#include "console/console.h"
#include "crc/crc32_2.h"
#include "inspect/inspect.h"
#include "keys/key_codec.h"
#include "keys/key_source.h"
#include "keys/pkcs11_token.h"
#include "keys/pkcs11_uri.h"
#include "keys/sec_warning.h"
#include "keys/sha256.h"
#include "keys/signing.h"
#include "os/file_io.h"
#include "os/interruption.h"
#include "os/work_folder.h"
#include "package/file_kind.h"
#include "package/ota_package.h"
#include "package/package_reader.h"
#include "package/zip_archive.h"
#include "package/zip_layout.h"
#include "records/device_record.h"
#include "records/pack.h"
#include "records/record_view.h"
#include "records/record_writer.h"

namespace vorlax {

namespace {

constexpr std::uint32_t ALL_ONES = 0xFFFFFFFF;
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;
constexpr std::uint16_t FLAG_DESCRIPTOR = 0x0008;
constexpr std::uint32_t DESCRIPTOR_SIGNATURE = 0x08074b50;
constexpr std::size_t COPY_PIECE = std::size_t{256} * 1024;

// The package passes every check of inspect, read from the file held open;
// `refused` says what a package that fails them does not get.
Inspection checked_package(const std::string& package, const OpenedFile& held, const std::string& refused) {
    if (read_known_file(held, package).kind != FileKind::ZipArchive)
        throw Error(package + ": not an OTA package");
    InspectRequest request;
    request.file = package;
    Inspection inspection = inspect(request, held);
    if (inspection.ok() && inspection.layout && inspection.file_sha256 &&
        inspection.record.size() == PACK::RECORD_SIZE)
        return inspection;
    std::string names;
    for (const Check& c : inspection.checks)
        if (c.result == CheckResult::Failed) names += (names.empty() ? "" : ", ") + c.check;
    throw Error(package + ": the package fails its checks, " + refused + ": " + names);
}

std::span<const std::uint8_t> signed_message(const std::vector<std::uint8_t>& record) {
    return ota_signed_message(
        std::span<const std::uint8_t, PACK::RECORD_SIZE>(record.data(), PACK::RECORD_SIZE));
}

// The record with `signature` in its signature field and its CRC recomputed.
std::vector<std::uint8_t> record_with_signature(std::vector<std::uint8_t> record,
                                                std::span<const std::uint8_t> signature) {
    if (signature.size() != PACK::SIGNATURE_SIZE) throw Error("The signature is not 64 bytes long");
    std::copy(signature.begin(), signature.end(), record.begin() + PACK::SIGNATURE_OFFSET);
    std::uint64_t crc = 0;
    return serialize_with_crc(crc, [&] {
        std::vector<std::uint8_t> bytes = record;
        put_le32(bytes.data(), static_cast<std::uint32_t>(crc));
        return bytes;
    });
}

// The record's new data as its entry stores it: deflated as the package's
// own entries are, or stored when the old one was stored.
std::vector<std::uint8_t> stored_data(const std::vector<std::uint8_t>& record, std::uint16_t method) {
    if (method == 0) return record;
    z_stream stream{};
    if (deflateInit2(&stream, ZipArchive::DEFLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw Error("zlib: cannot start deflating");
    const std::unique_ptr<z_stream, decltype(&deflateEnd)> owner(&stream, &deflateEnd);
    std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(record.size())));
    std::vector<std::uint8_t> in = record;
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw Error("zlib: cannot deflate the record");
    out.resize(stream.total_out);
    return out;
}

// The ZIP64 extended information field of a header's extra block, if any:
// the offset of its data within `header`, and its length.
struct Zip64Field {
    std::size_t at = 0;
    std::size_t size = 0;
};
std::optional<Zip64Field> zip64_field(std::span<const std::uint8_t> header, std::size_t extra_at,
                                      std::size_t extra_size) {
    for (std::size_t at = extra_at; at + 4 <= extra_at + extra_size;) {
        const std::uint16_t id = get_le16(&header[at]);
        const std::size_t size = get_le16(&header[at + 2]);
        if (at + 4 + size > extra_at + extra_size) break;
        if (id == ZIP64_EXTRA) return Zip64Field{at + 4, size};
        at += 4 + size;
    }
    return std::nullopt;
}

// Writes a new value into each 32-bit field of a header that holds one, or
// into its ZIP64 field where it holds all ones. `fields` are in the order the
// ZIP64 field keeps them; a field left at nothing is not written.
struct HeaderField {
    std::size_t at;  // the 32-bit field's offset in the header
    std::optional<std::uint64_t> value;
};
void patch_fields(std::vector<std::uint8_t>& header, std::size_t extra_at, std::size_t extra_size,
                  std::initializer_list<HeaderField> fields, const std::string& shown) {
    const std::optional<Zip64Field> zip64 = zip64_field(header, extra_at, extra_size);
    std::size_t next = 0;  // the next 64-bit value in the ZIP64 field
    for (const HeaderField& field : fields) {
        const bool in_zip64 = get_le32(&header[field.at]) == ALL_ONES;
        if (in_zip64) {
            if (!zip64 || next + 8 > zip64->size)
                throw Error(shown + ": a ZIP64 field is missing where it is used");
            if (field.value) put_le64(&header[zip64->at + next], *field.value);
            next += 8;
        } else if (field.value) {
            if (*field.value >= ALL_ONES) throw Error(shown + ": the signed package would need ZIP64 fields");
            put_le32(&header[field.at], static_cast<std::uint32_t>(*field.value));
        }
    }
}

// What write_resigned walks the input in order through: the bytes it reads,
// those it carries over as they are, and those it writes in their place.
class PackageCopy {
public:
    PackageCopy() = default;
    virtual ~PackageCopy() = default;
    PackageCopy(const PackageCopy&) = delete;
    PackageCopy& operator=(const PackageCopy&) = delete;

    // The input's bytes [at, at + size) are read, not written.
    virtual std::vector<std::uint8_t> take(std::uint64_t at, std::size_t size) = 0;
    // The input's bytes [at, at + size) are copied to the output as they are.
    virtual void copy(std::uint64_t at, std::uint64_t size) = 0;
    // `bytes` follow what the output holds so far.
    virtual void put(std::span<const std::uint8_t> bytes) = 0;
    virtual std::uint64_t written() const = 0;
};

// Reads the held input in order while the new package is written, and keeps
// the digest of every byte it reads: the same bytes as the checks read, or
// the run fails.
class HeldCopy final : public PackageCopy {
public:
    HeldCopy(const RandomAccess& input, int output, std::string shown)
        : input_(input), output_(output), shown_(std::move(shown)), piece_(COPY_PIECE) {}

    std::vector<std::uint8_t> take(std::uint64_t at, std::size_t size) override {
        std::vector<std::uint8_t> bytes(size);
        read(at, bytes);
        return bytes;
    }
    void copy(std::uint64_t at, std::uint64_t size) override {
        while (size > 0) {
            throw_if_interrupted();
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), size));
            const std::span<std::uint8_t> piece(piece_.data(), count);
            read(at, piece);
            put(piece);
            at += count;
            size -= count;
        }
    }
    void put(std::span<const std::uint8_t> bytes) override {
        write_fully(output_, bytes, shown_);
        written_ += bytes.size();
        writeback_.written_to(output_, written_);
    }
    std::uint64_t written() const override { return written_; }
    Sha256 input_digest() { return digest_.finish(); }

private:
    void read(std::uint64_t at, std::span<std::uint8_t> bytes) {
        // Every byte of the input is read once, in order.
        if (at != read_to_) throw Error(shown_ + ": the package was not read in order");
        input_.read_at(at, bytes);
        digest_.update(bytes);
        read_to_ += bytes.size();
    }

    const RandomAccess& input_;
    int output_;
    std::string shown_;
    std::vector<std::uint8_t> piece_;
    Sha256Digest digest_;
    std::uint64_t read_to_ = 0;
    std::uint64_t written_ = 0;
    WritebackPacer writeback_;
};

// The record entry's new CRC and stored size.
struct NewRecordEntry {
    std::uint64_t stored = 0;
    std::uint32_t crc = 0;
};

// Copies the record entry `e` (local header, data, data descriptor) with
// `record` as its data.
NewRecordEntry copy_record_entry(PackageCopy& copy, const ZipLayoutEntry& e,
                                 const std::vector<std::uint8_t>& record, const std::string& shown) {
    if (e.method != 0 && e.method != 8)
        throw Error(shown + ": " + RECORD_ENTRY + " is neither stored nor deflated");
    const std::vector<std::uint8_t> data = stored_data(record, e.method);
    const NewRecordEntry entry{
        data.size(), static_cast<std::uint32_t>(::crc32(0, record.data(), static_cast<uInt>(record.size())))};
    std::vector<std::uint8_t> header =
        copy.take(e.local_header_offset, static_cast<std::size_t>(e.local_header_size));
    const std::size_t name_size = get_le16(&header[26]);
    const std::size_t extra_size = get_le16(&header[28]);
    // With a data descriptor the local header may leave these zero.
    const bool descriptor = (e.flags & FLAG_DESCRIPTOR) != 0;
    const auto value = [&](std::size_t at, std::uint64_t v) -> std::optional<std::uint64_t> {
        if (descriptor && get_le32(&header[at]) == 0) return std::nullopt;
        return v;
    };
    if (!descriptor || get_le32(&header[14]) != 0) put_le32(&header[14], entry.crc);
    patch_fields(header, 30 + name_size, extra_size,
                 {{22, value(22, record.size())}, {18, value(18, entry.stored)}}, shown);
    (void)copy.take(e.data_offset, static_cast<std::size_t>(e.compressed_size));
    copy.put(header);
    copy.put(data);
    if (e.descriptor_size > 0) {
        std::vector<std::uint8_t> old =
            copy.take(e.data_offset + e.compressed_size, static_cast<std::size_t>(e.descriptor_size));
        const std::size_t at = get_le32(old.data()) == DESCRIPTOR_SIGNATURE ? 4 : 0;
        const bool wide = old.size() - at == 20;
        put_le32(&old[at], entry.crc);
        if (wide) {
            put_le64(&old[at + 4], entry.stored);
            put_le64(&old[at + 12], record.size());
        } else {
            put_le32(&old[at + 4], static_cast<std::uint32_t>(entry.stored));
            put_le32(&old[at + 8], static_cast<std::uint32_t>(record.size()));
        }
        copy.put(old);
    }
    return entry;
}

// Copies the end records (ZIP64 end record and locator, if any, and the end
// record) with the central directory's new place.
void copy_end_records(PackageCopy& copy, const RandomAccess& input, const ZipLayout& layout,
                      std::uint64_t directory_offset, const std::string& shown) {
    std::uint64_t at = layout.central_directory_offset + layout.central_directory_size;
    if (layout.zip64_end_offset) {
        const std::uint64_t new_zip64_end = copy.written();
        std::vector<std::uint8_t> end64 =
            copy.take(at, static_cast<std::size_t>(layout.end_record_offset - at - 20));
        put_le64(&end64[48], directory_offset);
        copy.put(end64);
        std::vector<std::uint8_t> locator = copy.take(layout.end_record_offset - 20, 20);
        put_le64(&locator[8], new_zip64_end);
        copy.put(locator);
        at = layout.end_record_offset;
    }
    std::vector<std::uint8_t> end = copy.take(at, static_cast<std::size_t>(input.size() - at));
    if (get_le32(&end[16]) != ALL_ONES) {
        if (directory_offset >= ALL_ONES) throw Error(shown + ": the signed package would need ZIP64 fields");
        put_le32(&end[16], static_cast<std::uint32_t>(directory_offset));
    }
    copy.put(end);
}

// Writes the package `layout` describes, read from `input` through `copy`,
// with the record entry's data replaced by `record`: every other byte is
// carried over as it is, but for the offsets that the record's new size moves.
void write_resigned(PackageCopy& copy, const RandomAccess& input, const ZipLayout& layout,
                    const std::vector<std::uint8_t>& record, const std::string& shown) {
    std::vector<std::uint64_t> new_offsets;
    std::optional<std::size_t> record_at;
    NewRecordEntry record_entry;
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
        const ZipLayoutEntry& e = layout.entries[i];
        new_offsets.push_back(copy.written());
        if (e.name != RECORD_ENTRY) {
            copy.copy(e.local_header_offset, e.local_end() - e.local_header_offset);
            continue;
        }
        if (record_at) throw Error(shown + ": a second " + std::string(RECORD_ENTRY));
        record_at = i;
        record_entry = copy_record_entry(copy, e, record, shown);
    }
    if (!record_at) throw Error(shown + ": no " + std::string(RECORD_ENTRY));
    const std::uint64_t directory_offset = copy.written();

    // The central directory: each entry's own bytes, with its local header's
    // new offset (and the record's new CRC and sizes).
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
        const ZipLayoutEntry& e = layout.entries[i];
        std::vector<std::uint8_t> central =
            copy.take(e.central_offset, static_cast<std::size_t>(e.central_size));
        const std::size_t extra_at = 46 + get_le16(&central[28]);
        const std::size_t extra_size = get_le16(&central[30]);
        const bool is_record = i == *record_at;
        if (is_record) put_le32(&central[16], record_entry.crc);
        patch_fields(central, extra_at, extra_size,
                     {{24, is_record ? std::optional<std::uint64_t>(record.size()) : std::nullopt},
                      {20, is_record ? std::optional<std::uint64_t>(record_entry.stored) : std::nullopt},
                      {42, new_offsets[i]}},
                     shown);
        copy.put(central);
    }
    const std::uint64_t directory_size = copy.written() - directory_offset;
    if (directory_size != layout.central_directory_size)
        throw Error(shown + ": the central directory changed size");

    copy_end_records(copy, input, layout, directory_offset, shown);
}

// Where a re-signed package goes: `output`, else the package itself in its
// place. Its paths are checked (a trusted link, not one of `inputs`) first.
struct Destination {
    std::string target;  // as the user named it
    std::string placed;  // the file really written
    bool in_place = false;
};
Destination destination(const std::string& package, const OptionText& output,
                        std::vector<std::string> inputs) {
    Destination to;
    to.in_place = !given(output);
    to.target = to.in_place ? package : *output;
    to.placed = output_target(to.target);
    if (!to.in_place) inputs.push_back(package);
    check_not_an_input(to.target, inputs);
    return to;
}

// A package opened once and checked; from here on only the held file is
// read, so a package renamed over meanwhile changes nothing, and one written
// into is found by its digest.
struct CheckedPackage {
    OpenedFile held;
    Inspection inspection;
};
CheckedPackage open_checked_package(const std::string& package, const std::string& refused) {
    CheckedPackage checked{open_regular_file(package), {}};
    checked.inspection = checked_package(package, checked.held, refused);
    return checked;
}

// The record entry's local bytes [start, end), which signing replaces, and
// the entry as the central directory lists it; found before the checks, so
// that the rest can be copied while they run.
struct RecordSplit {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    ZipLayoutEntry entry;
};

// A record entry's local bytes this large are no package's.
constexpr std::uint64_t MOST_RECORD_ENTRY = std::uint64_t{64} * 1024;
// Signatures tried for the record's likely deflated size.
constexpr int SAMPLE_SIGNATURES = 31;

std::optional<RecordSplit> record_split(const RandomAccess& input) {
    const std::optional<ZipLayout> directory = read_zip_directory(input);
    if (!directory) return std::nullopt;
    const std::vector<ZipLayoutEntry>& entries = directory->entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipLayoutEntry& e = entries[i];
        if (e.name != RECORD_ENTRY) continue;
        const std::uint64_t end =
            i + 1 < entries.size() ? entries[i + 1].local_header_offset : directory->central_directory_offset;
        if ((e.method != 0 && e.method != 8) || end <= e.local_header_offset ||
            end - e.local_header_offset > MOST_RECORD_ENTRY)
            return std::nullopt;
        return RecordSplit{e.local_header_offset, end, e};
    }
    return std::nullopt;
}

// The record held in the record entry's local bytes `local`, if it reads as one.
std::optional<std::vector<std::uint8_t>> record_in(std::span<const std::uint8_t> local,
                                                   ZipLayoutEntry entry) {
    if (local.size() < 30) return std::nullopt;
    entry.local_header_offset = 0;
    entry.local_header_size = 30 + std::uint64_t{get_le16(&local[26])} + get_le16(&local[28]);
    entry.data_offset = entry.local_header_size;
    if (entry.data_offset + entry.compressed_size > local.size()) return std::nullopt;
    try {
        const MemoryRandomAccess bytes(local);
        std::vector<std::uint8_t> record(PACK::RECORD_SIZE + 1);
        record.resize(open_entry_stream(bytes, entry)->read(record));
        if (record.size() != PACK::RECORD_SIZE) return std::nullopt;
        return record;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// How far the record's new data moves what follows it: exactly, with the
// signature known; else the shift most signatures give. A guess that misses
// costs a move of the bytes after the record, never a wrong byte.
std::int64_t likely_shift(std::span<const std::uint8_t> local, const ZipLayoutEntry& entry,
                          const std::optional<std::vector<std::uint8_t>>& signature) {
    const std::optional<std::vector<std::uint8_t>> record = record_in(local, entry);
    if (!record) return 0;
    const auto shift = [&](std::span<const std::uint8_t> with) {
        return static_cast<std::int64_t>(
                   stored_data(record_with_signature(*record, with), entry.method).size()) -
               static_cast<std::int64_t>(entry.compressed_size);
    };
    if (signature && signature->size() == PACK::SIGNATURE_SIZE) return shift(*signature);
    // The same samples every run (a plain congruential sequence, no secret in
    // it): the bytes of P-256 signatures are as good as uniform.
    std::uint64_t state = PACK::RECORD_SIZE;
    const auto next_byte = [&state] {
        state = state * 6364136223846793005U + 1442695040888963407U;
        return static_cast<std::uint8_t>(state >> 56);
    };
    std::map<std::int64_t, int> counts;
    std::vector<std::uint8_t> sample(PACK::SIGNATURE_SIZE);
    for (int i = 0; i < SAMPLE_SIGNATURES; ++i) {
        std::generate(sample.begin(), sample.end(), next_byte);
        ++counts[shift(sample)];
    }
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

// Copies the held package to the output on a thread of its own while the
// checks read it: the bytes before the record entry to their own place, the
// record entry's into memory, the rest (the central directory and end records
// too, patched later) a guessed shift further on, handing them to the disk as
// it goes. Keeps the digest of every byte in the order of the file, for the
// comparison with what the checks read.
class EarlyCopy {
public:
    struct Done {
        Sha256 digest{};
        std::vector<std::uint8_t> record_local;
        std::int64_t shift = 0;  // where everything after the record entry was put
    };

    EarlyCopy(const RandomAccess& input, int output, std::string shown, RecordSplit split,
              std::optional<std::vector<std::uint8_t>> signature)
        : input_(input),
          output_(output),
          shown_(std::move(shown)),
          split_(std::move(split)),
          signature_(std::move(signature)) {
        thread_ = std::thread([this] { run(); });
    }
    ~EarlyCopy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    EarlyCopy(const EarlyCopy&) = delete;
    EarlyCopy& operator=(const EarlyCopy&) = delete;

    // Waits for the copy; what failed it is thrown here.
    Done finish() {
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return std::move(done_);
    }

private:
    struct Stopped {};

    void run() noexcept {
        try {
            copy_to(split_.start, 0);
            done_.record_local.resize(static_cast<std::size_t>(split_.end - split_.start));
            read(done_.record_local);
            done_.shift = likely_shift(done_.record_local, split_.entry, signature_);
            copy_to(input_.size(), done_.shift);
            done_.digest = digest_.finish();
        } catch (const Stopped&) {
            // Nobody waits for what it would have written.
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    void read(std::span<std::uint8_t> bytes) {
        if (stop_) throw Stopped{};
        input_.read_at(at_, bytes);
        digest_.update(bytes);
        at_ += bytes.size();
    }
    // Copies the input up to `end`, each byte `shift` further on in the output.
    void copy_to(std::uint64_t end, std::int64_t shift) {
        std::vector<std::uint8_t> piece(COPY_PIECE);
        while (at_ < end) {
            const std::uint64_t place = at_ + static_cast<std::uint64_t>(shift);
            const std::span<std::uint8_t> bytes(
                piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - at_)));
            read(bytes);
            write_fully_at(output_, bytes, place, shown_);
            writeback_.written_to(output_, place + bytes.size());
        }
    }

    const RandomAccess& input_;
    int output_;
    std::string shown_;
    RecordSplit split_;
    std::optional<std::vector<std::uint8_t>> signature_;
    std::atomic<bool> stop_{false};
    std::uint64_t at_ = 0;
    Sha256Digest digest_;
    WritebackPacer writeback_;
    Done done_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// Reads `bytes` at `offset` of the output read back through `fd`.
void read_back(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes, const std::string& shown) {
    if (read_up_to(fd, bytes, shown, offset) != bytes.size()) throw Error(shown + ": the copy ended early");
}

// The early copy finished in place: what is already where it belongs is
// passed over, what changes is written over the old bytes there, and what
// write_resigned reads comes from the copy (every byte of which the digest
// vouches for), never from the input again.
class InPlaceCopy final : public PackageCopy {
public:
    InPlaceCopy(int output, int readback, const RecordSplit& split,
                const std::vector<std::uint8_t>& record_local, std::int64_t shift, std::string shown)
        : output_(output),
          readback_(readback),
          split_(split),
          record_local_(record_local),
          shift_(shift),
          shown_(std::move(shown)) {}

    std::vector<std::uint8_t> take(std::uint64_t at, std::size_t size) override {
        std::vector<std::uint8_t> bytes(size);
        if (at >= split_.start && at + size <= split_.end) {
            const auto from = record_local_.begin() + static_cast<std::ptrdiff_t>(at - split_.start);
            std::copy(from, from + static_cast<std::ptrdiff_t>(size), bytes.begin());
        } else if (at + size <= split_.start || at >= split_.end) {
            read_back(readback_, place(at), bytes, shown_);
        } else {
            throw Error(shown_ + ": the package was not read in order");
        }
        return bytes;
    }
    void copy(std::uint64_t at, std::uint64_t size) override {
        const bool before = at + size <= split_.start;
        if ((!before && at < split_.end) || place(at) != written_)
            throw Error(shown_ + ": the package was not read in order");
        written_ += size;
    }
    void put(std::span<const std::uint8_t> bytes) override {
        write_fully_at(output_, bytes, written_, shown_);
        written_ += bytes.size();
    }
    std::uint64_t written() const override { return written_; }

private:
    std::uint64_t place(std::uint64_t at) const {
        return at < split_.start ? at : at + static_cast<std::uint64_t>(shift_);
    }

    int output_;
    int readback_;
    const RecordSplit& split_;
    const std::vector<std::uint8_t>& record_local_;
    std::int64_t shift_;
    std::string shown_;
    std::uint64_t written_ = 0;
};

// A re-signed package on its way to `to`: copied while the package is checked
// where that can be, else written once its record is signed. A failure at any
// point leaves the old package as it was and no new file.
class SignedOutput {
public:
    // `held` is the package opened and not yet checked; `signature` the one
    // it will get, when known already.
    SignedOutput(const std::string& package, const OpenedFile& held, const Destination& to,
                 std::optional<std::vector<std::uint8_t>> signature = std::nullopt)
        : package_(package),
          held_(held),
          to_(to),
          input_(held.fd.get(), held.size, package),
          stamp_(file_stamp(held.fd.get(), package)) {
        split_ = record_split(input_);
        if (!split_) return;
        try {
            open_output();
            early_ = std::make_unique<EarlyCopy>(input_, written_.get(), to_.target, *split_,
                                                 std::move(signature));
        } catch (const Error&) {
            // Written once signed, and failing there as it always did.
            early_.reset();
            written_.reset();
            work_.reset();
        }
    }

    // Writes the package `inspection` checked with the record `signed_bytes`,
    // puts it in place, then shows the new record.
    void finish(const Inspection& inspection, const std::vector<std::uint8_t>& signed_bytes,
                std::ostream& out) {
        const unsigned permissions =
            to_.in_place ? permissions_of(held_.fd.get(), package_) : new_file_permissions();
        if (!early_) open_output();
        const std::string copy = *work_ / "package.zip";
        const Sha256 read = early_ ? finish_early(*inspection.layout, signed_bytes) : [&] {
            HeldCopy held_copy(input_, written_.get(), to_.target);
            write_resigned(held_copy, input_, *inspection.layout, signed_bytes, to_.target);
            return held_copy.input_digest();
        }();
        if (read != *inspection.file_sha256 || file_stamp(held_.fd.get(), package_) != stamp_)
            throw Error(package_ + ": the package changed while it was signed; nothing was written");
        set_permissions(written_.get(), permissions, to_.target);
        written_.reset();
        // A stop asked for while the archive was written leaves the old one in
        // place. replace_file flushes the copy, once, before it takes the name.
        throw_if_interrupted();
        replace_file(copy, to_.placed);

        print_banner(out, RECORD_ENTRY);
        out << hex_dump(signed_bytes);
        print_banner(out, RECORD_ENTRY);
    }

private:
    void open_output() {
        remove_leftovers_beside(to_.placed);
        work_.emplace(temp_template_beside(to_.placed, ".work-"));
        // Readable too, for the bytes the finish reads back from the copy.
        written_ = create_new_file(*work_ / "package.zip", true);
    }

    // The digest of what the early copy read; the copy finished for `layout`.
    Sha256 finish_early(const ZipLayout& layout, const std::vector<std::uint8_t>& signed_bytes) {
        EarlyCopy::Done done = early_->finish();
        const auto record = std::find_if(layout.entries.begin(), layout.entries.end(),
                                         [](const ZipLayoutEntry& e) { return e.name == RECORD_ENTRY; });
        // The same bytes give the same split: other bytes fail the digest.
        if (record == layout.entries.end() || record->local_header_offset != split_->start ||
            record->local_end() != split_->end || record->method != split_->entry.method ||
            record->compressed_size != split_->entry.compressed_size)
            return {};
        const std::int64_t shift =
            static_cast<std::int64_t>(stored_data(signed_bytes, record->method).size()) -
            static_cast<std::int64_t>(record->compressed_size);
        if (shift != done.shift)
            move_file_bytes(
                written_.get(), written_.get(), split_->end + static_cast<std::uint64_t>(done.shift),
                split_->end + static_cast<std::uint64_t>(shift), input_.size() - split_->end, to_.target);
        InPlaceCopy in_place(written_.get(), written_.get(), *split_, done.record_local, shift, to_.target);
        write_resigned(in_place, input_, layout, signed_bytes, to_.target);
        set_file_size(written_.get(), in_place.written(), to_.target);
        return done.digest;
    }

    const std::string& package_;
    const OpenedFile& held_;
    const Destination& to_;
    FdRandomAccess input_;
    FileStamp stamp_;
    std::optional<RecordSplit> split_;
    // Destroyed in this order from the last: the thread stops before the file
    // closes, and the file closes before its folder is removed.
    std::optional<WorkFolder> work_;
    UniqueFd written_;
    std::unique_ptr<EarlyCopy> early_;
};

// A signature file is a few dozen bytes; a larger file is no signature.
constexpr std::size_t MAX_SIGNATURE_FILE = 4096;

std::vector<std::uint8_t> read_signature_file(const std::string& path) {
    const OpenedFile file = open_regular_file(path);
    const std::string too_large = path + ": not a signature (larger than 4 KiB)";
    if (file.size > MAX_SIGNATURE_FILE) throw Error(too_large);
    std::vector<std::uint8_t> bytes(MAX_SIGNATURE_FILE + 1);
    bytes.resize(read_up_to(file.fd.get(), bytes, path));
    if (bytes.size() > MAX_SIGNATURE_FILE) throw Error(too_large);
    // A signer that failed may still have created its output file.
    if (bytes.empty()) throw Error(path + ": not a P-256 signature (the file is empty)");
    return bytes;
}

}  // namespace

void sign_ota_package(const std::string& package, const std::string& private_key, const OptionText& output,
                      std::ostream& out, const Warnings& warnings) {
    const bool token = names_token_key(private_key);
    if (!token && !is_regular_file(private_key)) throw Error("File not found: " + shown_uri(private_key));
    // Every check of the paths and of the package comes before the key is
    // loaded or a PIN asked for.
    const Destination to = destination(package, output, {token ? std::string() : private_key});
    const OpenedFile held = open_regular_file(package);
    SignedOutput signed_output(package, held, to);
    const Inspection inspection = checked_package(package, held, "not signed");

    const std::unique_ptr<Signer> signer = open_signer(private_key, out, warnings);
    const std::vector<std::uint8_t>& record = inspection.record;
    const std::vector<std::uint8_t> signature = signer->sign(signed_message(record));
    signed_output.finish(inspection, record_with_signature(record, signature), out);
}

void digest_ota_package(const std::string& package, const OptionText& digest_output,
                        const OptionText& message_output, std::ostream& out) {
    std::vector<std::string> outputs;
    for (const OptionText& o : {digest_output, message_output})
        if (given(o)) {
            check_not_an_input(*o, {package});
            outputs.push_back(*o);
        }
    if (outputs.size() > 1) check_distinct_outputs(outputs);
    const CheckedPackage checked = open_checked_package(package, "no digest given");

    const std::span<const std::uint8_t> message = signed_message(checked.inspection.record);
    Sha256Digest digest;
    digest.update(message);
    const Sha256 sha = digest.finish();
    if (given(message_output)) write_file_atomic(*message_output, message);
    if (given(digest_output))
        write_file_atomic(*digest_output, sha);
    else
        out << sha256_text(sha) << '\n';
}

void attach_signature(const std::string& package, const std::string& signature, const std::string& public_key,
                      const OptionText& output, std::ostream& out, Warnings& warnings) {
    const bool token = names_token_key(public_key);
    if (!is_regular_file(signature)) throw Error("File not found: " + signature);
    if (!token && !is_regular_file(public_key)) throw Error("File not found: " + public_key);
    const Destination to = destination(package, output, {signature, token ? std::string() : public_key});
    const std::vector<std::uint8_t> raw = signature_from_outside(read_signature_file(signature), signature);
    const OpenedFile held = open_regular_file(package);
    SignedOutput signed_output(package, held, to, raw);
    const Inspection inspection = checked_package(package, held, "not signed");

    const TokenPublicKey from_token = token ? token_public_key(public_key) : TokenPublicKey{};
    if (!from_token.unproven.empty()) warnings.warn(shown_uri(public_key) + ": " + from_token.unproven);
    const std::vector<std::uint8_t> key = token ? from_token.raw : read_verifying_key(public_key);
    const std::vector<std::uint8_t>& known_default = default_public_key();
    if (!known_default.empty() && key == known_default) {
        display_sec_warning(out);
        warnings.shown("the public key is the known default key's");
    }
    const std::vector<std::uint8_t>& record = inspection.record;
    if (!verify_signature(key, signed_message(record), raw))
        throw Error(signature + ": the signature does not verify with the public key of " +
                    shown_uri(public_key) + " over the record of " + package + "; nothing was written");
    signed_output.finish(inspection, record_with_signature(record, raw), out);
}

}  // namespace vorlax
