// Any key file either loads as a usable P-256 key or fails with the tool's own
// error; garbage never crashes the decoder or leaves a half-loaded key.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "error.h"
#include "signing.h"

namespace {

// The file load_key reads each input from, removed when the fuzzer exits.
struct InputFile {
    std::string path = "/tmp/vorlax-fuzz-key-" + std::to_string(::getpid()) + ".pem";
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { ::unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const InputFile input;
    const std::string& path = input.path;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
#ifdef VORLAX_FUZZ_NO_DEFAULT_KEY
    vorlax::Signing signing("");
#else
    vorlax::Signing signing(vorlax::default_key_setting());
#endif
    try {
        signing.load_key(path);
    } catch (const vorlax::Error&) {
        return 0;
    }
    static const std::uint8_t message[] = {'m', 's', 'g'};
    if (signing.get_vk().size() != vorlax::Signing::RAW_SIZE) std::abort();
    if (!signing.verify(message, signing.sign(message))) std::abort();
    return 0;
}
