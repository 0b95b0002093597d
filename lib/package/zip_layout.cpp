#include "package/zip_layout.h"

#include <utf8proc.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/printable_text.h"
#include "os/file_io.h"
#include "os/interruption.h"
#include "package/entry_name.h"
#include "package/raw_inflate.h"

namespace vorlax {

void FdRandomAccess::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (offset > size_ || buffer.size() > size_ - offset)
        throw Error(path_ + ": read past the end of the file");
    if (read_up_to(fd_, buffer, path_, offset) != buffer.size())
        throw Error(path_ + ": the file shrank while it was read");
}

void MemoryRandomAccess::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
        throw Error("read past the end of the bytes");
    if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
}

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t DESCRIPTOR_SIGNATURE = 0x08074b50;
// Every signature a reader scanning for records could stop at.
constexpr std::array<std::uint32_t, 6> RECORD_SIGNATURES = {LOCAL_SIGNATURE,         CENTRAL_SIGNATURE,
                                                            END_SIGNATURE,           ZIP64_END_SIGNATURE,
                                                            ZIP64_LOCATOR_SIGNATURE, DESCRIPTOR_SIGNATURE};

constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::size_t PIECE = std::size_t{64} * 1024;

constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr std::uint16_t FLAG_DESCRIPTOR = 0x0008;
constexpr std::uint16_t FLAG_UTF8 = 0x0800;
// Bits 1 and 2 only tell the deflate level; every other bit changes how the
// data or the name is read, and no writer of packages sets them.
constexpr std::uint16_t KNOWN_FLAGS = 0x0006 | FLAG_DESCRIPTOR | FLAG_UTF8;

constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;

constexpr std::uint16_t ALL_ONES_16 = 0xFFFF;
constexpr std::uint32_t ALL_ONES_32 = 0xFFFFFFFF;

constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
constexpr std::uint16_t EXTRA_UNICODE_PATH = 0x7075;
// Extra fields that hold only times, owners or sizes checked here. Any other
// kind may carry what some reader takes instead of the central directory's
// word: a file type or link target (0x000d, 0x756e, 0x6c78), encryption.
constexpr std::array<std::uint16_t, 6> KNOWN_EXTRA = {
    EXTRA_ZIP64,
    0x000a,  // NTFS times
    0x5455,  // extended timestamp
    0x5855,  // Info-ZIP Unix, first form: times, owner
    EXTRA_UNICODE_PATH,
    0x7875,  // Info-ZIP Unix owner
};

// Where the data of the entry being checked goes, when anywhere.
struct EntryData {
    ZipEntryData* taker = nullptr;
    std::size_t index = 0;
};

// How a check ends the reading: the finding travels up to read_zip_layout.
struct Refusal {
    ZipLayoutFinding finding;
};

[[noreturn]] void refuse(std::uint64_t offset, std::string what) {
    throw Refusal{{offset, std::move(what)}};
}

// The short names this reader's many fields read with.
constexpr auto& le16 = get_le16;
constexpr auto& le32 = get_le32;
constexpr auto& le64 = get_le64;

std::vector<std::uint8_t> read_bytes(const RandomAccess& file, std::uint64_t offset, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    file.read_at(offset, bytes);
    return bytes;
}

std::string hex(std::uint64_t value, int digits) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text = "0x";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        text += DIGITS[(value >> shift) & 0xF];
    return text;
}

std::string quoted(std::string_view name) {
    return "'" + printable_text(name) + "'";
}

// A Unix file type, as a reader that honours it makes the entry.
std::string file_type_text(std::uint32_t type) {
    switch (type) {
        case 0120000:
            return "a symbolic link";
        case 0040000:
            return "a folder";
        case 0010000:
            return "a FIFO";
        case 0020000:
            return "a character device";
        case 0060000:
            return "a block device";
        case 0140000:
            return "a socket";
        default: {
            std::string octal;
            for (std::uint32_t rest = type; rest != 0; rest >>= 3)
                octal.insert(octal.begin(), static_cast<char>('0' + (rest & 7)));
            return "file type 0" + octal;
        }
    }
}

// unzip skips an entry that needs a later version than 4.5 to extract.
constexpr std::uint8_t NEWEST_VERSION_NEEDED = 45;

// The first record signature in `bytes`, as an index, or nothing.
std::optional<std::size_t> find_signature(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
        if (bytes[i] != 'P' || bytes[i + 1] != 'K') continue;
        const std::uint32_t word = le32(&bytes[i]);
        if (std::find(RECORD_SIGNATURES.begin(), RECORD_SIGNATURES.end(), word) != RECORD_SIGNATURES.end())
            return i;
    }
    return std::nullopt;
}

struct ExtraField {
    std::uint16_t id = 0;
    std::uint64_t offset = 0;  // of its header, in the file
    std::span<const std::uint8_t> data;
};

