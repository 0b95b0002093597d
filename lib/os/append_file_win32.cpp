/*
 * Opens a file for appending on Windows and writes to it. open_append_file gets a system handle,
 * checks through it that a plain disk file was opened, and wraps it in a C runtime descriptor;
 * append_to_file takes the handle back out and writes with WriteFile.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <algorithm>
#include <string>

#include "base/error.h"
#include "os/append_file.h"

namespace vorlax {

namespace {

std::wstring wide_path(const std::string& path) {
    // With no buffer this call only counts the UTF-16 units needed. The length is passed in, so no
    // terminating null is counted.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), n);
    return out;
}

}  // namespace

UniqueFd open_append_file(const std::string& path) {
    // FILE_APPEND_DATA alone: every write goes to the end. A reparse point
    // (a link) is opened as itself and refused, as is a folder or a device.
    const HANDLE h = ::CreateFileW(wide_path(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Taken at once, because the attribute lookup below can overwrite it.
        const DWORD err = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(wide_path(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            throw Error(path + ": refused: a folder, not a file to append to");
        throw Error(path + ": cannot open the file to append to (error " + std::to_string(err) + ")");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Asked of the open handle rather than the path, so the answer is about the very file that
    // will be written.
    const bool plain =
        ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (!plain) {
        ::CloseHandle(h);
        throw Error(path + ": refused: a link, folder or device, not a file to append to");
    }
    // On success the descriptor owns the handle and closes it; only on failure is it closed here.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        throw Error(path + ": cannot open the file to append to");
    }
    return UniqueFd(fd);
}

void append_to_file(int fd, std::span<const std::uint8_t> data, const std::string& path) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    while (!data.empty()) {
        DWORD written = 0;
        // At most 1 MiB a call, so the size fits a DWORD: 2.5 MiB takes three full writes.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
        if (!::WriteFile(h, data.data(), want, &written, nullptr) || written == 0)
            throw Error(path + ": cannot append to the file (error " + std::to_string(::GetLastError()) +
                        ")");
        data = data.subspan(written);
    }
}

}  // namespace vorlax
