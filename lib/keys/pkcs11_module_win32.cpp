#include <windows.h>

#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "keys/pkcs11_module.h"
#include "os/system_text_win32.h"
#include "os/trusted_file.h"

namespace vorlax {

namespace {

// "C:\..." or "\\server\share\...": a path no search or current folder completes.
bool is_absolute(const std::string& path) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        separator(path[2]))
        return true;
    return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

// The module DLL at `path`, loaded only once it is found trustworthy: held
// open so that no one may change, rename or delete it, checked, and loaded by
// its final path while it is held. Its own dependencies are looked for beside
// it and in System32 alone, never in the current folder or along Path.
HMODULE load_checked_module(const std::string& path) {
    if (!is_absolute(path))
        throw Error("Cannot load PKCS#11 module " + path + ": give its absolute path (C:\\...)");
    const OpenedFile file = open_module_to_load(path);
    const HMODULE module = ::LoadLibraryExW(wide(open_file_path(file)).c_str(), nullptr,
                                            LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module)
        throw Error("Cannot load PKCS#11 module " + path + ": " +
                    system_text(::GetLastError(), ErrorWording::cxx_library));
    return module;
}

// A module is initialized once per process, however many users load it at
// once (Windows gives them the one loaded DLL), and finalized by the last: as
// p11-kit counts the users of a module on POSIX.
std::mutex users_lock;
std::map<HMODULE, unsigned> users;

}  // namespace

struct Pkcs11Modules::Loaded {
    HMODULE library = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    bool counted = false;

    Loaded() = default;
    ~Loaded() {
        if (counted) {
            const std::lock_guard<std::mutex> hold(users_lock);
            if (--users[library] == 0) {
                users.erase(library);
                functions->C_Finalize(nullptr);
            }
        }
        if (library) ::FreeLibrary(library);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
};

Pkcs11Modules::Pkcs11Modules(const Pkcs11Uri& uri) : loaded_(std::make_unique<Loaded>()) {
    const auto path = uri.module_path();
    if (!path)
        throw Error(
            "The PKCS#11 URI must give its module's path on Windows: ?module-path=C:\\...\\module.dll");
    loaded_->library = load_checked_module(*path);
    // The one entry point every module exports; the others come through it.
    // GetProcAddress gives every entry point one type.
    void* const entry = reinterpret_cast<void*>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        ::GetProcAddress(loaded_->library, "C_GetFunctionList"));
    const auto get_function_list =
        reinterpret_cast<CK_C_GetFunctionList>(entry);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    if (!get_function_list)
        throw Error("Cannot load PKCS#11 module " + *path + ": it has no C_GetFunctionList");
    CK_RV rv = get_function_list(&loaded_->functions);
    if (rv != CKR_OK || !loaded_->functions)
        throw Error("Cannot load PKCS#11 module " + *path + " (" + pkcs11_rv_text(rv) + ")");
    const std::lock_guard<std::mutex> hold(users_lock);
    if (users[loaded_->library] == 0) {
        // As p11-kit initializes a module: its threads may use the system's locks.
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        rv = loaded_->functions->C_Initialize(&args);
        if (rv != CKR_OK) {
            users.erase(loaded_->library);
            throw Error("Cannot initialize PKCS#11 module " + *path + " (" + pkcs11_rv_text(rv) + ")");
        }
    }
    ++users[loaded_->library];
    loaded_->counted = true;
    chosen_.push_back(loaded_->functions);
}

Pkcs11Modules::~Pkcs11Modules() = default;

}  // namespace vorlax
