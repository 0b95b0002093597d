#include "support/test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "cli.h"

namespace vorlax::test {

// The tests' files live in memory (/dev/shm) where the system has one and
// TMPDIR names no other place: a disk's journal and flushes cost a suite of a
// thousand runs seconds of system time, and no test depends on the kind of
// file system it writes to. A small one (a container's 64 MiB) would fail the
// tests that write large images, so it is used only with room to spare.
static std::filesystem::path temp_folder_parent() {
#ifndef _WIN32
    constexpr std::uintmax_t ROOM_NEEDED = std::uintmax_t{2} << 30;
    std::error_code error;
    const char* const chosen = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read only
    if ((chosen == nullptr || *chosen == '\0') && std::filesystem::is_directory("/dev/shm", error) &&
        ::access("/dev/shm", W_OK | X_OK) == 0 &&
        std::filesystem::space("/dev/shm", error).available >= ROOM_NEEDED && !error)
        return "/dev/shm";
#endif
    return std::filesystem::temp_directory_path();
}

std::vector<std::uint8_t> pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::uint8_t& b : bytes) {
        seed = seed * 1103515245U + 12345U;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return bytes;
}

TempDir::TempDir() : WorkFolder((temp_folder_parent() / "vorlax-test-XXXXXX").string()) {}

std::string posix_system_texts(std::string text) {
#ifdef _WIN32
    static const std::pair<std::string, std::string> SYSTEM_TEXTS[] = {
        {": File not found", ": No such file or directory"},
        {": Path not found", ": No such file or directory"},
        {": Access denied", ": Permission denied"},
    };
    // Only where a system's text stands: after ": ", ending the message.
    for (const auto& [windows, posix] : SYSTEM_TEXTS) {
        for (std::size_t at = text.find(windows); at != std::string::npos; at = text.find(windows, at)) {
            const std::size_t end = at + windows.size();
            if (end < text.size() && text[end] != '\n' && text[end] != '"') {
                at = end;
                continue;
            }
            text.replace(at, windows.size(), posix);
        }
    }
#endif
    return text;
}

std::string native_line_ends(const std::string& text) {
#ifdef _WIN32
    std::string native;
    for (const char c : text) {
        if (c == '\n') native += '\r';
        native += c;
    }
    return native;
#else
    return text;
#endif
}

std::string case_name(const std::string& text) {
    std::string name;
    bool word_start = true;
    for (const char c : text) {
        if (c == '\'') continue;  // "key's" is one word
        const bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (alnum) name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        word_start = !alnum;
    }
    return name;
}

RunResult run_vorlax(const std::vector<std::string>& args, const std::string& cwd, const std::string& input) {
    return run_program(VORLAX_BINARY, args, cwd, input);
}

RunResult run_cli_here(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"vorlax"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::ostringstream out;
    std::ostringstream err;
    std::streambuf* const saved_out = std::cout.rdbuf(out.rdbuf());
    std::streambuf* const saved_err = std::cerr.rdbuf(err.rdbuf());
    RunResult r;
    try {
        r.status = run_cli(static_cast<int>(words.size()), argv.data());
    } catch (...) {
        std::cout.rdbuf(saved_out);
        std::cerr.rdbuf(saved_err);
        throw;
    }
    std::cout.rdbuf(saved_out);
    std::cerr.rdbuf(saved_err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
    auto bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The DER prefix of a SubjectPublicKeyInfo for a P-256 point in uncompressed form.
static const std::vector<std::uint8_t> P256_SPKI_PREFIX = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,  // id-ecPublicKey
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07,                    // prime256v1
    0x03, 0x42, 0x00, 0x04};                                                       // bit string, 04||X||Y

static std::vector<std::uint8_t> der_integer(std::vector<std::uint8_t> big_endian) {
    while (big_endian.size() > 1 && big_endian[0] == 0 && !(big_endian[1] & 0x80))
        big_endian.erase(big_endian.begin());
    if (big_endian[0] & 0x80) big_endian.insert(big_endian.begin(), 0);
    big_endian.insert(big_endian.begin(), {0x02, static_cast<std::uint8_t>(big_endian.size())});
    return big_endian;
}

// Verifies the record's signature (bytes 52..115, r||s) over bytes 4..51 with
// the openssl command line, against the 64-byte raw public key file.
RunResult openssl_verify(const std::vector<std::uint8_t>& record, const std::string& raw_public_key,
                         const TempDir& dir) {
    std::vector<std::uint8_t> spki = P256_SPKI_PREFIX;
    const auto raw = read_bytes(raw_public_key);
    spki.insert(spki.end(), raw.begin(), raw.end());
    write_bytes(dir / "vk.der", spki);
    std::vector<std::uint8_t> body = der_integer({record.begin() + 52, record.begin() + 84});
    const auto s = der_integer({record.begin() + 84, record.end()});
    body.insert(body.end(), s.begin(), s.end());
    body.insert(body.begin(), {0x30, static_cast<std::uint8_t>(body.size())});
    write_bytes(dir / "sig.der", body);
    write_bytes(dir / "message.bin", {record.begin() + 4, record.begin() + 52});
    return run_program("openssl", {"dgst", "-sha256", "-keyform", "DER", "-verify", dir / "vk.der",
                                   "-signature", dir / "sig.der", dir / "message.bin"});
}

}  // namespace vorlax::test
