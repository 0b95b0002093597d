/*
 * Builds on the platform's file calls: moves bytes within a file, reads a file whole, names
 * temporary files and refuses outputs that clash with an input or with each other. The clash
 * checks compare file identities, so two names of one file are caught. The list of scratch folders
 * is shared by the whole process and is touched only under its mutex.
 */
#include "os/file_io.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/error.h"

namespace vorlax {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // release leaves `other` empty before this object takes the descriptor, so the two never both
    // own it.
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void move_file_bytes(int fd, int readable, std::uint64_t from, std::uint64_t to, std::uint64_t size,
                     const std::string& path) {
    constexpr std::uint64_t PIECE = std::uint64_t{256} * 1024;
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(PIECE, size)));
    for (std::uint64_t done = 0; done < size;) {
        // Moving 600 KiB towards the end takes the pieces at 344, 88 and 0 KiB, the last one 88
        // KiB long. Each piece is read whole before it is written, so a piece may overlap its own
        // destination.
        const auto count = static_cast<std::size_t>(std::min(PIECE, size - done));
        // Towards the start the first piece goes first, towards the end the last.
        const std::uint64_t at = to < from ? done : size - done - count;
        const std::span<std::uint8_t> bytes(piece.data(), count);
        if (read_up_to(readable, bytes, path, from + at) != count)
            throw Error(path + ": the file ended early");
        write_fully_at(fd, bytes, to + at, path);
        done += count;
    }
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    OpenedFile file = open_regular_file(path);
    // One byte beyond the reported size, so that a file which keeps its size
    // is read whole and seen to end by the same call.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(file.size) + 1);
    std::size_t have = 0;
    for (;;) {
        have += read_up_to(file.fd.get(), std::span(data).subspan(have), path);
        // Fewer bytes than asked for means the end was reached: a 10-byte file leaves one of its
        // 11 bytes unfilled. A full buffer may hide more, so it doubles to 22 and the reading goes
        // on from the current position.
        if (have < data.size()) break;
        data.resize(data.size() * 2);  // the file grew while it was being read
    }
    data.resize(have);
    return data;
}

std::string temp_template_beside(const std::string& path, const std::string& suffix) {
    constexpr std::size_t NAME_LIMIT = 255;  // NAME_MAX of the common file systems
    const std::size_t slash = path.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    // With a 4-byte suffix 245 bytes of the name are kept: 245 + 4 + 6 = 255. The min keeps the
    // unsigned subtraction from wrapping when the suffix is very long.
    const std::size_t room = NAME_LIMIT - std::min(NAME_LIMIT, suffix.size() + 6);
    return path.substr(0, base + std::min(path.size() - base, room)) + suffix + "XXXXXX";
}

void write_file_atomic(const std::string& path, std::span<const std::uint8_t> data, FileAccess access) {
    WriteOptions options;
    options.access = access;
    write_file_atomic(path, data, options);
}

void write_file_atomic(const std::string& path, std::string_view text, FileAccess access) {
    write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      access);
}

namespace {

std::mutex scratch_lock;
std::vector<FileId> scratch_folders;  // under scratch_lock

}  // namespace

void add_scratch_folder(const FileId& folder) {
    const std::lock_guard guard(scratch_lock);
    scratch_folders.push_back(folder);
}

void remove_scratch_folder(const FileId& folder) {
    const std::lock_guard guard(scratch_lock);
    // Takes out one entry, so a folder added twice must be removed twice. An unknown folder is
    // ignored.
    const auto found = std::find(scratch_folders.begin(), scratch_folders.end(), folder);
    if (found != scratch_folders.end()) scratch_folders.erase(found);
}

bool in_scratch_folder(const std::string& path) {
    {
        const std::lock_guard guard(scratch_lock);
        if (scratch_folders.empty()) return false;  // no look at the disk for most outputs
    }
    // The lock is not held while the disk is looked at, so the list may change meanwhile and is
    // searched afresh below. A bare file name has an empty parent, which stands for the current
    // folder.
    const std::u8string folder = std::filesystem::u8path(path).parent_path().u8string();
    const std::optional<FileId> id = file_id(
        folder.empty() ? "." : std::string(reinterpret_cast<const char*>(folder.data()), folder.size()));
    const std::lock_guard guard(scratch_lock);
    return id && std::find(scratch_folders.begin(), scratch_folders.end(), *id) != scratch_folders.end();
}

namespace {

[[noreturn]] void refuse_same_file(const std::string& output, const char* role, const std::string& other) {
    std::string message = output;
    message += ": the same file as the ";
    message += role;
    message += ' ';
    message += other;
    throw Error(message + "; give another output");
}

// The path an output is written at, made absolute and without "." or "..":
// with no link left in it, two such paths name one file when they are equal.
std::filesystem::path written_at(const std::string& output) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::u8path(resolve_links(output));
    const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
    // If no absolute path can be had, the resolved path is normalised as it is.
    return (ec ? target : absolute).lexically_normal();
}

}  // namespace

void check_not_an_input(const std::string& output, const std::vector<std::string>& inputs) {
    const std::optional<FileId> written = file_id(output);
    // An output that does not exist yet cannot be one of the inputs.
    if (!written) return;
    for (const std::string& input : inputs) {
        // An input that names nothing has no identity and so never equals `written`.
        if (input.empty() || file_id(input) != written) continue;
        refuse_same_file(output, "input", input);
    }
}

void check_distinct_outputs(const std::vector<std::string>& outputs) {
    std::vector<std::filesystem::path> places;
    for (const std::string& output : outputs) {
        const std::optional<FileId> id = file_id(output);
        places.push_back(written_at(output));
        // Compares the newest output with each earlier one. Equal paths catch outputs that do not
        // exist yet; equal identities catch existing files reached by different names, such as
        // hard links.
        for (std::size_t i = 0; i + 1 < places.size(); ++i) {
            if (places[i] == places.back() || (id && file_id(outputs[i]) == id))
                refuse_same_file(output, "output", outputs[i]);
        }
    }
}

}  // namespace vorlax