// Splits an extra field block; it must be whole fields of known kinds, each
// kind once (readers differ on which of two they take).
std::vector<ExtraField> extra_fields(std::span<const std::uint8_t> block, std::uint64_t offset,
                                     const char* where) {
    std::vector<ExtraField> fields;
    std::size_t at = 0;
    while (at < block.size()) {
        if (block.size() - at < 4 || block.size() - at - 4 < le16(&block[at + 2]))
            refuse(offset + at, std::string("extra field of the ") + where + " cut off");
        ExtraField field{le16(&block[at]), offset + at, block.subspan(at + 4, le16(&block[at + 2]))};
        if (std::find(KNOWN_EXTRA.begin(), KNOWN_EXTRA.end(), field.id) == KNOWN_EXTRA.end())
            refuse(field.offset, std::string("extra field ") + hex(field.id, 4) + " in the " + where +
                                     ", of a kind that readers may take a file type, name or size from");
        for (const auto& earlier : fields)
            if (earlier.id == field.id)
                refuse(field.offset,
                       std::string("second extra field ") + hex(field.id, 4) + " in the " + where);
        fields.push_back(field);
        at += 4 + field.data.size();
    }
    return fields;
}

const ExtraField* find_extra(const std::vector<ExtraField>& fields, std::uint16_t id) {
    const auto found =
        std::find_if(fields.begin(), fields.end(), [id](const ExtraField& field) { return field.id == id; });
    return found == fields.end() ? nullptr : &*found;
}

std::uint32_t zip_crc(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) {
    return static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

// An Info-ZIP Unicode Path field names the entry for the readers that honour
// it (unzip, libarchive, 7-Zip) and not for the others (Python): it must name
// exactly what the name field does.
void check_unicode_path(const std::vector<ExtraField>& fields, const std::string& name, const char* where) {
    const ExtraField* path = find_extra(fields, EXTRA_UNICODE_PATH);
    if (!path) return;
    const auto& data = path->data;
    const auto name_bytes = std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    if (data.size() < 5 || data[0] != 1 || le32(&data[1]) != zip_crc(name_bytes) ||
        !std::equal(data.begin() + 5, data.end(), name_bytes.begin(), name_bytes.end()))
        refuse(path->offset, std::string("Unicode Path field in the ") + where +
                                 " that names another name than " + quoted(name));
}

// What both headers of an entry state, with ZIP64 sizes resolved.
struct Stated {
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
};

// Reads one central directory entry at `at` of the directory `cd` (which
// starts at file offset `base`) and checks what it states on its own.
// What the name is to each reader: one text, the same for all of them.
void check_name_text(const std::string& name_bytes, std::uint16_t flags, std::uint64_t offset) {
    const std::string name = quoted(name_bytes);
    if (name_bytes.empty()) refuse(offset, "entry without a name");
    if (name_bytes.find('\0') != std::string::npos)
        refuse(offset, "name " + name + " holds a NUL byte, where C readers end it");
    if (name_bytes.find('\\') != std::string::npos)
        refuse(offset, "name " + name + " holds a backslash, which some readers take for a folder separator");
    if (name_bytes.back() == '/') refuse(offset, "entry " + name + " is a folder");
    if (std::all_of(name_bytes.begin(), name_bytes.end(), [](char c) { return (c & 0x80) == 0; })) return;
    if (!(flags & FLAG_UTF8))
        refuse(offset, "name " + name +
                           " is not ASCII and not flagged as UTF-8: readers decode it as CP437 or as UTF-8");
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name_bytes.data());
    for (std::size_t i = 0; i < name_bytes.size();) {
        utf8proc_int32_t code = 0;
        const auto n =
            utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(name_bytes.size() - i), &code);
        if (n <= 0) refuse(offset, "name " + name + " is flagged as UTF-8 but is not UTF-8");
        i += static_cast<std::size_t>(n);
    }
    // libarchive composes names as it reads them; unzip and Python keep the bytes.
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> composed(utf8proc_NFC(bytes), &std::free);
    if (!composed || reinterpret_cast<const char*>(composed.get()) != name_bytes)
        refuse(offset, "name " + name + " is not in composed form (NFC), which some readers turn it into");
}

// One text, and a file name that every platform writes as it reads: an
// extractor on Windows drops, maps or refuses what is not portable, and
// reads the archive otherwise than the others do.
void check_name(const std::string& name_bytes, std::uint16_t flags, std::uint64_t offset) {
    check_name_text(name_bytes, flags, offset);
    if (const std::optional<NameFault> fault = portable_name_fault(name_bytes))
        refuse(offset, "name " + quoted(name_bytes) + " " + fault->text);
}

// What the entry is to each reader: a plain file, stored or deflated, on this
// disk. No link, folder or device by the Unix mode (read whatever the host,
// as 7-Zip does with its flag), no folder or volume by the DOS attributes.
void check_kind(const ZipLayoutEntry& e, std::uint8_t version_needed, std::uint16_t disk) {
    const std::uint64_t offset = e.central_offset;
    const std::string name = quoted(e.name);
    if (e.flags & FLAG_ENCRYPTED) refuse(offset, "entry " + name + " is encrypted");
    if (e.flags & ~KNOWN_FLAGS)
        refuse(offset, "entry " + name + " has general purpose flags " + hex(e.flags & ~KNOWN_FLAGS, 4) +
                           " that readers handle differently");
    if (e.method != STORED && e.method != DEFLATED)
        refuse(offset, "entry " + name + " is compressed with method " + std::to_string(e.method) +
                           ", neither stored nor deflated");
    if (disk != 0) refuse(offset, "entry " + name + " starts on disk " + std::to_string(disk));
    if (version_needed > NEWEST_VERSION_NEEDED)
        refuse(offset, "entry " + name + " needs version " + std::to_string(version_needed / 10) + "." +
                           std::to_string(version_needed % 10) + " to extract, which unzip skips");
    check_name(e.name, e.flags, offset);
    const std::uint32_t type = (e.external_attributes >> 16) & 0170000;
    if (type != 0 && type != 0100000)
        refuse(offset,
               "entry " + name + " is " + file_type_text(type) + " by its Unix mode, not a regular file");
    if (e.external_attributes & 0x18)
        refuse(offset, "entry " + name + " has the DOS attributes of a folder or volume");
}

