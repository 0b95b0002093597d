#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "os/system_text_win32.h"
#include "os/trusted_file.h"

namespace vorlax {

namespace {

// The rights that change a file, and those that, on a folder, put another
// file in the place of one in it (adding subfolders alone is left out: every
// drive's root lets users do that).
constexpr DWORD FILE_CHANGING =
    FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr DWORD FOLDER_CHANGING =
    FILE_ADD_FILE | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// The rights that read a file's content.
constexpr DWORD FILE_READING = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
// NT SERVICE\TrustedInstaller, the owner of the system's own files.
constexpr const wchar_t* TRUSTED_INSTALLER =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct LocalFreeDeleter {
    void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPointer = std::unique_ptr<void, LocalFreeDeleter>;

HANDLE handle_of(const OpenedFile& file) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(file.fd.get()));  // NOLINT(performance-no-int-to-ptr)
}

// The user running the tool, the system and the administrators, and the installer.
class TrustedOwners {
public:
    TrustedOwners() {
        HANDLE token = nullptr;
        if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            DWORD size = 0;
            ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
            user_.resize(size);
            if (size == 0 || !::GetTokenInformation(token, TokenUser, user_.data(), size, &size))
                user_.clear();
            ::CloseHandle(token);
        }
        PSID installer = nullptr;
        if (::ConvertStringSidToSidW(TRUSTED_INSTALLER, &installer)) installer_.reset(installer);
    }

    bool trust(PSID sid) const {
        if (!user_.empty() && ::EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid))
            return true;
        if (installer_ && ::EqualSid(sid, installer_.get())) return true;
        return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    }

private:
    std::vector<unsigned char> user_;
    LocalPointer installer_;
};

// Whether the access list `dacl` (not null) allows any of `rights` to someone not trusted.
bool granted_to_others(PACL dacl, DWORD rights, const TrustedOwners& trusted) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Access lists meant for what is created inside do not apply to the object itself.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & rights) != 0 && !trusted.trust(&allowed->SidStart)) return true;
    }
    return false;
}

// Why the object of this owner and access list may not be trusted; empty when it may.
std::string fault_of(PSID owner, PACL dacl, DWORD changing, const std::string& name,
                     const TrustedOwners& trusted) {
    if (!dacl) return name + " is writable by everyone";  // no access list grants all
    if (granted_to_others(dacl, changing, trusted)) return name + " is writable by others";
    if (!owner || !trusted.trust(owner)) return name + " is owned by neither the system nor you";
    return {};
}

constexpr SECURITY_INFORMATION WANTED = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

struct FileSecurity {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalPointer held;
};

// The owner and access list of the file `file` holds open; nothing when they cannot be read.
std::optional<FileSecurity> security_of(const OpenedFile& file) {
    FileSecurity security;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle_of(file), SE_FILE_OBJECT, WANTED, &security.owner, nullptr, &security.dacl,
                          nullptr, &descriptor) != ERROR_SUCCESS)
        return std::nullopt;
    security.held.reset(descriptor);
    return security;
}

}  // namespace

OpenedFile open_file_to_trust(const std::string& path) {
    if (path.empty()) throw Error("No file name given");
    // Shared for reading only: no one writes, renames or deletes it while it is open.
    HANDLE file = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw Error(path + ": " + system_text(::GetLastError(), ErrorWording::cxx_library));
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::CloseHandle(file);
        throw Error(path + ": not a regular file");
    }
    UniqueFd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY));
    if (!fd) {
        ::CloseHandle(file);
        throw_system_error(path, errno);
    }
    return {std::move(fd), (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow};
}

std::optional<std::string> why_untrusted(const OpenedFile& file, FolderCheck folders) {
    const TrustedOwners trusted;
    const std::optional<FileSecurity> security = security_of(file);
    if (!security) return std::string("cannot read its access rights");
    if (std::string fault = fault_of(security->owner, security->dacl, FILE_CHANGING, "it", trusted);
        !fault.empty())
        return fault;
    if (folders == FolderCheck::file_only) return std::nullopt;
    const std::wstring path = wide(open_file_path(file));
    // The final path is "\\?\C:\folder\file": folders up to the drive's root.
    constexpr std::size_t ROOT = 7;  // "\\?\C:\"
    for (std::size_t slash = path.rfind(L'\\'); slash != std::wstring::npos && slash + 1 >= ROOT;
         slash = slash + 1 == ROOT ? std::wstring::npos : path.rfind(L'\\', slash - 1)) {
        std::wstring folder = path.substr(0, slash + 1 == ROOT ? ROOT : slash);
        PSID folder_owner = nullptr;
        PACL folder_dacl = nullptr;
        PSECURITY_DESCRIPTOR folder_descriptor = nullptr;
        const std::string name = "its folder " + narrow(folder);
        if (::GetNamedSecurityInfoW(folder.data(), SE_FILE_OBJECT, WANTED, &folder_owner, nullptr,
                                    &folder_dacl, nullptr, &folder_descriptor) != ERROR_SUCCESS)
            return "cannot read the access rights of " + name;
        const LocalPointer folder_held(folder_descriptor);
        if (std::string fault = fault_of(folder_owner, folder_dacl, FOLDER_CHANGING, name, trusted);
            !fault.empty())
            return fault;
    }
    return std::nullopt;
}

std::optional<std::string> why_untrusted_secret(const OpenedFile& file) {
    if (auto why = why_untrusted(file, FolderCheck::file_only)) return why;
    const std::optional<FileSecurity> security = security_of(file);
    if (!security) return std::string("cannot read its access rights");
    // A null access list was refused above as writable by everyone.
    if (granted_to_others(security->dacl, FILE_READING, TrustedOwners()))
        return std::string("it is readable by others");
    return std::nullopt;
}

std::string open_file_path(const OpenedFile& file) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetFinalPathNameByHandleW(handle_of(file), path.data(), static_cast<DWORD>(path.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            throw Error("Cannot tell the path of an open file: " +
                        system_text(::GetLastError(), ErrorWording::cxx_library));
        if (n < path.size()) {
            path.resize(n);
            return narrow(path);
        }
        path.resize(n);
    }
}

}  // namespace vorlax
