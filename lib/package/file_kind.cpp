#include "package/file_kind.h"

#include <array>

#include "base/error.h"
#include "os/file_io.h"
#include "records/bootsetting.h"
#include "records/pack.h"

namespace vorlax {

namespace {

// A ZIP archive starts with the local header of its first entry, or with its
// end record when it has no entry at all.
constexpr std::array<std::uint8_t, 4> ZIP_LOCAL_HEADER = {'P', 'K', 3, 4};
constexpr std::array<std::uint8_t, 4> ZIP_END_RECORD = {'P', 'K', 5, 6};

}  // namespace

FileContent read_file_kind(int fd, std::uint64_t size, const std::string& path) {
    FileContent content;
    if (size == Bootsettings::RECORD_SIZE || size == PACK::RECORD_SIZE) {
        // One byte more than the record tells a file that grew since its size was taken.
        content.record.resize(static_cast<std::size_t>(size) + 1);
        const std::size_t got = read_up_to(fd, content.record, path, 0);
        if (got != size) throw Error(path + ": the file changed while it was read");
        content.record.resize(got);
        content.kind = got == Bootsettings::RECORD_SIZE ? FileKind::BootSettingsRecord : FileKind::OtaRecord;
        return content;
    }
    std::array<std::uint8_t, 4> head{};
    if (read_up_to(fd, head, path, 0) == head.size() && (head == ZIP_LOCAL_HEADER || head == ZIP_END_RECORD))
        content.kind = FileKind::ZipArchive;
    return content;
}

FileContent read_known_file(const std::string& path) {
    return read_known_file(open_regular_file(path), path);
}

FileContent read_known_file(const OpenedFile& file, const std::string& path) {
    FileContent content = read_file_kind(file.fd.get(), file.size, path);
    if (content.kind == FileKind::Other) {
        throw Error(path + " is " + std::to_string(file.size) +
                    " bytes long and not a ZIP archive: expected an OTA package (a ZIP archive), a " +
                    std::to_string(PACK::RECORD_SIZE) + "-byte OTA settings record or a " +
                    std::to_string(Bootsettings::RECORD_SIZE) + "-byte boot settings record");
    }
    return content;
}

}  // namespace vorlax
