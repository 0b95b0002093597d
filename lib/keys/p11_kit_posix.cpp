// p11-kit, loaded by the first call of one of its functions rather than by
// every run (os/shared_library.h): most runs use no token, and loading it,
// with libffi, cost a run more than the rest of the program's own start.
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include "os/shared_library.h"

namespace {

// The one library handle all the wrappers below share. The static is built on the first call, even
// when several threads arrive together, and a constructor that throws leaves it unbuilt, so the
// next call tries again.
const vorlax::SharedLibrary& p11_kit() {
    static const vorlax::SharedLibrary library(VORLAX_P11_KIT_LIBRARY, "Keys on PKCS#11 tokens");
    return library;
}

}  // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): the headers' own names
extern "C" {

// This definition has the name and type the p11-kit header declares, so callers use the header as
// usual and land here. The template argument supplies the function's type and the string the
// symbol's name. The compiler does not compare the two, so they must be kept alike by hand, here
// and in each wrapper below.
P11KitUri* p11_kit_uri_new() {
    return vorlax::library_function<&p11_kit_uri_new>(p11_kit(), "p11_kit_uri_new")();
}
// The result is a status code, zero for success; p11_kit_uri_message turns a failing one into
// text. The URI object must come from p11_kit_uri_new.
int p11_kit_uri_parse(const char* string, P11KitUriType uri_type, P11KitUri* uri) {
    return vorlax::library_function<&p11_kit_uri_parse>(p11_kit(), "p11_kit_uri_parse")(string, uri_type,
                                                                                        uri);
}
// Strings and structures obtained from the URI by the getters below belong to it and must not be
// used after this.
void p11_kit_uri_free(P11KitUri* uri) {
    vorlax::library_function<&p11_kit_uri_free>(p11_kit(), "p11_kit_uri_free")(uri);
}
const char* p11_kit_uri_message(int code) {
    return vorlax::library_function<&p11_kit_uri_message>(p11_kit(), "p11_kit_uri_message")(code);
}
const char* p11_kit_uri_get_module_path(const P11KitUri* uri) {
    return vorlax::library_function<&p11_kit_uri_get_module_path>(p11_kit(),
                                                                  "p11_kit_uri_get_module_path")(uri);
}
const char* p11_kit_uri_get_module_name(const P11KitUri* uri) {
    return vorlax::library_function<&p11_kit_uri_get_module_name>(p11_kit(),
                                                                  "p11_kit_uri_get_module_name")(uri);
}
// The attribute stays the URI's own; null means the URI does not name one of this type.
CK_ATTRIBUTE_PTR p11_kit_uri_get_attribute(P11KitUri* uri, CK_ATTRIBUTE_TYPE attr_type) {
    return vorlax::library_function<&p11_kit_uri_get_attribute>(p11_kit(), "p11_kit_uri_get_attribute")(
        uri, attr_type);
}
CK_TOKEN_INFO_PTR p11_kit_uri_get_token_info(P11KitUri* uri) {
    return vorlax::library_function<&p11_kit_uri_get_token_info>(p11_kit(),
                                                                 "p11_kit_uri_get_token_info")(uri);
}
// The PIN itself as written in the URI, so the returned text is a secret; null when there is none.
const char* p11_kit_uri_get_pin_value(const P11KitUri* uri) {
    return vorlax::library_function<&p11_kit_uri_get_pin_value>(p11_kit(), "p11_kit_uri_get_pin_value")(uri);
}
// Says where a PIN is to be had, unlike the getter above, which gives its value.
const char* p11_kit_uri_get_pin_source(const P11KitUri* uri) {
    return vorlax::library_function<&p11_kit_uri_get_pin_source>(p11_kit(),
                                                                 "p11_kit_uri_get_pin_source")(uri);
}
// This and the next two matchers return nonzero for a match. Fields the URI leaves out do not
// restrict it, so a short URI can match several modules, slots or tokens.
int p11_kit_uri_match_module_info(const P11KitUri* uri, const CK_INFO* info) {
    return vorlax::library_function<&p11_kit_uri_match_module_info>(
        p11_kit(), "p11_kit_uri_match_module_info")(uri, info);
}
int p11_kit_uri_match_slot_info(const P11KitUri* uri, const CK_SLOT_INFO* slot_info) {
    return vorlax::library_function<&p11_kit_uri_match_slot_info>(p11_kit(), "p11_kit_uri_match_slot_info")(
        uri, slot_info);
}
int p11_kit_uri_match_token_info(const P11KitUri* uri, const CK_TOKEN_INFO* token_info) {
    return vorlax::library_function<&p11_kit_uri_match_token_info>(p11_kit(), "p11_kit_uri_match_token_info")(
        uri, token_info);
}
// Loads one module by path without initializing it: p11_kit_module_initialize must follow before
// the module is used. Null means failure, with the reason in p11_kit_message.
CK_FUNCTION_LIST* p11_kit_module_load(const char* module_path, int flags) {
    return vorlax::library_function<&p11_kit_module_load>(p11_kit(), "p11_kit_module_load")(module_path,
                                                                                            flags);
}
CK_RV p11_kit_module_initialize(CK_FUNCTION_LIST* module) {
    return vorlax::library_function<&p11_kit_module_initialize>(p11_kit(),
                                                                "p11_kit_module_initialize")(module);
}
// Pairs with a successful p11_kit_module_initialize and comes before p11_kit_module_release.
CK_RV p11_kit_module_finalize(CK_FUNCTION_LIST* module) {
    return vorlax::library_function<&p11_kit_module_finalize>(p11_kit(), "p11_kit_module_finalize")(module);
}
void p11_kit_module_release(CK_FUNCTION_LIST* module) {
    vorlax::library_function<&p11_kit_module_release>(p11_kit(), "p11_kit_module_release")(module);
}
// Loads and initializes the configured modules in one step, giving an array that ends with a null
// pointer.
CK_FUNCTION_LIST** p11_kit_modules_load_and_initialize(int flags) {
    return vorlax::library_function<&p11_kit_modules_load_and_initialize>(
        p11_kit(), "p11_kit_modules_load_and_initialize")(flags);
}
// Takes the whole array from the call above, so its modules need no separate finalize or release.
void p11_kit_modules_finalize_and_release(CK_FUNCTION_LIST** modules) {
    vorlax::library_function<&p11_kit_modules_finalize_and_release>(
        p11_kit(), "p11_kit_modules_finalize_and_release")(modules);
}
// The name is a fresh allocation that the caller must free.
char* p11_kit_module_get_name(CK_FUNCTION_LIST* module) {
    return vorlax::library_function<&p11_kit_module_get_name>(p11_kit(), "p11_kit_module_get_name")(module);
}
// Holds the reason for a recent failure on the calling thread, so read it before another p11-kit
// call replaces it.
const char* p11_kit_message() {
    return vorlax::library_function<&p11_kit_message>(p11_kit(), "p11_kit_message")();
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
