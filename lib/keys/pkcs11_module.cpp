/*
 * Opens the module file once and returns that same open file after the check, so callers load what
 * was judged; either failure names the module.
 */
#include "keys/pkcs11_module.h"

#include "base/error.h"

namespace vorlax {

OpenedFile open_module_to_load(const std::string& path) {
    OpenedFile file = [&path] {
        try {
            return open_file_to_trust(path);
        } catch (const Error& e) {
            throw Error("Cannot load PKCS#11 module " + path + ": " + e.what());
        }
    }();
    if (const auto why = why_untrusted(file, FolderCheck::folders_too))
        throw Error("PKCS#11 module " + path + " refused: " + *why);
    return file;
}

}  // namespace vorlax