// What extracting an entry made on Unix makes of its mode: unzip and bsdtar
// keep the permission bits, bsdtar run as root the setuid, setgid and sticky
// bits too. An image that others may write can be swapped before it is
// flashed. 7-Zip keeps the mode of any host that flags it as there.
// The bits are spelled out here: this code builds on every host.
constexpr std::uint8_t HOST_UNIX = 3;
constexpr std::uint32_t SEVEN_ZIP_UNIX_MODE = 0x8000;
constexpr std::uint32_t MODE_SPECIAL_BITS = 07000;  // setuid, setgid, sticky
constexpr std::uint32_t MODE_OTHERS_WRITE = 0002;

std::string mode_text(std::uint32_t value) {
    std::string text;
    for (std::uint32_t rest = value; rest != 0; rest >>= 3)
        text.insert(text.begin(), static_cast<char>('0' + (rest & 7)));
    return "0" + text;
}

void check_unix_mode(const ZipLayoutEntry& e) {
    if (e.version_made_by >> 8 != HOST_UNIX && (e.external_attributes & SEVEN_ZIP_UNIX_MODE) == 0) return;
    const std::uint32_t mode = e.external_attributes >> 16;
    const char* why = (mode & MODE_SPECIAL_BITS) != 0   ? ", with a setuid, setgid or sticky bit"
                      : (mode & MODE_OTHERS_WRITE) != 0 ? ", writable by others"
                                                        : nullptr;
    if (why)
        refuse(e.central_offset, "entry " + quoted(e.name) + " has the Unix mode " + mode_text(mode) + why +
                                     ", not a plain file");
}

// A ZIP64 field of a central entry holds, in this order, exactly the values
// whose 32-bit field is all ones.
void resolve_zip64(ZipLayoutEntry& e, const std::vector<ExtraField>& fields) {
    std::vector<std::uint64_t*> deferred;
    if (e.uncompressed_size == ALL_ONES_32) deferred.push_back(&e.uncompressed_size);
    if (e.compressed_size == ALL_ONES_32) deferred.push_back(&e.compressed_size);
    if (e.local_header_offset == ALL_ONES_32) deferred.push_back(&e.local_header_offset);
    const ExtraField* zip64 = find_extra(fields, EXTRA_ZIP64);
    if (deferred.empty() && !zip64) return;
    if (!zip64)
        refuse(e.central_offset,
               "entry " + quoted(e.name) + " defers a size or offset to a ZIP64 field it lacks");
    if (zip64->data.size() != 8 * deferred.size())
        refuse(zip64->offset, "ZIP64 field of " + quoted(e.name) + " holds " +
                                  std::to_string(zip64->data.size()) + " bytes for " +
                                  std::to_string(deferred.size()) + " deferred values");
    for (std::size_t i = 0; i < deferred.size(); ++i)
        *deferred[i] = le64(&zip64->data[8 * i]);
}

// Reads one central directory entry at `at` of the directory `cd` (which
// starts at file offset `base`) and checks what it states on its own.
ZipLayoutEntry read_central(std::span<const std::uint8_t> cd, std::size_t at, std::uint64_t base) {
    const std::uint64_t offset = base + at;
    if (cd.size() - at < CENTRAL_SIZE) refuse(offset, "central directory ends inside an entry");
    const std::uint8_t* p = &cd[at];
    if (le32(p) != CENTRAL_SIGNATURE)
        refuse(offset, "no central directory entry where the directory says one is");
    const std::size_t name_size = le16(p + 28);
    const std::size_t extra_size = le16(p + 30);
    const std::size_t comment_size = le16(p + 32);
    if (cd.size() - at - CENTRAL_SIZE < name_size + extra_size + comment_size)
        refuse(offset, "central directory ends inside an entry");

    ZipLayoutEntry e;
    e.central_offset = offset;
    e.central_size = CENTRAL_SIZE + name_size + extra_size + comment_size;
    e.version_made_by = le16(p + 4);
    e.flags = le16(p + 8);
    e.method = le16(p + 10);
    e.crc = le32(p + 16);
    e.compressed_size = le32(p + 20);
    e.uncompressed_size = le32(p + 24);
    e.external_attributes = le32(p + 38);
    e.local_header_offset = le32(p + 42);
    e.name.assign(reinterpret_cast<const char*>(p + CENTRAL_SIZE), name_size);
    check_kind(e, p[6], le16(p + 34));
    check_unix_mode(e);

    const auto fields = extra_fields(cd.subspan(at + CENTRAL_SIZE + name_size, extra_size),
                                     offset + CENTRAL_SIZE + name_size, "central directory entry");
    check_unicode_path(fields, e.name, "central directory entry");
    resolve_zip64(e, fields);
    if (e.method == STORED && e.compressed_size != e.uncompressed_size)
        refuse(offset, "stored entry " + quoted(e.name) + " has a compressed size other than its size");
    return e;
}

