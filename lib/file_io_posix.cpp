/*
 * Opens and reads input files, tells what a path names, and replaces output files by rename. The
 * read and write loops carry on after partial transfers, look for a requested stop before each
 * system call and retry after EINTR. A new file goes through check_replaceable, a temporary file
 * beside the target, fsync, close and rename, in that order, so the target's name never refers to
 * half-written data. Descriptors sit in UniqueFd, so an exception closes them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "error.h"
#include "file_io.h"
#include "interruption.h"

namespace vorlax {

namespace {

// write may accept fewer bytes than offered; the span then drops what was taken, so 10 bytes with
// 4 accepted leave the last 6 for the next round.
void write_all(int fd, std::span<const std::uint8_t> data, const std::string& path) {
    while (!data.empty()) {
        // A stop is seen between pieces, and after a write it cut short (EINTR).
        throw_if_interrupted();
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_error(path, errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

}  // namespace

// `fd` must not be the descriptor already held: that one is closed first.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string_view text_line_end() {
    return "\n";
}

OpenedFile open_regular_file(const std::string& path) {
    if (path.empty()) throw Error("No file name given");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw_system_error(path, errno);
    struct stat st {};
    // Asking the descriptor, not the path, ties type and size to the very file that will be read.
    if (::fstat(fd.get(), &st) != 0) throw_system_error(path, errno);
    if (S_ISDIR(st.st_mode)) throw_system_error(path, EISDIR);
    if (!S_ISREG(st.st_mode)) throw Error(path + ": not a regular file");
    // O_NONBLOCK only kept the open from blocking on a FIFO; reads are normal.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return {std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::size_t read_up_to(int fd, std::span<std::uint8_t> data, const std::string& path,
                       std::optional<std::uint64_t> offset) {
    std::size_t have = 0;
    while (have < data.size()) {
        // A stop is seen between pieces, and after a read it cut short (EINTR).
        throw_if_interrupted();
        // pread leaves the descriptor's position alone, so two threads can read one `fd` at
        // different offsets. After 100 bytes from offset 4096 the next call asks for 4196.
        const ssize_t n =
            offset ? ::pread(fd, data.data() + have, data.size() - have, static_cast<off_t>(*offset + have))
                   : ::read(fd, data.data() + have, data.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_error(path, errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return have;
}

bool names_nothing(const std::string& path) {
    struct stat st {};
    // ENOENT also covers a missing parent folder; any other error gives false.
    return path.empty() || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdtemp overwrites the trailing X's in place, hence the copy.
std::string create_private_folder(const std::string& name_template) {
    std::string name = name_template;
    // mkdtemp creates the folder owner-only (0700), whatever the umask.
    if (!::mkdtemp(name.data())) throw_system_error(name_template, errno);
    return name;
}

void check_replaceable(const std::string& path) {
    // This check follows links, while the lstat below sees the link itself and lets it pass, since
    // rename replaces a link and not its target.
    if (is_directory(path)) throw_system_error(path, EISDIR);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw Error(path + ": not a regular file");
}

void write_file_atomic(const std::string& path, std::span<const std::uint8_t> data, FileAccess access) {
    if (path.empty()) throw Error("No output file name given");
    check_replaceable(path);

    std::string temp = temp_template_beside(path, ".tmp");
    // mkstemp creates the file owner-only; widen it afterwards only when asked.
    UniqueFd fd(::mkstemp(temp.data()));
    if (!fd) throw_system_error(path, errno);
    try {
        if (access == FileAccess::everyone_reads) {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            // fchmod ignores the umask, so it is applied by hand: 027 turns 0644 into 0640.
            if (::fchmod(fd.get(), 0644 & ~mask) != 0) throw_system_error(path, errno);
        }
        write_all(fd.get(), data, path);
        if (::fsync(fd.get()) != 0) throw_system_error(path, errno);
        // Releasing first keeps the handler's reset from closing the same number twice if close
        // fails.
        if (::close(fd.release()) != 0) throw_system_error(path, errno);
        // The last moment at which a stop leaves the old file in place.
        throw_if_interrupted();
        if (::rename(temp.c_str(), path.c_str()) != 0) throw_system_error(path, errno);
    } catch (...) {
        fd.reset();
        ::unlink(temp.c_str());
        throw;
    }
}

void replace_file(const std::string& written, const std::string& path) {
    {
        UniqueFd fd(::open(written.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0) throw_system_error(path, errno);
    }
    if (::rename(written.c_str(), path.c_str()) != 0) throw_system_error(path, errno);
    const std::string::size_type slash = path.rfind('/');
    // The slash stays so that "/a.bin" gives "/" and not an empty name; "a.bin" gives ".".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename has happened; a folder that cannot be flushed only loses durability.
    if (dir) ::fsync(dir.get());
}

}  // namespace vorlax
