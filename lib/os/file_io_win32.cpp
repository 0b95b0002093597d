#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <share.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "os/file_io.h"
#include "os/interruption.h"
#include "os/system_text_win32.h"

namespace vorlax {

namespace {

// ReadFile and WriteFile take a 32-bit count.
constexpr std::size_t MOST_PER_CALL = std::size_t{1} << 30;
// Fresh names clash only with leftovers or a concurrent run; this many clashes in a row means something else.
constexpr int NAME_TRIES = 100;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

[[noreturn]] void fail(const std::string& what, DWORD err) {
    throw Error(what + ": " + system_text(err, ErrorWording::cxx_library));
}

// Owns one Win32 handle until it is closed or handed on.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    bool close() { return ::CloseHandle(release()) != 0; }
    void reset() {
        if (*this) ::CloseHandle(release());
    }

private:
    HANDLE handle_;
};

// The running user's SID in its text form ("S-1-5-21-...").
std::wstring own_sid(const std::string& what) {
    HANDLE opened = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened)) fail(what, ::GetLastError());
    const Handle token(opened);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        fail(what, ::GetLastError());
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &text))
        fail(what, ::GetLastError());
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

// Security attributes that give the running user alone full access, passed on
// to whatever is created inside a folder made with them. The user is named by
// SID rather than as "OWNER RIGHTS": Wine does not honour that one (a folder
// made with it cannot even be removed there), and an elevated administrator's
// objects belong to the Administrators group.
class OwnerOnly {
public:
    explicit OwnerOnly(const std::string& what) {
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + own_sid(what) + L")";
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                    &descriptor_, nullptr))
            fail(what, ::GetLastError());
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~OwnerOnly() { ::LocalFree(descriptor_); }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    SECURITY_ATTRIBUTES* get() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// The template with its trailing X's replaced by random letters and digits
// (one case only: Windows names ignore case).
std::string fresh_name(const std::string& name_template) {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
    std::string name = name_template;
    for (auto it = name.rbegin(); it != name.rend() && *it == 'X'; ++it)
        *it = ALPHABET[pick(random)];
    return name;
}

// Creates an entry under a fresh name: `create` makes it only if the name is
// free and says whether it did; a name already taken means another try.
template <typename Create>
std::string create_with_fresh_name(const std::string& name_template, const std::string& what, Create create) {
    for (int attempt = 1;; ++attempt) {
        std::string name = fresh_name(name_template);
        if (create(wide(name))) return name;
        const DWORD err = ::GetLastError();
        if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt == NAME_TRIES)
            fail(what, err);
    }
}

enum class Kind { nothing, regular, directory, other, unknown };

// What is at `path`: through a link when `follow`, otherwise the link itself.
// The entry is opened without any access right, only to ask what it is.
Kind kind_of(const std::string& path, bool follow) {
    if (path.empty()) return Kind::nothing;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const Handle entry(
        ::CreateFileW(wide(path).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!entry) {
        const DWORD err = ::GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? Kind::nothing : Kind::unknown;
    }
    if (::GetFileType(entry.get()) != FILE_TYPE_DISK) return Kind::other;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(entry.get(), &info)) return Kind::unknown;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory : Kind::regular;
}

void write_all(HANDLE file, std::span<const std::uint8_t> data, const std::string& path) {
    while (!data.empty()) {
        throw_if_interrupted();
        DWORD wrote = 0;
        const auto want = static_cast<DWORD>(std::min(data.size(), MOST_PER_CALL));
        if (!::WriteFile(file, data.data(), want, &wrote, nullptr)) fail(path, ::GetLastError());
        data = data.subspan(wrote);
    }
}

// A new temporary file beside `path`, opened without sharing (so that a
// cleaning run tells it from a leftover) as a C runtime descriptor; its name
// goes to `temp`. Failures name `what`.
UniqueFd create_unshared_temp(const std::string& path, const std::string& what, std::string& temp) {
    HANDLE created = INVALID_HANDLE_VALUE;
    temp = create_with_fresh_name(temp_template_beside(path, ".tmp"), what, [&](const std::wstring& name) {
        created = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        return created != INVALID_HANDLE_VALUE;
    });
    Handle file(created);
    UniqueFd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDWR | _O_BINARY));
    if (!fd) {
        const int err = errno;
        file.reset();
        ::DeleteFileW(wide(temp).c_str());
        throw_system_error(what, err);
    }
    file.release();  // the descriptor closes it now
    return fd;
}