// Unicode-aware identity of a name: equal keys are one file to some reader
// (a case-insensitive file system, a normalizing one).
std::string folded_name(const std::string& name, std::uint64_t offset) {
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> folded(
        utf8proc_NFKC_Casefold(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str())), &std::free);
    if (!folded) refuse(offset, "name " + quoted(name) + " cannot be normalized");
    return reinterpret_cast<const char*>(folded.get());
}

// Reads stored data through: it must match its CRC-32 (unzip writes a file
// that does not, and warns; Python and libarchive refuse it). A stored entry
// whose size follows its data ends, for a reader from a pipe, at the first
// descriptor signature followed by the CRC-32 (libarchive) or the size of the
// bytes before it: with a descriptor, none may be inside the data.
void check_stored(const RandomAccess& file, const ZipLayoutEntry& e, std::uint64_t limit,
                  const EntryData& data) {
    const bool descriptor = e.flags & FLAG_DESCRIPTOR;
    constexpr std::size_t LOOK_AHEAD = 16;  // signature, CRC and a 64-bit size
    std::vector<std::uint8_t> piece;
    std::uint32_t crc = 0;  // of the data up to `counted`
    for (std::uint64_t done = 0; done < e.compressed_size;) {
        // A package of a gigabyte is read through here: a stop ends it at once.
        throw_if_interrupted();
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, e.compressed_size - done));
        const std::uint64_t at = e.data_offset + done;
        const std::size_t ahead =
            static_cast<std::size_t>(std::min<std::uint64_t>(LOOK_AHEAD, limit - at - count));
        piece.resize(count + ahead);
        file.read_at(at, piece);
        std::size_t counted = 0;
        for (std::size_t i = 0; descriptor && i < count; ++i) {
            const void* hit = std::memchr(piece.data() + i, 'P', count - i);
            if (!hit) break;
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - piece.data());
            if (i + 4 > piece.size() || le32(&piece[i]) != DESCRIPTOR_SIGNATURE) continue;
            crc = zip_crc(std::span(piece).subspan(counted, i - counted), crc);
            counted = i;
            const std::uint64_t before = done + i;
            const bool crc_follows = i + 8 <= piece.size() && le32(&piece[i + 4]) == crc;
            const bool size_follows = i + 12 <= piece.size() && le32(&piece[i + 8]) == before;
            const bool size64_follows = i + 16 <= piece.size() && le64(&piece[i + 8]) == before;
            if (crc_follows || size_follows || size64_follows)
                refuse(at + i, "data descriptor inside the stored data of " + quoted(e.name) +
                                   ", where a reader from a pipe ends the entry");
        }
        crc = zip_crc(std::span(piece).subspan(counted, count - counted), crc);
        if (data.taker) data.taker->take(e, data.index, std::span(piece).first(count));
        done += count;
    }
    if (crc != e.crc) refuse(e.data_offset, "data of " + quoted(e.name) + " does not match its CRC-32");
}

// One inflate call of `e`'s data into the taker's room (or `out`), up to one
// byte past the stated size, which tells data that goes on; what it made is
// checked and handed on. Returns zlib's status.
int inflate_step(RawInflate& inflater, const ZipLayoutEntry& e, const EntryData& data,
                 std::span<std::uint8_t> out, std::uint32_t& crc) {
    std::span<std::uint8_t> into = data.taker ? data.taker->room(e, data.index) : std::span<std::uint8_t>();
    if (into.empty()) into = out;
    const RawInflate::Step step = inflater.step(into.first(std::min(into.size(), out.size())));
    const int status = step.status;
    if (!data.taker) crc = zip_crc(step.produced, crc);
    if (inflater.made() > e.uncompressed_size)
        refuse(e.data_offset, "deflated data of " + quoted(e.name) + " inflates to more than its size");
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        refuse(e.data_offset,
               "deflated data of " + quoted(e.name) + " does not inflate, so its end is unknown");
    if (status == Z_BUF_ERROR && inflater.stream().avail_in > 0 && inflater.stream().avail_out > 0)
        refuse(e.data_offset, "deflated data of " + quoted(e.name) + " does not inflate");
    if (data.taker && !step.produced.empty()) data.taker->take(e, data.index, step.produced);
    return status;
}

// Inflates deflated data through. A reader from a pipe ends the entry where
// its deflate stream ends (and libarchive refuses it when that is not its
// compressed size); the others read the compressed size: both must be one
// place. What it inflates to must be its size and match its CRC-32.
void check_deflated(const RandomAccess& file, const ZipLayoutEntry& e, const EntryData& data) {
    RawInflate inflater(file, e.data_offset, e.compressed_size, e.uncompressed_size, PIECE);
    std::vector<std::uint8_t> out(PIECE);
    int status = Z_OK;
    std::uint32_t crc = 0;
    while (status != Z_STREAM_END && inflater.more()) {
        throw_if_interrupted();
        status = inflate_step(inflater, e, data, out, crc);
    }
    if (status != Z_STREAM_END)
        refuse(e.data_offset + e.compressed_size,
               "deflated data of " + quoted(e.name) + " goes on past its compressed size");
    if (inflater.consumed() != e.compressed_size)
        refuse(e.data_offset + inflater.consumed(),
               "deflated data of " + quoted(e.name) + " ends " +
                   std::to_string(e.compressed_size - inflater.consumed()) +
                   " bytes before its compressed size");
    if (inflater.made() != e.uncompressed_size)
        refuse(e.data_offset, "deflated data of " + quoted(e.name) + " inflates to " +
                                  std::to_string(inflater.made()) + " bytes, not to its size");
    if (data.taker) crc = data.taker->crc_of_taken(data.index);
    if (crc != e.crc) refuse(e.data_offset, "data of " + quoted(e.name) + " does not match its CRC-32");
}

