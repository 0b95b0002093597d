#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/work_folder.h"

namespace vorlax::test {

// A fresh private folder under the system's temporary folder, removed with
// its contents when the object goes out of scope.
class TempDir : public WorkFolder {
public:
    TempDir();
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs a program with `args` in folder `cwd`, feeding `input` on its standard
// input (closed at its end), and collects its exit status and output.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd = ".", const std::string& input = "");

// Runs the built vorlax executable.
RunResult run_vorlax(const std::vector<std::string>& args, const std::string& cwd = ".",
                     const std::string& input = "");

std::vector<std::uint8_t> read_bytes(const std::string& path);
std::string read_text(const std::string& path);
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& data);
void write_text(const std::string& path, const std::string& text);

// Verifies an OTA settings record's signature (bytes 52..115, r||s) over bytes
// 4..51 with the openssl command line, against the 64-byte raw public key file.
RunResult openssl_verify(const std::vector<std::uint8_t>& record, const std::string& raw_public_key,
                         const TempDir& dir);

}  // namespace vorlax::test
