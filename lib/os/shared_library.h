#pragma once

namespace vorlax {

// A shared library of the system that the program is not linked to, loaded by
// the first call of one of its functions: most runs need few of them, and
// every library loaded at start-up is paid for by every run. The program
// defines each function of the library it calls, as the library's header
// declares it, forwarding to the library's own through library_function; the
// compiler holds each definition to that declaration, and a new call fails to
// link until its definition is added.
class SharedLibrary {
public:
    // Loads the library at `path`, absolute, as a module is loaded: no search
    // path chooses the code that runs in this process. `needed_for` says in a
    // failure's message what needs it ("Keys on PKCS#11 tokens").
    SharedLibrary(const char* path, const char* needed_for);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary() = default;  // never unloaded: its functions may be called until the end

    // The address of the library's function `name`; refused when it has none.
    void* function(const char* name) const;

private:
    void* handle_;
    const char* path_;
};

// The library's own definition of the function `Stub` stands for (the
// program's definition of that name), looked up once.
template <auto Stub>
auto library_function(const SharedLibrary& library, const char* name) {
    using Function = decltype(Stub);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a function's address from the loader
    static const auto function = reinterpret_cast<Function>(library.function(name));
    return function;
}

}  // namespace vorlax