// The CRC and sizes of an entry with flag bit 3 come after its data.
void read_descriptor(const RandomAccess& file, ZipLayoutEntry& e, const Stated& local, bool zip64,
                     std::uint64_t limit) {
    const std::string name = quoted(e.name);
    const Stated central{e.crc, e.compressed_size, e.uncompressed_size};
    // The sizes follow the data: the local header may hold them or zeros.
    if ((local.crc != 0 && local.crc != central.crc) ||
        (local.compressed != 0 && local.compressed != central.compressed) ||
        (local.uncompressed != 0 && local.uncompressed != central.uncompressed))
        refuse(e.local_header_offset,
               "local header of " + name + " states another CRC or size than its central directory entry");
    const std::uint64_t at = e.data_offset + e.compressed_size;
    const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(24, limit - at));
    const auto d = read_bytes(file, at, available);
    const std::size_t signature = available >= 4 && le32(d.data()) == DESCRIPTOR_SIGNATURE ? 4 : 0;
    const std::size_t size = signature + (zip64 ? 20 : 12);
    if (available < size) refuse(at, "data descriptor of " + name + " runs into the central directory");
    const std::uint8_t* p = d.data() + signature;
    const Stated described =
        zip64 ? Stated{le32(p), le64(p + 4), le64(p + 12)} : Stated{le32(p), le32(p + 4), le32(p + 8)};
    if (described.crc != central.crc || described.compressed != central.compressed ||
        described.uncompressed != central.uncompressed)
        refuse(at,
               "data descriptor of " + name + " states another CRC or size than its central directory entry");
    e.descriptor_size = size;
    if (e.method == STORED && !signature)
        refuse(at, "data descriptor of stored " + name +
                       " lacks its signature, so a reader from a pipe finds no end");
}

// A local ZIP64 field holds both sizes, and only when both are all ones, or
// (Python's force_zip64, without a data descriptor) when it repeats both
// 32-bit sizes: every reader then takes the same sizes whichever it reads.
void resolve_local_zip64(Stated& local, const ExtraField* zip64, std::uint16_t flags, const std::string& name,
                         std::uint64_t offset) {
    const bool deferred = local.compressed == ALL_ONES_32 || local.uncompressed == ALL_ONES_32;
    if (!deferred && !zip64) return;
    if (zip64 && zip64->data.size() == 16) {
        const std::uint64_t uncompressed = le64(zip64->data.data());
        const std::uint64_t compressed = le64(zip64->data.data() + 8);
        const bool both_deferred = local.compressed == ALL_ONES_32 && local.uncompressed == ALL_ONES_32;
        const bool repeated = !(flags & FLAG_DESCRIPTOR) && uncompressed == local.uncompressed &&
                              compressed == local.compressed;
        if (both_deferred || repeated) {
            local.uncompressed = uncompressed;
            local.compressed = compressed;
            return;
        }
        if (!deferred && !(flags & FLAG_DESCRIPTOR))
            refuse(zip64->offset, "local header of " + name +
                                      " states other sizes in its ZIP64 field than in its 32-bit fields");
    }
    refuse(zip64 ? zip64->offset : offset,
           "local header of " + name + " does not defer both sizes to one ZIP64 field of 16 bytes");
}

