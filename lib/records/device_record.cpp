/*
 * Reads a boot settings record from a file, either as the whole decoded record or just for the
 * public key signatures are verified with. Both readers check the 192-byte length and then the CRC
 * before they decode, so no field comes from bytes whose CRC is wrong. The key reader takes other
 * key files too: whatever is not 192 bytes long, or is PEM text, goes to the key file decoder
 * instead.
 */
#include "records/device_record.h"

#include <array>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/hex_text.h"
#include "keys/key_codec.h"
#include "os/file_io.h"
#include "records/bootsetting.h"
#include "records/record_writer.h"

namespace vorlax {

namespace {

using RecordBytes = std::span<const std::uint8_t, Bootsettings::RECORD_SIZE>;

// A PEM key file can be 192 bytes long too; a record is binary.
bool is_pem_text(std::span<const std::uint8_t> data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    return text.find("-----BEGIN ") != std::string_view::npos;
}

void require_valid_crc(RecordBytes record, const std::string& path) {
    const std::uint32_t stored = get_le32(record.data());
    const std::uint32_t computed = record_crc_of(record);
    if (stored != computed)
        throw Error(path + ": a 192-byte boot settings record whose CRC is wrong (stored " +
                    hex_word(stored) + ", but bytes 4 to 191 give " + hex_word(computed) + ")");
}

}  // namespace

BootRecordView read_device_record(const std::string& path) {
    const OpenedFile file = open_regular_file(path);
    const auto refuse = [&path](std::uint64_t size) {
        return Error(path + " is " + std::to_string(size) +
                     " bytes long; a boot settings record is 192 bytes");
    };
    if (file.size != Bootsettings::RECORD_SIZE) throw refuse(file.size);
    // One byte more than a record shows a file that grew since its size was taken.
    std::array<std::uint8_t, Bootsettings::RECORD_SIZE + 1> bytes{};
    // A file that shrank gives fewer than 192 bytes and one that grew fills all 193, so the one
    // comparison below refuses both. For a grown file the message then says 193, however long it
    // is now.
    const std::size_t got = read_up_to(file.fd.get(), bytes, path);
    if (got != Bootsettings::RECORD_SIZE) throw refuse(got);
    const RecordBytes record(bytes.data(), Bootsettings::RECORD_SIZE);
    require_valid_crc(record, path);
    return decode_boot_record(record);
}

std::vector<std::uint8_t> read_verifying_key(const std::string& path) {
    const SecretBytes data = read_key_file(path);
    if (data.size() != Bootsettings::RECORD_SIZE || is_pem_text(data))
        return public_key_from_key_file(data, path);
    const RecordBytes record(data.data(), Bootsettings::RECORD_SIZE);
    require_valid_crc(record, path);
    const BootRecordView view = decode_boot_record(record);
    if (all_erased(view.public_key))
        throw Error(
            path +
            ": a boot settings record whose public_key field is erased (64 bytes of 0xff): it holds no "
            "key to verify with");
    // The erased key is tested first: 64 bytes of 0xff are no point on the curve either, and would
    // otherwise get this less telling message.
    if (!public_key_from_raw(view.public_key))
        throw Error(path + ": a boot settings record whose public_key field is not a point on P-256");
    return {view.public_key.begin(), view.public_key.end()};
}

}  // namespace vorlax