// Replaces `path` by `from` and returns once the change is on the disk.
// Windows refuses to replace a file that is still open, as the package that
// pack sign signs in place is: such a file is first renamed aside under a
// ".tmp" name, which its sharing allows, and deleted once the new one is in
// place (it goes when its last handle is closed; a killed run's is removed by
// the next run). A read-only file stays refused.
bool move_over(const std::string& from, const std::string& path) {
    constexpr DWORD REPLACING = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (::MoveFileExW(wide(from).c_str(), wide(path).c_str(), REPLACING)) return true;
    const DWORD refused = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    if (refused != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return false;
    const std::string aside = fresh_name(temp_template_beside(path, ".tmp"));
    if (!::MoveFileExW(wide(path).c_str(), wide(aside).c_str(), MOVEFILE_WRITE_THROUGH)) {
        ::SetLastError(refused);
        return false;
    }
    if (!::MoveFileExW(wide(from).c_str(), wide(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        ::MoveFileExW(wide(aside).c_str(), wide(path).c_str(), MOVEFILE_WRITE_THROUGH);
        ::SetLastError(err);
        return false;
    }
    ::DeleteFileW(wide(aside).c_str());
    return true;
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = fd;
}

std::string_view text_line_end() {
    return "\r\n";
}

void write_fully(int fd, std::span<const std::uint8_t> data, const std::string& path) {
    write_all(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), data, path);
}

UniqueFd create_new_file(const std::string& path, bool readable) {
    int fd = -1;
    const errno_t err =
        ::_wsopen_s(&fd, wide(path).c_str(),
                    (readable ? _O_RDWR : _O_WRONLY) | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _SH_DENYRW, _S_IREAD | _S_IWRITE);
    if (err != 0) throw Error(path + ": " + std::strerror(err));
    return UniqueFd(fd);
}

void flush_to_disk(int fd, const std::string& path) {
    if (::_commit(fd) != 0) throw Error(path + ": " + std::strerror(errno));
}

// Windows writes a file's cache out on its own; the flush at the end
// (FlushFileBuffers through _commit) waits for the rest.
void start_writeback(int /*fd*/, std::uint64_t /*offset*/, std::uint64_t /*size*/) {}

unsigned permissions_of(int /*fd*/, const std::string& /*path*/) {
    return 0644;
}

unsigned new_file_permissions() {
    return 0644;
}

void set_permissions(int /*fd*/, unsigned /*mode*/, const std::string& /*path*/) {}

OpenedFile open_regular_file(const std::string& path) {
    if (path.empty()) throw Error("No file name given");
    // Backup semantics open folders too, so that they are refused by name below.
    Handle file(::CreateFileW(wide(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) fail(path, ::GetLastError());
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) throw Error(path + ": not a regular file");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) fail(path, ::GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw_system_error(path, EISDIR);
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    UniqueFd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDONLY | _O_BINARY));
    if (!fd) throw_system_error(path, errno);
    file.release();  // the descriptor closes it now
    return {std::move(fd), size};
}

std::size_t read_up_to(int fd, std::span<std::uint8_t> data, const std::string& path,
                       std::optional<std::uint64_t> offset) {
    // The C runtime hands the descriptor's handle out as an integer.
    auto* const file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));  // NOLINT(performance-no-int-to-ptr)
    if (file == INVALID_HANDLE_VALUE) throw_system_error(path, EBADF);
    std::size_t have = 0;
    while (have < data.size()) {
        throw_if_interrupted();
        OVERLAPPED at{};
        if (offset) {
            const std::uint64_t position = *offset + have;
            at.Offset = static_cast<DWORD>(position);
            at.OffsetHigh = static_cast<DWORD>(position >> 32);
        }
        DWORD got = 0;
        const auto want = static_cast<DWORD>(std::min(data.size() - have, MOST_PER_CALL));
        if (!::ReadFile(file, data.data() + have, want, &got, offset ? &at : nullptr)) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) break;
            fail(path, err);
        }
        if (got == 0) break;
        have += got;
    }
    return have;
}