// Reads the local entry of `e` at its offset and completes `e` with it.
void read_local(const RandomAccess& file, ZipLayoutEntry& e, std::uint64_t limit, const EntryData& data) {
    const std::uint64_t offset = e.local_header_offset;
    const std::string name = quoted(e.name);
    if (limit - offset < LOCAL_SIZE)
        refuse(offset, "local header of " + name + " runs into the central directory");
    const auto header = read_bytes(file, offset, LOCAL_SIZE);
    if (le32(header.data()) != LOCAL_SIGNATURE)
        refuse(offset, "no local header where the central directory entry of " + name + " points");
    const std::size_t name_size = le16(&header[26]);
    const std::size_t extra_size = le16(&header[28]);
    if (limit - offset - LOCAL_SIZE < name_size + extra_size)
        refuse(offset, "local header of " + name + " runs into the central directory");
    const auto tail = read_bytes(file, offset + LOCAL_SIZE, name_size + extra_size);
    const std::string local_name(reinterpret_cast<const char*>(tail.data()), name_size);
    if (local_name != e.name)
        refuse(offset, "local header names " + quoted(local_name) + ", its central directory entry " + name);
    const std::uint16_t flags = le16(&header[6]);
    if (flags != e.flags)
        refuse(offset, "local header of " + name + " has the flags " + hex(flags, 4) +
                           ", its central directory entry " + hex(e.flags, 4));
    if (header[4] > NEWEST_VERSION_NEEDED)
        refuse(offset, "local header of " + name + " needs version " + std::to_string(header[4] / 10) + "." +
                           std::to_string(header[4] % 10) + " to extract, which unzip skips");
    const std::uint16_t method = le16(&header[8]);
    if (method != e.method)
        refuse(offset, "local header of " + name + " has the method " + std::to_string(method) +
                           ", its central directory entry " + std::to_string(e.method));

    const auto fields =
        extra_fields(std::span(tail).subspan(name_size), offset + LOCAL_SIZE + name_size, "local header");
    check_unicode_path(fields, e.name, "local header");
    Stated local{le32(&header[14]), le32(&header[18]), le32(&header[22])};
    // A local ZIP64 field also makes the sizes of the data descriptor 64-bit.
    const ExtraField* zip64 = find_extra(fields, EXTRA_ZIP64);
    resolve_local_zip64(local, zip64, flags, name, offset);
    e.local_header_size = LOCAL_SIZE + name_size + extra_size;
    e.data_offset = offset + e.local_header_size;
    if (limit - e.data_offset < e.compressed_size)
        refuse(e.data_offset, "data of " + name + " runs into the central directory");

    const Stated central{e.crc, e.compressed_size, e.uncompressed_size};
    if (!(e.flags & FLAG_DESCRIPTOR)) {
        if (local.crc != central.crc || local.compressed != central.compressed ||
            local.uncompressed != central.uncompressed)
            refuse(offset, "local header of " + name +
                               " states another CRC or size than its central directory entry");
    } else {
        read_descriptor(file, e, local, zip64 != nullptr, limit);
    }
    if (e.method == STORED)
        check_stored(file, e, limit, data);
    else
        check_deflated(file, e, data);
}

struct EndRecords {
    std::uint64_t end_offset = 0;
    std::optional<std::uint64_t> zip64_offset;
    std::uint64_t entries = 0;
    std::uint64_t directory_offset = 0;
    std::uint64_t directory_size = 0;
};

// Finds the end record (and the ZIP64 end record) that every reader takes.
// The classic end record's fields.
struct ClassicEnd {
    std::uint64_t offset = 0;
    std::uint16_t disk = 0;
    std::uint16_t directory_disk = 0;
    std::uint16_t disk_entries = 0;
    std::uint16_t entries = 0;
    std::uint32_t directory_size = 0;
    std::uint32_t directory_offset = 0;
};

// Finds the end record: readers scan back from the end for its signature, and
// some take the first they meet, some the one that fits best. There must be
// one, its comment must end the file and hold no record of its own.
ClassicEnd find_end_record(const RandomAccess& file) {
    const std::uint64_t size = file.size();
    if (size < END_SIZE) refuse(0, "file of " + std::to_string(size) + " bytes, too short for an end record");
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, END_SIZE + MAX_COMMENT));
    const std::uint64_t tail_at = size - tail_size;
    const auto tail = read_bytes(file, tail_at, tail_size);
    std::vector<std::size_t> found;
    for (std::size_t i = tail_size - END_SIZE + 1; i-- > 0;)
        if (tail[i] == 'P' && le32(&tail[i]) == END_SIGNATURE) found.push_back(i);
    if (found.empty()) refuse(tail_at, "no end record in the last " + std::to_string(tail_size) + " bytes");
    const std::size_t at = found.front();
    const std::uint64_t end_offset = tail_at + at;
    const std::uint8_t* p = &tail[at];
    const std::size_t comment_size = le16(p + 20);
    if (at + END_SIZE + comment_size != tail_size)
        refuse(end_offset, "end record whose comment of " + std::to_string(comment_size) + " bytes ends at " +
                               std::to_string(end_offset + END_SIZE + comment_size) +
                               ", not at the end of the file (" + std::to_string(size) + ")");
    if (const auto sig = find_signature(std::span(tail).subspan(at + END_SIZE)))
        refuse(end_offset + END_SIZE + *sig, "the end record's comment holds a ZIP record signature");
    if (found.size() > 1)
        refuse(tail_at + found[1],
               "second end record signature, before the end record at " + std::to_string(end_offset));
    return {end_offset, le16(p + 4), le16(p + 6), le16(p + 8), le16(p + 10), le32(p + 12), le32(p + 16)};
}

// An end record without a ZIP64 locator before it: all its fields are its own.
EndRecords classic_only(const ClassicEnd& c) {
    if (c.disk == ALL_ONES_16 || c.directory_disk == ALL_ONES_16 || c.entries == ALL_ONES_16 ||
        c.disk_entries == ALL_ONES_16 || c.directory_size == ALL_ONES_32 || c.directory_offset == ALL_ONES_32)
        refuse(c.offset, "end record defers to a ZIP64 end record that is not there");
    if (c.disk != 0 || c.directory_disk != 0) refuse(c.offset, "end record of an archive on several disks");
    if (c.disk_entries != c.entries)
        refuse(c.offset, "end record counts " + std::to_string(c.disk_entries) + " entries on this disk, " +
                             std::to_string(c.entries) + " in all");
    EndRecords end;
    end.end_offset = c.offset;
    end.entries = c.entries;
    end.directory_offset = c.directory_offset;
    end.directory_size = c.directory_size;
    return end;
}

