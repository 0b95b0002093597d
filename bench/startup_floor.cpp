// The floor of vorlax's start-up: a program that does nothing but load the
// shared library every run of vorlax must load, libcrypto (libzip needs it,
// and the signatures are its), with the C++ runtime linked in as vorlax has it.
#include <openssl/crypto.h>

int main(int argc, char** /*argv*/) {
    // Never true: it makes libcrypto a library the program needs, whatever the
    // linker's --as-needed says.
    return argc > 1000 ? static_cast<int>(OpenSSL_version_num() & 1U) : 0;
}
