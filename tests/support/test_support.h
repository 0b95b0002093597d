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

// Runs `args` through the command tree in this process, as the vorlax
// program runs them, with std::cout and std::cerr caught: for runs that make
// a test's inputs, where a process is not the point. Paths are taken from this
// process's folder, so give them in full; the run leaves its interruption
// handlers installed. (On Windows a console keeps what the run writes to it.)
RunResult run_cli_here(const std::vector<std::string>& args);

// `text` with the system's error texts in it as POSIX words them, which the
// tests name: on Windows "File not found" and "Path not found" become "No such
// file or directory", "Access denied" "Permission denied"; elsewhere `text`
// as it is.
std::string posix_system_texts(std::string text);

// A parameterised case's name from the text that says what it is: each word
// capitalised, then every character that is no letter or digit left out ("a
// key's comment, cut off" gives "AKeysCommentCutOff").
std::string case_name(const std::string& text);

// Whether files have POSIX modes: on Windows access lists take their place.
#ifdef _WIN32
inline constexpr bool FILE_MODES = false;
#else
inline constexpr bool FILE_MODES = true;
#endif

#ifdef _WIN32
// Gives the file at `path` an access list that lets the running user alone at
// it, the Windows form of mode 0600 (a file made under Wine lets everyone read).
void make_owner_only(const std::string& path);
#endif

// `text` with the line ends of this platform's text files: CR LF on Windows.
std::string native_line_ends(const std::string& text);

// Bytes that neither compress away nor repeat, the same for the same seed.
std::vector<std::uint8_t> pseudo_random_bytes(std::size_t size, std::uint32_t seed);

std::vector<std::uint8_t> read_bytes(const std::string& path);
std::string read_text(const std::string& path);
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& data);
void write_text(const std::string& path, const std::string& text);

// Verifies an OTA settings record's signature (bytes 52..115, r||s) over bytes
// 4..51 with the openssl command line, against the 64-byte raw public key file.
RunResult openssl_verify(const std::vector<std::uint8_t>& record, const std::string& raw_public_key,
                         const TempDir& dir);

}  // namespace vorlax::test
