#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "base/error.h"
#include "os/append_file.h"

namespace vorlax {

UniqueFd open_append_file(const std::string& path) {
    // O_NOFOLLOW refuses a link in the last place; O_NONBLOCK keeps a FIFO
    // from holding the open, so that it is refused below.
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == ELOOP) throw Error(path + ": refused: a symbolic link, not a file to append to");
        if (errno == EISDIR) throw Error(path + ": refused: a folder, not a file to append to");
        if (errno == ENXIO) throw Error(path + ": refused: a FIFO or special file, not a file to append to");
        throw_system_error(path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_system_error(path, errno);
    if (!S_ISREG(st.st_mode))
        throw Error(path + ": refused: a FIFO or special file, not a file to append to");
    // Writes block as usual from here on.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw_system_error(path, errno);
    return fd;
}

void append_to_file(int fd, std::span<const std::uint8_t> data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_error(path, errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

}  // namespace vorlax
