#include "release/package_signing.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <span>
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

// Reads the held input in order while the new package is written, and keeps
// the digest of every byte it reads: the same bytes as the checks read, or
// the run fails.
class HeldCopy {
public:
    HeldCopy(const RandomAccess& input, int output, std::string shown)
        : input_(input), output_(output), shown_(std::move(shown)), piece_(COPY_PIECE) {}

    // The input's bytes [at, at + size) are read (and counted), not written.
    std::vector<std::uint8_t> take(std::uint64_t at, std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        read(at, bytes);
        return bytes;
    }
    // The input's bytes [at, at + size) are copied to the output as they are.
    void copy(std::uint64_t at, std::uint64_t size) {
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
    void put(std::span<const std::uint8_t> bytes) {
        write_fully(output_, bytes, shown_);
        written_ += bytes.size();
    }
    std::uint64_t written() const { return written_; }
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
};

// The record entry's new CRC and stored size.
struct NewRecordEntry {
    std::uint64_t stored = 0;
    std::uint32_t crc = 0;
};

// Copies the record entry `e` (local header, data, data descriptor) with
// `record` as its data.
NewRecordEntry copy_record_entry(HeldCopy& copy, const ZipLayoutEntry& e,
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
void copy_end_records(HeldCopy& copy, const RandomAccess& input, const ZipLayout& layout,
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

// Writes the package `layout` describes, read from `input`, to `output` with
// the record entry's data replaced by `record`: every other byte is carried
// over as it is, but for the offsets that the record's new size moves. Returns
// the digest of the input as it was read.
Sha256 write_resigned(const RandomAccess& input, const ZipLayout& layout,
                      const std::vector<std::uint8_t>& record, int output, const std::string& shown) {
    HeldCopy copy(input, output, shown);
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
    return copy.input_digest();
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

// Writes the checked package with the record `signed_bytes` to `to`, then
// shows the new record.
void write_signed_package(const std::string& package, const CheckedPackage& checked, const Destination& to,
                          const std::vector<std::uint8_t>& signed_bytes, std::ostream& out) {
    const FdRandomAccess input(checked.held.fd.get(), checked.held.size, package);
    // Replacing in place keeps who may read the package; a new output gets the umask's.
    const unsigned permissions =
        to.in_place ? permissions_of(checked.held.fd.get(), package) : new_file_permissions();
    remove_leftovers_beside(to.placed);
    WorkFolder work(temp_template_beside(to.placed, ".work-"));
    const std::string copy = work / "package.zip";
    {
        const UniqueFd written = create_new_file(copy);
        const Sha256 read =
            write_resigned(input, *checked.inspection.layout, signed_bytes, written.get(), to.target);
        if (read != *checked.inspection.file_sha256)
            throw Error(package + ": the package changed while it was signed; nothing was written");
        set_permissions(written.get(), permissions, to.target);
        flush_to_disk(written.get(), to.target);
    }
    // A stop asked for while the archive was written leaves the old one in place.
    throw_if_interrupted();
    replace_file(copy, to.placed);

    print_banner(out, RECORD_ENTRY);
    out << hex_dump(signed_bytes);
    print_banner(out, RECORD_ENTRY);
}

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
    const CheckedPackage checked = open_checked_package(package, "not signed");

    const std::unique_ptr<Signer> signer = open_signer(private_key, out, warnings);
    const std::vector<std::uint8_t>& record = checked.inspection.record;
    const std::vector<std::uint8_t> signature = signer->sign(signed_message(record));
    write_signed_package(package, checked, to, record_with_signature(record, signature), out);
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
    const CheckedPackage checked = open_checked_package(package, "not signed");

    const TokenPublicKey from_token = token ? token_public_key(public_key) : TokenPublicKey{};
    if (!from_token.unproven.empty()) warnings.warn(shown_uri(public_key) + ": " + from_token.unproven);
    const std::vector<std::uint8_t> key = token ? from_token.raw : read_verifying_key(public_key);
    const std::vector<std::uint8_t>& known_default = default_public_key();
    if (!known_default.empty() && key == known_default) {
        display_sec_warning(out);
        warnings.shown("the public key is the known default key's");
    }
    const std::vector<std::uint8_t>& record = checked.inspection.record;
    if (!verify_signature(key, signed_message(record), raw))
        throw Error(signature + ": the signature does not verify with the public key of " +
                    shown_uri(public_key) + " over the record of " + package + "; nothing was written");
    write_signed_package(package, checked, to, record_with_signature(record, raw), out);
}

}  // namespace vorlax
