#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/file_io.h"

namespace vorlax {

// What a file holds, told by its content and never by its name.
enum class FileKind { BootSettingsRecord, OtaRecord, ZipArchive, Other };

// A file's kind, with the bytes of a record.
struct FileContent {
    FileKind kind = FileKind::Other;
    std::vector<std::uint8_t> record;  // the whole file when it is a record, else empty
};

// Tells the kind of the open regular file `fd`, `size` bytes long, reading
// from its start. A file of a record's size is that record, whatever it holds
// (its CRC tells whether it is whole); any other file is a ZIP archive when it
// starts with a local file header or, holding no entry, with the end record.
// The size decides first, so a huge file costs four bytes of reading. A
// record that is not `size` bytes long when read fails, as a failed read
// does, with a message naming `path`.
FileContent read_file_kind(int fd, std::uint64_t size, const std::string& path);

// Opens `path` and tells its kind; a file of no kind this tool reads is
// refused with its size and the kinds it could have been.
FileContent read_known_file(const std::string& path);
// The same for a file already open (`path` names it in messages).
FileContent read_known_file(const OpenedFile& file, const std::string& path);

}  // namespace vorlax
