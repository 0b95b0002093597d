# Cross-compiling for 64-bit Windows with Debian's mingw-w64, in its posix
# threading variant (the win32 one has no std::mutex). Libraries are taken
# from the compiler's own root (zlib of libz-mingw-w64-dev) and from the prefix
# VORLAX_WINDOWS_DEPS that scripts/windows_deps.sh builds (OpenSSL, libzip,
# utf8proc), static ones only, so that the program needs no DLL of theirs.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DVORLAX_WINDOWS_DEPS=$(scripts/windows_deps.sh)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORLAX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORLAX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORLAX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VORLAX_MINGW_TRIPLET}-windres)

# The projects that CMake's checks configure see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORLAX_WINDOWS_DEPS)

# Headers and libraries only from the target's roots, programs only from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VORLAX_MINGW_TRIPLET} ${VORLAX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only. libz-mingw-w64-dev ships libz.dll.a beside libz.a,
# and CMake's Windows platform file, read after this one, prefers the former:
# the project sets CMAKE_FIND_LIBRARY_SUFFIXES itself.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config reads the target's .pc files alone, and with --static, so that a
# static library brings the libraries it needs in turn (libzip: zlib).
set(ENV{PKG_CONFIG_LIBDIR} "${VORLAX_WINDOWS_DEPS}/lib/pkgconfig:/usr/${VORLAX_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
