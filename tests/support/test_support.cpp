#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "child_process.h"

namespace vorlax::test {

TempDir::TempDir() : WorkFolder((std::filesystem::temp_directory_path() / "vorlax-test-XXXXXX").string()) {}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::string& input) {
    TempDir io;
    write_text(io / "in", input);

    // Output comes back through pipes, not files, so that a test may put the
    // program under a file-size limit without losing its messages.
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    tools::ChildStreams streams;
    streams.input = io / "in";
    streams.output_fd = out_pipe[1];
    streams.error_fd = err_pipe[1];

    // The system's Python, which setup installs, where there is one: a
    // version manager's shim found first on PATH costs a quarter of a second
    // at every start.
    const std::string run =
        program == "python3" && ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : program;
    // glibc 2.36 has no chdir file action, so the child changes folder itself.
    std::vector<std::string> argv = {"/bin/sh", "-c", R"(cd "$0" && exec "$@")", cwd, run};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = 0;
    try {
        pid = tools::spawn_child(argv, streams);
    } catch (...) {
        for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            ::close(fd);
        throw;
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    RunResult r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    r.status = tools::wait_child(pid);
    return r;
}

RunResult run_vorlax(const std::vector<std::string>& args, const std::string& cwd, const std::string& input) {
    return run_program(VORLAX_BINARY, args, cwd, input);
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
