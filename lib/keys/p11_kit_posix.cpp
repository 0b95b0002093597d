// p11-kit, loaded by the first call of one of its functions rather than by
// every run: most runs use no token, and loading it (with libffi) at start-up
// cost more than the rest of the program's own start. The functions of
// <p11-kit/*.h> the tool calls are defined here, each one forwarding to the
// library's own, so the token code calls p11-kit as documented. A new call
// fails to link until its line is added below; each line is checked against
// p11-kit's declaration by the compiler.
#include <dlfcn.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include <string>

#include "base/error.h"

namespace {

// By its absolute path, as a module is loaded: no search path chooses the
// code that runs in this process.
void* p11_kit_library() {
    static void* const library = [] {
        void* handle = dlopen(VORLAX_P11_KIT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw vorlax::Error(std::string("Keys on PKCS#11 tokens need p11-kit, which does not load (") +
                                dlerror() + ")");  // NOLINT(concurrency-mt-unsafe): one thread opens tokens
        return handle;
    }();
    return library;
}

// The library's own definition of the function `Stub` stands for, found once.
template <auto Stub>
auto resolved(const char* name) {
    using Function = decltype(Stub);
    static const Function function = [name] {
        void* symbol = dlsym(p11_kit_library(), name);
        if (!symbol) throw vorlax::Error(std::string("p11-kit has no function ") + name);
        return reinterpret_cast<Function>(
            symbol);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): dlsym
    }();
    return function;
}

}  // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): p11-kit's names are unnamed here
extern "C" {

P11KitUri* p11_kit_uri_new() {
    return resolved<&p11_kit_uri_new>("p11_kit_uri_new")();
}
int p11_kit_uri_parse(const char* string, P11KitUriType uri_type, P11KitUri* uri) {
    return resolved<&p11_kit_uri_parse>("p11_kit_uri_parse")(string, uri_type, uri);
}
void p11_kit_uri_free(P11KitUri* uri) {
    resolved<&p11_kit_uri_free>("p11_kit_uri_free")(uri);
}
const char* p11_kit_uri_message(int code) {
    return resolved<&p11_kit_uri_message>("p11_kit_uri_message")(code);
}
const char* p11_kit_uri_get_module_path(const P11KitUri* uri) {
    return resolved<&p11_kit_uri_get_module_path>("p11_kit_uri_get_module_path")(uri);
}
const char* p11_kit_uri_get_module_name(const P11KitUri* uri) {
    return resolved<&p11_kit_uri_get_module_name>("p11_kit_uri_get_module_name")(uri);
}
CK_ATTRIBUTE_PTR p11_kit_uri_get_attribute(P11KitUri* uri, CK_ATTRIBUTE_TYPE attr_type) {
    return resolved<&p11_kit_uri_get_attribute>("p11_kit_uri_get_attribute")(uri, attr_type);
}
CK_TOKEN_INFO_PTR p11_kit_uri_get_token_info(P11KitUri* uri) {
    return resolved<&p11_kit_uri_get_token_info>("p11_kit_uri_get_token_info")(uri);
}
const char* p11_kit_uri_get_pin_value(const P11KitUri* uri) {
    return resolved<&p11_kit_uri_get_pin_value>("p11_kit_uri_get_pin_value")(uri);
}
const char* p11_kit_uri_get_pin_source(const P11KitUri* uri) {
    return resolved<&p11_kit_uri_get_pin_source>("p11_kit_uri_get_pin_source")(uri);
}
int p11_kit_uri_match_module_info(const P11KitUri* uri, const CK_INFO* info) {
    return resolved<&p11_kit_uri_match_module_info>("p11_kit_uri_match_module_info")(uri, info);
}
int p11_kit_uri_match_slot_info(const P11KitUri* uri, const CK_SLOT_INFO* slot_info) {
    return resolved<&p11_kit_uri_match_slot_info>("p11_kit_uri_match_slot_info")(uri, slot_info);
}
int p11_kit_uri_match_token_info(const P11KitUri* uri, const CK_TOKEN_INFO* token_info) {
    return resolved<&p11_kit_uri_match_token_info>("p11_kit_uri_match_token_info")(uri, token_info);
}

CK_FUNCTION_LIST* p11_kit_module_load(const char* module_path, int flags) {
    return resolved<&p11_kit_module_load>("p11_kit_module_load")(module_path, flags);
}
CK_RV p11_kit_module_initialize(CK_FUNCTION_LIST* module) {
    return resolved<&p11_kit_module_initialize>("p11_kit_module_initialize")(module);
}
CK_RV p11_kit_module_finalize(CK_FUNCTION_LIST* module) {
    return resolved<&p11_kit_module_finalize>("p11_kit_module_finalize")(module);
}
void p11_kit_module_release(CK_FUNCTION_LIST* module) {
    resolved<&p11_kit_module_release>("p11_kit_module_release")(module);
}
CK_FUNCTION_LIST** p11_kit_modules_load_and_initialize(int flags) {
    return resolved<&p11_kit_modules_load_and_initialize>("p11_kit_modules_load_and_initialize")(flags);
}
void p11_kit_modules_finalize_and_release(CK_FUNCTION_LIST** modules) {
    resolved<&p11_kit_modules_finalize_and_release>("p11_kit_modules_finalize_and_release")(modules);
}
char* p11_kit_module_get_name(CK_FUNCTION_LIST* module) {
    return resolved<&p11_kit_module_get_name>("p11_kit_module_get_name")(module);
}
const char* p11_kit_message() {
    return resolved<&p11_kit_message>("p11_kit_message")();
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
