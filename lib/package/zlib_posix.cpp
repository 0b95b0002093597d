// zlib, loaded by the first call of one of its functions rather than by every
// run (os/shared_library.h): only the commands that deflate or inflate need it.
#include <zlib.h>

#include "os/shared_library.h"

namespace {

// The static is built by the first wrapper call that gets here, once even when threads race for
// it, and all wrappers below share it. A stream set up by one wrapper is therefore carried on by
// the same loaded library in the next.
const vorlax::SharedLibrary& zlib() {
    static const vorlax::SharedLibrary library(VORLAX_ZLIB_LIBRARY, "Packages");
    return library;
}

}  // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): the headers' own names
extern "C" {

// Defined with zlib.h's own name, signature and C linkage, so code written against the header
// links to this definition unchanged. Inside the body `&crc32` is this wrapper itself, so the
// string has to name the same function for the lookup to reach the library's.
uLong crc32(uLong crc, const Bytef* buf, uInt len) {
    return vorlax::library_function<&crc32>(zlib(), "crc32")(crc, buf, len);
}
// `len2` is the length of the bytes behind `crc2`; the length behind `crc1` is not needed.
uLong crc32_combine(uLong crc1, uLong crc2, z_off_t len2) {
    return vorlax::library_function<&crc32_combine>(zlib(), "crc32_combine")(crc1, crc2, len2);
}
// Callers write `deflateInit2`, a macro in zlib.h that adds the header's version and the size of
// its z_stream. Both are passed on untouched, because the loaded library compares them with its
// own and refuses a mismatch.
int deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                  const char* version, int stream_size) {
    return vorlax::library_function<&deflateInit2_>(zlib(), "deflateInit2_")(
        strm, level, method, windowBits, memLevel, strategy, version, stream_size);
}
int deflate(z_streamp strm, int flush) {
    return vorlax::library_function<&deflate>(zlib(), "deflate")(strm, flush);
}
uLong deflateBound(z_streamp strm, uLong sourceLen) {
    return vorlax::library_function<&deflateBound>(zlib(), "deflateBound")(strm, sourceLen);
}
int deflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt dictLength) {
    return vorlax::library_function<&deflateSetDictionary>(zlib(), "deflateSetDictionary")(strm, dictionary,
                                                                                           dictLength);
}
int deflateReset(z_streamp strm) {
    return vorlax::library_function<&deflateReset>(zlib(), "deflateReset")(strm);
}
int deflateEnd(z_streamp strm) {
    return vorlax::library_function<&deflateEnd>(zlib(), "deflateEnd")(strm);
}
// Reached through the `inflateInit2` macro, with the same version and size check as for deflating.
int inflateInit2_(z_streamp strm, int windowBits, const char* version, int stream_size) {
    return vorlax::library_function<&inflateInit2_>(zlib(), "inflateInit2_")(strm, windowBits, version,
                                                                             stream_size);
}
int inflate(z_streamp strm, int flush) {
    return vorlax::library_function<&inflate>(zlib(), "inflate")(strm, flush);
}
// Frees the state that `inflateInit2_` allocated inside the library, so each successful init needs
// this call.
int inflateEnd(z_streamp strm) {
    return vorlax::library_function<&inflateEnd>(zlib(), "inflateEnd")(strm);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
