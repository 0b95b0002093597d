#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

#include "keys/pkcs11_uri.h"
#include "os/trusted_file.h"

namespace vorlax {

// The name of a PKCS#11 return value ("CKR_PIN_INCORRECT", or its number).
std::string pkcs11_rv_text(CK_RV rv);

// The PKCS#11 modules a URI allows, loaded and initialized; finalized and
// unloaded on release. A module is code that runs in this process and may
// read the PIN: the one at `module-path` loads only once it is found
// trustworthy (os/trusted_file.h), and the file that was checked is the file
// that loads. Without `module-path`, the POSIX build takes the modules
// registered in p11-kit's configuration (those named `module-name` when it is
// given), which are the system's; Windows has no such registry, so a URI
// must give the module's absolute path there.
// The platform code lives in pkcs11_module_posix.cpp and pkcs11_module_win32.cpp.
// The module file at `path` held open and found trustworthy, folders and
// all, or an error that names the module: what each platform then loads.
OpenedFile open_module_to_load(const std::string& path);

class Pkcs11Modules {
public:
    explicit Pkcs11Modules(const Pkcs11Uri& uri);
    ~Pkcs11Modules();
    Pkcs11Modules(const Pkcs11Modules&) = delete;
    Pkcs11Modules& operator=(const Pkcs11Modules&) = delete;

    const std::vector<CK_FUNCTION_LIST*>& chosen() const { return chosen_; }

private:
    struct Loaded;
    std::unique_ptr<Loaded> loaded_;
    std::vector<CK_FUNCTION_LIST*> chosen_;
};

}  // namespace vorlax