bool names_nothing(const std::string& path) {
    if (path.empty()) return true;
    // The attributes are the entry's own, a link's included, as with lstat.
    if (::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

bool is_regular_file(const std::string& path) {
    return kind_of(path, true) == Kind::regular;
}

bool is_directory(const std::string& path) {
    return kind_of(path, true) == Kind::directory;
}

std::string create_private_folder(const std::string& name_template) {
    OwnerOnly owner_only(name_template);
    return create_with_fresh_name(name_template, name_template, [&](const std::wstring& name) {
        return ::CreateDirectoryW(name.c_str(), owner_only.get()) != 0;
    });
}

HeldFolder create_held_folder(const std::string& name_template) {
    std::string name = create_private_folder(name_template);
    // Held open without delete sharing, the folder cannot be removed by another run.
    Handle folder(::CreateFileW(wide(name).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) fail(name, ::GetLastError());
    UniqueFd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(folder.get()), _O_RDONLY));
    if (!fd) throw_system_error(name, errno);
    folder.release();
    return {std::move(name), std::move(fd)};
}

std::optional<FileId> file_id(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const Handle entry(::CreateFileW(wide(path).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!entry || !::GetFileInformationByHandle(entry.get(), &info)) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

void check_replaceable(const std::string& path) {
    if (is_directory(path)) throw_system_error(path, EISDIR);
    if (kind_of(path, false) == Kind::other || kind_of(path, true) == Kind::other)
        throw Error(path + ": not a regular file");
}

std::string output_target(const std::string& path) {
    check_replaceable(path);
    return resolve_links(path);
}

std::string resolve_links(const std::string& path) {
    // Links on Windows need rights an ordinary user rarely has; the path is the output.
    return path;
}

void remove_leftovers_beside(const std::string& path) {
    const std::string::size_type slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    for (const char* suffix : {".tmp", ".work-"}) {
        const std::string name_template = temp_template_beside(path, suffix);
        std::string pattern = name_template.substr(0, name_template.size() - 6) + "??????";
        WIN32_FIND_DATAW found{};
        HANDLE search = ::FindFirstFileExW(wide(pattern).c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE) continue;
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
            const std::string entry = folder + narrow(found.cFileName);
            // A live run's temporary file is open without sharing, its folder without delete sharing.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                ::DeleteFileW(wide(entry).c_str());
                continue;
            }
            // Asking for delete access fails while a live run holds the folder; the
            // sharing lets this run list and empty it.
            const Handle alone(::CreateFileW(wide(entry).c_str(), DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                             nullptr));
            if (!alone) continue;
            std::error_code ec;
            for (const auto& inside : std::filesystem::directory_iterator(std::filesystem::u8path(entry), ec))
                std::filesystem::remove_all(inside.path(), ec);
            FILE_DISPOSITION_INFO remove{TRUE};
            ::SetFileInformationByHandle(alone.get(), FileDispositionInfo, &remove, sizeof remove);
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
}

void write_file_atomic(const std::string& path, std::span<const std::uint8_t> data,
                       const WriteOptions& options) {
    if (path.empty()) throw Error("No output file name given");
    const std::string target = output_target(path);
    remove_leftovers_beside(target);
    const bool durable = !in_scratch_folder(target);

    std::optional<OwnerOnly> owner_only;
    if (options.access == FileAccess::owner_only) owner_only.emplace(path);
    HANDLE created = INVALID_HANDLE_VALUE;
    const std::string temp =
        create_with_fresh_name(temp_template_beside(target, ".tmp"), path, [&](const std::wstring& name) {
            created = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    owner_only ? owner_only->get() : nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
            return created != INVALID_HANDLE_VALUE;
        });
    Handle file(created);
    try {
        write_all(file.get(), data, path);
        if (durable && !::FlushFileBuffers(file.get())) fail(path, ::GetLastError());
        if (options.read_back) {
            options.read_back->assign(data.size(), 0);
            std::size_t have = 0;
            while (have < data.size()) {
                OVERLAPPED at{};
                at.Offset = static_cast<DWORD>(have);
                at.OffsetHigh = static_cast<DWORD>(std::uint64_t{have} >> 32);
                DWORD got = 0;
                const auto want = static_cast<DWORD>(std::min(data.size() - have, MOST_PER_CALL));
                if (!::ReadFile(file.get(), options.read_back->data() + have, want, &got, &at) || got == 0)
                    break;
                have += got;
            }
            options.read_back->resize(have);
        }
        if (!file.close()) fail(path, ::GetLastError());
        // The last moment at which a stop leaves the old file in place.
        throw_if_interrupted();
        bool replace = options.replacing == Replacing::anything;
        if (options.replacing == Replacing::agreed_file && !names_nothing(target)) {
            if (!options.agreed || file_id(target) != options.agreed)
                throw Error(path +
                            ": another file is there now than the one agreed to replace; it was not "
                            "replaced");
            replace = true;
        }
        const DWORD flags =
            (durable ? MOVEFILE_WRITE_THROUGH : 0) | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
        if (!::MoveFileExW(wide(temp).c_str(), wide(target).c_str(), flags)) {
            const DWORD err = ::GetLastError();
            if (!replace && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS))
                throw Error(path + ": a file is there now; it was not replaced");
            fail(path, err);
        }
    } catch (...) {
        file.reset();
        ::DeleteFileW(wide(temp).c_str());
        throw;
    }
}

PendingFile::PendingFile(const std::string& path, const std::string& what) : path_(path) {
    fd_ = create_unshared_temp(path, what, temp_);
}

PendingFile::~PendingFile() {
    if (temp_.empty()) return;
    fd_.reset();
    ::DeleteFileW(wide(temp_).c_str());
}

void write_fully_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset,
                    const std::string& path) {
    auto* const file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));  // NOLINT(performance-no-int-to-ptr)
    while (!data.empty()) {
        throw_if_interrupted();
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD wrote = 0;
        const auto want = static_cast<DWORD>(std::min(data.size(), MOST_PER_CALL));
        if (!::WriteFile(file, data.data(), want, &wrote, &at)) fail(path, ::GetLastError());
        data = data.subspan(wrote);
        offset += wrote;
    }
}

