/*
 * Judges an open file by its mode bits and owner, and on request judges the folders above it the
 * same way. The file is examined through its descriptor with fstat, so renaming or replacing the
 * path afterwards does not change which file is judged. For the folders, the kernel's link for
 * that descriptor gives the real path, which is then walked up to the root; the first fault found
 * ends the check.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "os/trusted_file.h"

namespace vorlax {

namespace {

// Why `st`, the status of `name`, may not be trusted; empty when it may.
std::string fault_of(const struct stat& st, const std::string& name) {
    // Mode bits come before the owner, so a root-owned file of mode 0664 is still refused, for its
    // group.
    if ((st.st_mode & S_IWOTH) != 0) return name + " is writable by others";
    if ((st.st_mode & S_IWGRP) != 0) return name + " is writable by its group";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return name + " is owned by uid " + std::to_string(st.st_uid) + ", neither root nor you";
    return {};
}

}  // namespace

OpenedFile open_file_to_trust(const std::string& path) {
    return open_regular_file(path);
}

std::optional<std::string> why_untrusted(const OpenedFile& file, FolderCheck folders) {
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) return "cannot read its status: " + system_error_text(errno);
    if (std::string fault = fault_of(st, "it"); !fault.empty()) return fault;
    if (folders == FolderCheck::file_only) return std::nullopt;
    // The folders of the file that is open, not of the path that led there:
    // its links are followed already, and the kernel names it canonically.
    std::string real(4096, '\0');
    const std::string link = open_file_path(file);
    const ssize_t size = ::readlink(link.c_str(), real.data(), real.size());
    // readlink cuts a long path without an error and adds no NUL, so a result that fills the whole
    // buffer counts as unknown.
    if (size <= 0 || static_cast<std::size_t>(size) == real.size() || real[0] != '/')
        return "cannot tell which folder holds it (" + link + ")";
    real.resize(static_cast<std::size_t>(size));
    // For "/usr/lib/x.so" the slash moves from 8 to 4 to 0, checking "/usr/lib", "/usr" and "/".
    // Slash 0 must end the loop: 0 - 1 wraps to npos, and rfind would find the same slash again
    // forever.
    for (std::size_t slash = real.rfind('/'); slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : real.rfind('/', slash - 1)) {
        const std::string folder = slash == 0 ? "/" : real.substr(0, slash);
        struct stat fs {};
        if (::lstat(folder.c_str(), &fs) != 0)
            return "cannot read the status of its folder " + folder + ": " + system_error_text(errno);
        if (std::string fault = fault_of(fs, "its folder " + folder); !fault.empty()) return fault;
    }
    return std::nullopt;
}

std::optional<std::string> why_untrusted_secret(const OpenedFile& file) {
    if (auto why = why_untrusted(file, FolderCheck::file_only)) return why;
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) return "cannot read its status: " + system_error_text(errno);
    // Mode 0640 passes the check above and is refused here for its group; 0600 and 0400 pass both.
    if ((st.st_mode & S_IROTH) != 0) return std::string("it is readable by others");
    if ((st.st_mode & S_IRGRP) != 0) return std::string("it is readable by its group");
    return std::nullopt;
}

std::string open_file_path(const OpenedFile& file) {
    return "/proc/self/fd/" + std::to_string(file.fd.get());
}

}  // namespace vorlax
