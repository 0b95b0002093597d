/*
 * Loads the PKCS#11 modules of a URI through p11-kit. A URI with a module path takes one file: it
 * is opened, checked, loaded through its descriptor and then initialized. Otherwise the registered
 * modules are loaded and initialized together, then filtered by name. Loaded owns whichever result
 * came out, and chosen_ holds bare pointers that are valid only as long as loaded_.
 */
#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <string>

#include "base/error.h"
#include "keys/pkcs11_module.h"
#include "os/trusted_file.h"

namespace vorlax {

namespace {

// Fits only an initialized module; finalizing comes first because the pointer may not be used
// after the release.
struct ModuleFree {
    void operator()(CK_FUNCTION_LIST* module) const {
        p11_kit_module_finalize(module);
        p11_kit_module_release(module);
    }
};
struct ModuleListFree {
    void operator()(CK_FUNCTION_LIST** modules) const { p11_kit_modules_finalize_and_release(modules); }
};

// `text` with every `from` in it replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again without end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The module file at `path`, loaded only once it is found trustworthy: opened
// once, checked, and loaded through the descriptor, so that no file put in
// its place meanwhile is what runs.
CK_FUNCTION_LIST* load_checked_module(const std::string& path) {
    const OpenedFile file = open_module_to_load(path);
    // `loaded` leads to the open descriptor, so `file` must stay alive until the load returns.
    const std::string loaded = open_file_path(file);
    CK_FUNCTION_LIST* module = p11_kit_module_load(loaded.c_str(), 0);
    if (!module)
        throw Error("Cannot load PKCS#11 module " + path + ": " + replaced(p11_kit_message(), loaded, path));
    return module;
}

}  // namespace

struct Pkcs11Modules::Loaded {
    std::unique_ptr<CK_FUNCTION_LIST, ModuleFree> single;
    std::unique_ptr<CK_FUNCTION_LIST*, ModuleListFree> registered;
};

Pkcs11Modules::Pkcs11Modules(const Pkcs11Uri& uri) : loaded_(std::make_unique<Loaded>()) {
    if (const auto path = uri.module_path()) {
        CK_FUNCTION_LIST* module = load_checked_module(*path);
        const CK_RV rv = p11_kit_module_initialize(module);
        if (rv != CKR_OK) {
            // Only released: initialization failed, so the module must not reach `single`, whose
            // deleter would finalize it.
            p11_kit_module_release(module);
            throw Error("Cannot initialize PKCS#11 module " + *path + " (" + pkcs11_rv_text(rv) + ")");
        }
        loaded_->single.reset(module);
        chosen_.push_back(module);
        return;
    }
    loaded_->registered.reset(p11_kit_modules_load_and_initialize(0));
    if (!loaded_->registered)
        throw Error(std::string("Cannot load the PKCS#11 modules: ") + p11_kit_message());
    const auto name = uri.module_name();
    for (CK_FUNCTION_LIST** m = loaded_->registered.get(); *m; ++m) {
        char* module_name = p11_kit_module_get_name(*m);
        const bool named = !name || (module_name && *name == module_name);
        std::free(module_name);  // NOLINT(cppcoreguidelines-no-malloc): p11-kit's allocation
        if (named) chosen_.push_back(*m);
    }
    if (name && chosen_.empty()) throw Error("No PKCS#11 module named " + *name + " is registered");
}

Pkcs11Modules::~Pkcs11Modules() = default;

}  // namespace vorlax
