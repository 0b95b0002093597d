#include <dlfcn.h>

#include <string>

#include "base/error.h"
#include "os/shared_library.h"

namespace vorlax {

namespace {

// dlerror's text: loading happens on one thread at a time (each library by
// its one static owner), and nothing else here calls the loader.
std::string loader_message() {
    const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe): see above
    return text ? text : "no reason given";
}

}  // namespace

SharedLibrary::SharedLibrary(const char* path, const char* needed_for)
    : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)), path_(path) {
    if (!handle_)
        throw Error(std::string(needed_for) + " need " + path + ", which does not load (" + loader_message() +
                    ")");
}

void* SharedLibrary::function(const char* name) const {
    void* address = dlsym(handle_, name);
    if (!address) throw Error(std::string(path_) + " has no function " + name);
    return address;
}

}  // namespace vorlax
