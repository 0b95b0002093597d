#include "release/package_signing.h"

#include <zip.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "base/error.h"
#include "console/console.h"
#include "crc/crc32_2.h"
#include "inspect/inspect.h"
#include "keys/key_source.h"
#include "keys/pkcs11_uri.h"
#include "os/file_io.h"
#include "os/interruption.h"
#include "os/work_folder.h"
#include "package/file_kind.h"
#include "package/ota_package.h"
#include "package/package_reader.h"
#include "package/zip_archive.h"
#include "records/pack.h"
#include "records/record_view.h"
#include "records/record_writer.h"

namespace vorlax {

namespace {

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::string zip_reason(zip_t* archive) {
    return zip_strerror(archive);
}

void check_package(const std::string& package) {
    if (read_known_file(package).kind != FileKind::ZipArchive) throw Error(package + ": not an OTA package");
    InspectRequest request;
    request.file = package;
    const Inspection inspection = inspect(request);
    if (inspection.ok()) return;
    std::string names;
    for (const Check& c : inspection.checks)
        if (c.result == CheckResult::Failed) names += (names.empty() ? "" : ", ") + c.check;
    throw Error(package + ": the package fails its checks, not signed: " + names);
}

std::vector<std::uint8_t> read_record(const std::string& package) {
    PackageReader reader(package);
    const auto& entries = reader.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].name != RECORD_ENTRY) continue;
        std::vector<std::uint8_t> record;
        const EntryContent content = reader.read(i, PACK::RECORD_SIZE, &record);
        if (!content.whole || record.size() != PACK::RECORD_SIZE)
            throw Error(package + ": " + RECORD_ENTRY + " is not a " + std::to_string(PACK::RECORD_SIZE) +
                        "-byte record");
        return record;
    }
    throw Error(package + ": no " + std::string(RECORD_ENTRY));
}

std::vector<std::uint8_t> signed_record(std::vector<std::uint8_t> record, const Signer& signer) {
    const std::vector<std::uint8_t> signature =
        signer.sign(ota_signed_message(std::span(record).first<PACK::RECORD_SIZE>()));
    if (signature.size() != PACK::SIGNATURE_SIZE) throw Error("The signature is not 64 bytes long");
    std::copy(signature.begin(), signature.end(), record.begin() + PACK::SIGNATURE_OFFSET);
    std::uint64_t crc = 0;
    return serialize_with_crc(crc, [&] {
        std::vector<std::uint8_t> bytes = record;
        put_le32(bytes.data(), static_cast<std::uint32_t>(crc));
        return bytes;
    });
}

// Replaces the record entry of the archive at `copy` (a copy of the package),
// leaving every other entry, extra fields included, as it is stored.
void replace_record(const std::string& copy, const std::string& shown_as,
                    const std::vector<std::uint8_t>& record) {
    int code = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(copy.c_str(), 0, &code));
    if (!archive) {
        throw Error(shown_as + ": " + zip_error_text(code));
    }
    cancel_on_interruption(archive.get());
    const zip_int64_t index = zip_name_locate(archive.get(), RECORD_ENTRY, ZIP_FL_ENC_RAW);
    if (index < 0) throw Error(shown_as + ": no " + std::string(RECORD_ENTRY));
    zip_source_t* source = zip_source_buffer(archive.get(), record.data(), record.size(), 0);
    if (!source) throw Error(shown_as + ": " + zip_reason(archive.get()));
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_file_replace(archive.get(), at, source, 0) != 0) {
        zip_source_free(source);
        throw Error(shown_as + ": " + zip_reason(archive.get()));
    }
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, ZipArchive::DEFLATE_LEVEL) != 0 ||
        zip_file_set_mtime(archive.get(), at, std::time(nullptr), 0) != 0)
        throw Error(shown_as + ": " + zip_reason(archive.get()));
    if (zip_close(archive.get()) != 0) {
        throw_if_interrupted();
        throw Error(shown_as + ": " + zip_reason(archive.get()));
    }
    (void)archive.release();  // closed
}

}  // namespace

void sign_ota_package(const std::string& package, const std::string& private_key, const OptionText& output,
                      std::ostream& out) {
    const std::string target = given(output) ? *output : package;
    if (!names_token_key(private_key) && !is_regular_file(private_key))
        throw Error("File not found: " + shown_uri(private_key));
    check_package(package);
    const std::vector<std::uint8_t> record = read_record(package);
    const std::unique_ptr<Signer> signer = open_signer(private_key, out);
    const std::vector<std::uint8_t> signed_bytes = signed_record(record, *signer);

    // Without --output the package itself is replaced, by design.
    const std::string placed = output_target(target);
    check_not_an_input(target, {given(output) ? package : std::string(),
                                names_token_key(private_key) ? std::string() : private_key});
    remove_leftovers_beside(placed);
    WorkFolder work(temp_template_beside(placed, ".work-"));
    const std::string copy = work / "package.zip";
    write_file_atomic(copy, read_file(package));
    replace_record(copy, target, signed_bytes);
    // A stop asked for while the archive was written leaves the old one in place.
    throw_if_interrupted();
    replace_file(copy, placed);

    print_banner(out, RECORD_ENTRY);
    out << hex_dump(signed_bytes);
    print_banner(out, RECORD_ENTRY);
}

}  // namespace vorlax
