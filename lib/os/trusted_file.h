#pragma once

#include <optional>
#include <string>

#include "os/file_io.h"

namespace vorlax {

// Files whose content the tool trusts: a PKCS#11 module it runs as code, a PIN
// file it logs in with. As sudo trusts its plugins, such a file is writable by
// no one but its owner, and its owner is the system (root) or the user running
// the tool; for a module the same holds for every folder above it, since
// whoever may write a folder may put another file in the place of one in it.
// The platform code lives in trusted_file_posix.cpp and trusted_file_win32.cpp.

enum class FolderCheck { file_only, folders_too };

// Opens the regular file `path` for reading as open_regular_file does, and
// fails alike; on Windows the file also stays as it is while it is open (no
// one may write, rename or delete it).
OpenedFile open_file_to_trust(const std::string& path);

// Why the file `file` holds open may not be trusted ("it is writable by
// others", "its folder /tmp is writable by others"); nothing when it may.
// The file that is checked is the one open, wherever `path` leads now.
std::optional<std::string> why_untrusted(const OpenedFile& file, FolderCheck folders);

// Why the secret file `file` holds open (a pass phrase, a PIN) may not be
// trusted: as why_untrusted with FolderCheck::file_only, and also when anyone
// but its owner may read it ("it is readable by its group"), as ssh refuses
// such private key files. On Windows the system and the administrators, who
// may read every file anyway, are not counted as others.
std::optional<std::string> why_untrusted_secret(const OpenedFile& file);

// A path that names the very file `file` holds open (/proc/self/fd/N on Linux;
// on Windows its final path, which cannot change while it is open), so that a
// loader given it loads what was checked.
std::string open_file_path(const OpenedFile& file);

}  // namespace vorlax
