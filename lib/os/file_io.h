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

// Writes all of `data` to the open file `fd`, retrying short and interrupted
// writes. Failures name `path`.
void write_fully(int fd, std::span<const std::uint8_t> data, const std::string& path);

// Creates the file `path`, which must not exist yet, owner-only, open for
// writing (and for reading too when `readable`): for a file written in pieces
// inside a private work folder.
UniqueFd create_new_file(const std::string& path, bool readable = false);

// Writes all of `data` at `offset` of the open file `fd`, without moving its
// position; safe beside reads of the file on other threads. Failures name `path`.
void write_fully_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset,
                    const std::string& path);

// Moves the `size` bytes at `from` of the file open for writing as `fd` (and
// for reading as `readable`) to `to`, in an order that never writes over a
// byte before it is moved: the two ranges may overlap.
void move_file_bytes(int fd, int readable, std::uint64_t from, std::uint64_t to, std::uint64_t size,
                     const std::string& path);

// Cuts (or extends) the open file `fd` to `size` bytes.
void set_file_size(int fd, std::uint64_t size, const std::string& path);

// What tells that an open file was written to: its size and the time of its
// last change, as fine as the system keeps it.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp file_stamp(int fd, const std::string& path);

// Flushes what was written to the open file `fd` to the disk.
void flush_to_disk(int fd, const std::string& path);

// Starts writing the bytes [offset, offset + size) of the open file `fd` out
// to the disk and returns without waiting for them; a hint that never fails
// (nothing where the system has no such call: the flush then does it all).
void start_writeback(int fd, std::uint64_t offset, std::uint64_t size);

// Hands a file written in order to the disk while it is written, every few
// MiB, so that the one flush that makes it durable finds little left to write
// and the writing overlaps the work that produces the bytes.
class WritebackPacer {
public:
    static constexpr std::uint64_t STEP = std::uint64_t{8} << 20;

    // Tells that the file now holds what was written up to `end`.
    void written_to(int fd, std::uint64_t end) {
        if (end < started_ + STEP) return;
        start_writeback(fd, started_, end - started_);
        started_ = end;
    }

private:
    std::uint64_t started_ = 0;
};

// The permission bits (owner, group, others) of the open file `fd`, 0644
// where the system keeps none.
unsigned permissions_of(int fd, const std::string& path);
// The permission bits a new readable file gets here: 0644 less the umask.
unsigned new_file_permissions();
// Gives the open file `fd` the permission bits of `mode`, never a set-id or
// sticky bit. Does nothing where the system keeps none.
void set_permissions(int fd, unsigned mode, const std::string& path);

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
// fresh, and returns its path. Usable by its owner whatever the umask.
// Failures name the template.
std::string create_private_folder(const std::string& name_template);

// A private folder made like create_private_folder's, held (locked) by the
// descriptor for as long as it is open, so that remove_leftovers_beside tells
// it from what a killed run left.
struct HeldFolder {
    std::string path;
    UniqueFd hold;
};
HeldFolder create_held_folder(const std::string& name_template);

// The same file whichever path or link leads to it.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// The file `path` names, through links; nothing when there is none.
std::optional<FileId> file_id(const std::string& path);

// Scratch folders: folders this run deletes with their contents (its work
// folders). A file written directly inside one needs no flush, as nothing of
// it is meant to survive a crash; only what replaces an output does.
void add_scratch_folder(const FileId& folder);
void remove_scratch_folder(const FileId& folder);
// True when the folder `path` lies in is a scratch folder of this run.
bool in_scratch_folder(const std::string& path);

// Refuses an output that is the same file as one of the command's inputs
// (also through links), before anything is written.
void check_not_an_input(const std::string& output, const std::vector<std::string>& inputs);

// Refuses a command's outputs when two of them are the same file: the same
// existing file, or the same path once links, "." and ".." are resolved.
// Also refuses a link resolve_links refuses; all before anything is written.
void check_distinct_outputs(const std::vector<std::string>& outputs);

// Refuses an output path that holds what a new file must not replace: a folder
// (also through a link), or a device, FIFO or socket, which a rename would
// swap for a regular file (run as root, even /dev/null itself).
void check_replaceable(const std::string& path);

// Where an output at `path` is really written: `path` itself, or the final
// target of a symbolic link the user can trust by the kernel's rule for
// protected links (outside every world-writable sticky folder, or owned by the
// user or by that folder's owner), so that the link stays a link. Refuses what
// check_replaceable refuses, and a link that fails the trust rule.
std::string output_target(const std::string& path);

// The path output_target gives, without its look at what is there: the links
// of `path`, in its folder part too, followed by the same rule and refused
// alike, so that only real folders, "." and ".." are left before the final
// name.
std::string resolve_links(const std::string& path);

// Removes what killed runs left beside the output `path`: temporary files and
// work folders named by the tool's own templates for that name, owned by the
// user, that no live run holds. Links are never followed.
void remove_leftovers_beside(const std::string& path);

// What a new output may replace at its path.
enum class Replacing {
    anything,     // whatever is there
    nothing,      // only an empty place: a file found there fails the write
    agreed_file,  // only the file the user agreed to replace (WriteOptions::agreed), or nothing
};

struct WriteOptions {
    FileAccess access = FileAccess::everyone_reads;
    Replacing replacing = Replacing::anything;
    std::optional<FileId> agreed;
    // When set, receives the bytes as read back through the descriptor that
    // wrote them, for a dump that does not depend on the file's mode.
    std::vector<std::uint8_t>* read_back = nullptr;
};

// Replaces `path` (or the target of its trusted link, see output_target) with
// `data` so that readers only ever see the old or the new complete file: the
// bytes go to a temporary file beside it, created with `access` from the
// start and held while it exists, which is flushed and then renamed over the
// target, and the folder is flushed after it; inside a scratch folder (see
// below) neither is flushed. Leftovers of killed runs beside the target are
// removed first. On any failure the temporary file is removed and the target
// is left as it was.
void write_file_atomic(const std::string& path, std::span<const std::uint8_t> data,
                       const WriteOptions& options);
void write_file_atomic(const std::string& path, std::span<const std::uint8_t> data,
                       FileAccess access = FileAccess::everyone_reads);
void write_file_atomic(const std::string& path, std::string_view text,
                       FileAccess access = FileAccess::everyone_reads);

// A file written piece by piece under a temporary name beside `path` (the
// name write_file_atomic's temporary files have, held the same way), created
// for this run alone with the mode a new file gets (rw-rw-rw- less the umask).
// It takes the place of `path` only when committed; dropped before, it is
// removed. Failures read "<what>: <the system's reason>".
class PendingFile {
public:
    PendingFile(const std::string& path, const std::string& what);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Writes all of `data` at `offset`; a stop is seen between pieces.
    void write_at(std::uint64_t offset, std::span<const std::uint8_t> data, const std::string& what);
    // Renames the file over `path`, unflushed: replace_file, or the work
    // folder the file lies in, decides what must survive a crash.
    void commit(const std::string& what);
    // Renames the file over `path` so that it survives a crash, as
    // replace_file does: its data flushed first, its folder entry after.
    void commit_durably(const std::string& what);

private:
    std::string path_;
    std::string temp_;
    UniqueFd fd_;
    WritebackPacer writeback_;
};

// Moves the finished file `written` over `path` (a path output_target gave)
// in one step: its data is flushed first and the folder entry afterwards, so
// after a crash `path` holds the old or the new complete file. Both must lie
// on one file system.
void replace_file(const std::string& written, const std::string& path);

}  // namespace vorlax