// The ZIP64 end record behind the locator right before the end record.
// Python reads it right before the locator, others where the locator points:
// both must be the same place, with no extensible data. Readers that know no
// ZIP64 take the classic fields: each must say the same, or hold the all-ones
// value that sends a reader to the ZIP64 record.
EndRecords with_zip64(const RandomAccess& file, const ClassicEnd& c) {
    const std::uint64_t locator_offset = c.offset - ZIP64_LOCATOR_SIZE;
    const auto l = read_bytes(file, locator_offset, ZIP64_LOCATOR_SIZE);
    if (le32(&l[4]) != 0 || le32(&l[16]) > 1)
        refuse(locator_offset, "ZIP64 locator of an archive on several disks");
    if (locator_offset < ZIP64_END_SIZE || le64(&l[8]) != locator_offset - ZIP64_END_SIZE)
        refuse(locator_offset, "ZIP64 locator points at " + std::to_string(le64(&l[8])) +
                                   ", not at the 56 bytes right before it");
    const std::uint64_t zip64_offset = locator_offset - ZIP64_END_SIZE;
    const auto z = read_bytes(file, zip64_offset, ZIP64_END_SIZE);
    if (le32(z.data()) != ZIP64_END_SIGNATURE)
        refuse(zip64_offset, "no ZIP64 end record where the locator points");
    if (le64(&z[4]) != ZIP64_END_SIZE - 12) refuse(zip64_offset, "ZIP64 end record with extensible data");
    EndRecords end;
    end.end_offset = c.offset;
    end.zip64_offset = zip64_offset;
    const std::uint32_t disk = le32(&z[16]);
    const std::uint32_t directory_disk = le32(&z[20]);
    const std::uint64_t disk_entries = le64(&z[24]);
    end.entries = le64(&z[32]);
    end.directory_size = le64(&z[40]);
    end.directory_offset = le64(&z[48]);
    if (disk != 0 || directory_disk != 0)
        refuse(zip64_offset, "ZIP64 end record of an archive on several disks");
    if (disk_entries != end.entries)
        refuse(zip64_offset, "ZIP64 end record counts " + std::to_string(disk_entries) +
                                 " entries on this disk, " + std::to_string(end.entries) + " in all");
    const auto agrees16 = [](std::uint16_t classic, std::uint64_t value) {
        return classic == ALL_ONES_16 || classic == value;
    };
    const auto agrees32 = [](std::uint32_t classic, std::uint64_t value) {
        return classic == ALL_ONES_32 || classic == value;
    };
    if (!agrees16(c.disk, disk) || !agrees16(c.directory_disk, directory_disk) ||
        !agrees16(c.disk_entries, disk_entries) || !agrees16(c.entries, end.entries))
        refuse(c.offset, "end record counts disks or entries other than its ZIP64 end record");
    if (!agrees32(c.directory_size, end.directory_size) ||
        !agrees32(c.directory_offset, end.directory_offset))
        refuse(c.offset, "end record places the central directory elsewhere than its ZIP64 end record");
    return end;
}

// The end records that every reader takes, and the directory's place, which
// must be right before them.
EndRecords read_end_records(const RandomAccess& file) {
    const ClassicEnd classic = find_end_record(file);
    const bool locator =
        classic.offset >= ZIP64_LOCATOR_SIZE &&
        le32(read_bytes(file, classic.offset - ZIP64_LOCATOR_SIZE, 4).data()) == ZIP64_LOCATOR_SIGNATURE;
    const EndRecords end = locator ? with_zip64(file, classic) : classic_only(classic);
    const std::uint64_t directory_end = end.zip64_offset.value_or(end.end_offset);
    if (end.entries > ZIP_LAYOUT_MAX_ENTRIES)
        refuse(directory_end, "central directory of " + std::to_string(end.entries) + " entries, more than " +
                                  std::to_string(ZIP_LAYOUT_MAX_ENTRIES));
    if (end.directory_size > ZIP_LAYOUT_MAX_DIRECTORY)
        refuse(directory_end, "central directory of " + std::to_string(end.directory_size) +
                                  " bytes, more than " + std::to_string(ZIP_LAYOUT_MAX_DIRECTORY));
    // No package is empty, and readers disagree on whether an empty archive
    // is one at all (libarchive finds no archive in it).
    if (end.entries == 0) refuse(directory_end, "archive without entries");
    // Readers that find the directory elsewhere than it says (prepended data,
    // another directory) correct its offsets in their own ways.
    if (end.directory_offset > directory_end || directory_end - end.directory_offset != end.directory_size)
        refuse(std::min(end.directory_offset + end.directory_size, directory_end),
               "central directory at " + std::to_string(end.directory_offset) + " of " +
                   std::to_string(end.directory_size) + " bytes does not end where the " +
                   (end.zip64_offset ? "ZIP64 end record" : "end record") + " begins, at " +
                   std::to_string(directory_end));
    return end;
}

// Every entry's stated size within its limit, before any data is read: an
// entry of a few bytes may state gigabytes that inflating would produce.
void check_stated_sizes(const std::vector<ZipLayoutEntry>& entries, const ZipEntryLimit& limit) {
    if (!limit) return;
    for (const ZipLayoutEntry& e : entries) {
        const std::uint64_t most = limit(e.name);
        if (e.uncompressed_size > most)
            refuse(e.central_offset, "entry " + quoted(e.name) + " states " +
                                         std::to_string(e.uncompressed_size) + " bytes, more than the " +
                                         std::to_string(most) + " it may hold");
    }
}

