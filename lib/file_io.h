#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlax {

// Everything the tool does with files at the level of the operating system.
// The platform code lives in file_io_posix.cpp and file_io_win32.cpp behind
// this one interface; file_io.cpp holds what needs no system call.

// Owns one file descriptor and closes it when it goes out of scope. A plain
// int: POSIX descriptors, and the C runtime's descriptors on Windows.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Who may read a file the tool writes.
enum class FileAccess {
    everyone_reads,  // rw-r--r-- less the umask; on Windows the folder's usual rights
    owner_only,      // rw-------; on Windows the owner alone, whatever the folder allows
};

// The line end of text files on this platform ("\n", or "\r\n" on Windows).
std::string_view text_line_end();

// Opens an existing regular file for reading; a missing file, a folder or a
// special file (a FIFO would block a CRC for ever) is refused with a message
// naming the path. Returns the descriptor and the size the file system reports.
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};
OpenedFile open_regular_file(const std::string& path);

// The tool's one read loop: reads up to `data.size()` bytes at `offset` (or at
// the current position when `offset` is nothing), retrying interrupted reads,
// and returns how many arrived; fewer only at the end of the file. Failures
// name `path`.
std::size_t read_up_to(int fd, std::span<std::uint8_t> data, const std::string& path,
                       std::optional<std::uint64_t> offset = std::nullopt);

// The whole content of a regular file.
std::vector<std::uint8_t> read_file(const std::string& path);

// True only when nothing at all is at `path`, not even a dangling link. A path
// the system cannot look into (a link loop, a file used as a folder, a name too
// long) does not count as naming nothing: reading it reports why.
bool names_nothing(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);

// A template for a temporary file or folder beside `path`: its name, then
// `suffix` and "XXXXXX". The name is shortened so that the template fits a
// file name wherever `path` itself does.
std::string temp_template_beside(const std::string& path, const std::string& suffix);

// Creates a new folder that only the owner may enter, named after
// `name_template` with its trailing "XXXXXX" replaced so that the name is
// fresh, and returns its path. Failures name the template.
std::string create_private_folder(const std::string& name_template);

// Refuses an output path that holds what a new file must not replace: a folder
// (also through a link), or a device, FIFO or socket, which a rename would
// swap for a regular file (run as root, even /dev/null itself).
void check_replaceable(const std::string& path);

// Replaces `path` with `data` so that readers only ever see the old or the new
// complete file: the bytes go to a temporary file beside it, created with
// `access` from the start, which is flushed and then renamed over `path`. On
// any failure the temporary file is removed and `path` is left as it was.
void write_file_atomic(const std::string& path, std::span<const std::uint8_t> data,
                       FileAccess access = FileAccess::everyone_reads);
void write_file_atomic(const std::string& path, std::string_view text,
                       FileAccess access = FileAccess::everyone_reads);

// Moves the finished file `written` over `path` in one step: its data is
// flushed first and the folder entry afterwards, so after a crash `path` holds
// the old or the new complete file. Both must lie on one file system.
void replace_file(const std::string& written, const std::string& path);

}  // namespace vorlax