void set_file_size(int fd, std::uint64_t size, const std::string& path) {
    const errno_t err = ::_chsize_s(fd, static_cast<__int64>(size));
    if (err != 0) throw_system_error(path, err);
}

FileStamp file_stamp(int fd, const std::string& path) {
    auto* const file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));  // NOLINT(performance-no-int-to-ptr)
    FILE_BASIC_INFO basic{};
    LARGE_INTEGER size{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileSizeEx(file, &size))
        fail(path, ::GetLastError());
    return {static_cast<std::uint64_t>(size.QuadPart),
            static_cast<std::int64_t>(basic.LastWriteTime.QuadPart)};
}

void PendingFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data,
                           const std::string& what) {
    write_fully_at(fd_.get(), data, offset, what);
}

void PendingFile::commit(const std::string& what) {
    // An open file cannot be renamed over another here.
    fd_.reset();
    if (!::MoveFileExW(wide(temp_).c_str(), wide(path_).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(wide(temp_).c_str());
        temp_.clear();
        fail(what, err);
    }
    temp_.clear();
}

void PendingFile::commit_durably(const std::string& what) {
    auto* const file =
        reinterpret_cast<HANDLE>(::_get_osfhandle(fd_.get()));  // NOLINT(performance-no-int-to-ptr)
    if (!::FlushFileBuffers(file)) fail(what, ::GetLastError());
    // The last moment at which a stop leaves the older file in place.
    throw_if_interrupted();
    // An open file cannot be renamed over another here.
    fd_.reset();
    if (!move_over(temp_, path_)) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(wide(temp_).c_str());
        temp_.clear();
        fail(what, err);
    }
    temp_.clear();
}

void replace_file(const std::string& written, const std::string& path) {
    {
        const Handle file(::CreateFileW(wide(written).c_str(), GENERIC_WRITE, SHARE_ALL, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file || !::FlushFileBuffers(file.get())) fail(path, ::GetLastError());
    }
    // The last moment at which a stop leaves the older file in place.
    throw_if_interrupted();
    if (!move_over(written, path)) fail(path, ::GetLastError());
}

}  // namespace vorlax