// Python walks the directory by its size, libzip by its count: both must come
// to the same entries, whose names are distinct as bytes and as text.
std::vector<ZipLayoutEntry> read_directory(const RandomAccess& file, const EndRecords& end) {
    const auto cd = read_bytes(file, end.directory_offset, static_cast<std::size_t>(end.directory_size));
    std::vector<ZipLayoutEntry> entries;
    std::size_t at = 0;
    std::map<std::string, std::size_t> by_bytes;
    std::map<std::string, std::size_t> by_text;
    std::map<std::string, std::size_t> by_windows;
    for (std::uint64_t i = 0; i < end.entries; ++i) {
        if (at == cd.size())
            refuse(end.directory_offset + at, "central directory ends after " + std::to_string(i) +
                                                  " entries, its end record counts " +
                                                  std::to_string(end.entries));
        ZipLayoutEntry e = read_central(cd, at, end.directory_offset);
        at += static_cast<std::size_t>(e.central_size);
        if (!by_bytes.emplace(e.name, entries.size()).second)
            refuse(e.central_offset, "second entry named " + quoted(e.name));
        const auto alike = by_text.emplace(folded_name(e.name, e.central_offset), entries.size());
        if (!alike.second)
            refuse(e.central_offset, "name " + quoted(e.name) + " is the same text as " +
                                         quoted(entries[alike.first->second].name) +
                                         " once case and Unicode forms are folded");
        const auto on_windows = by_windows.emplace(windows_name_key(e.name), entries.size());
        if (!on_windows.second)
            refuse(e.central_offset,
                   "name " + quoted(e.name) + " is one file with " +
                       quoted(entries[on_windows.first->second].name) +
                       " on Windows, which ignores case and drops trailing dots and spaces");
        entries.push_back(std::move(e));
    }
    if (at != cd.size())
        refuse(end.directory_offset + at, "central directory goes on for " + std::to_string(cd.size() - at) +
                                              " bytes past the entries its end record counts (" +
                                              std::to_string(end.entries) + ")");
    return entries;
}

// The local entries tile the file from its start to the directory, in the
// directory's order: a reader from a pipe sees those and nothing else.
void read_locals(const RandomAccess& file, std::vector<ZipLayoutEntry>& entries, std::uint64_t directory,
                 ZipEntryData* data) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const ZipLayoutEntry& before = entries[i - 1];
        const ZipLayoutEntry& e = entries[i];
        if (e.local_header_offset == before.local_header_offset)
            refuse(e.central_offset, "central directory entries " + quoted(before.name) + " and " +
                                         quoted(e.name) + " list the same local entry");
        if (e.local_header_offset < before.local_header_offset)
            refuse(e.central_offset, "central directory lists " + quoted(e.name) + " after " +
                                         quoted(before.name) + ", whose local entry comes later");
    }
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ZipLayoutEntry& e = entries[i];
        if (e.local_header_offset < next)
            refuse(e.central_offset, "central directory entry " + quoted(e.name) +
                                         " lists a local entry at " + std::to_string(e.local_header_offset) +
                                         ", inside the entry before it");
        if (e.local_header_offset > next) break;
        read_local(file, e, directory, {data, i});
        next = e.local_end();
    }
    if (next == directory) return;
    const bool header = directory - next >= 4 && le32(read_bytes(file, next, 4).data()) == LOCAL_SIGNATURE;
    const auto stop = std::find_if(entries.begin(), entries.end(),
                                   [next](const ZipLayoutEntry& e) { return e.local_header_offset > next; });
    const std::uint64_t gap = (stop == entries.end() ? directory : stop->local_header_offset) - next;
    refuse(next, header ? "local entry that no central directory entry lists"
                        : std::to_string(gap) + " bytes that belong to no entry");
}

// The end records and the central directory, before any local header is read.
ZipLayout read_directory_layout(const RandomAccess& file) {
    const EndRecords end = read_end_records(file);
    ZipLayout layout;
    layout.central_directory_offset = end.directory_offset;
    layout.central_directory_size = end.directory_size;
    layout.zip64_end_offset = end.zip64_offset;
    layout.end_record_offset = end.end_offset;
    layout.entries = read_directory(file, end);
    return layout;
}

ZipLayout read_layout(const RandomAccess& file, const ZipEntryLimit& limit, ZipEntryData* data) {
    ZipLayout layout = read_directory_layout(file);
    check_stated_sizes(layout.entries, limit);
    read_locals(file, layout.entries, layout.central_directory_offset, data);
    return layout;
}

}  // namespace

std::optional<ZipLayout> read_zip_directory(const RandomAccess& file) {
    try {
        return read_directory_layout(file);
    } catch (const Refusal&) {
        return std::nullopt;
    }
}

ZipLayoutResult read_zip_layout(const RandomAccess& file, const ZipEntryLimit& limit, ZipEntryData* data) {
    try {
        return {read_layout(file, limit, data), std::nullopt};
    } catch (const Refusal& refusal) {
        return {std::nullopt, refusal.finding};
    }
}

}  // namespace vorlax
