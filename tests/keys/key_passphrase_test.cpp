// Private key files under a pass phrase, as the openssl command line writes
// them and as `keys generate-private-key --encrypt` does: every command that
// reads a key reads them, with the pass phrase from the file
// VORLAX_KEY_PASSPHRASE_FILE names or typed on the controlling terminal (a
// pseudo-terminal here, on POSIX); openssl and inspect judge the results.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_files.h"
#include "keys/sec_warning.h"
#include "keys/signing.h"
#include "support/encrypted_key.h"
#ifndef _WIN32
#include "support/held_run.h"
#endif
#include "support/test_support.h"

namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::read_text;
using test::run_program;
using test::RunResult;
using test::TempDir;
using test::write_text;

constexpr const char* PASSPHRASE = "correct horse";
constexpr const char* VARIABLE = "VORLAX_KEY_PASSPHRASE_FILE";
// The derivation of keys made in this process where the point is not the
// cost: OpenSSL's own default count, a thousandth of the product's work.
// NewKeyEncryptedAsPkcs8WithAes256AndPbkdf2 proves the default itself.
constexpr int CHEAP_ITERATIONS = 2048;

// Sets VORLAX_KEY_PASSPHRASE_FILE in this process while it lives.
class PassphraseFileSet {
public:
    explicit PassphraseFileSet(const std::string& file) {
#ifdef _WIN32
        ::_putenv_s(VARIABLE, file.c_str());
#else
        ::setenv(VARIABLE, file.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): the test has one thread
#endif
    }
    ~PassphraseFileSet() {
#ifdef _WIN32
        ::_putenv_s(VARIABLE, "");
#else
        ::unsetenv(VARIABLE);                 // NOLINT(concurrency-mt-unsafe): the test has one thread
#endif
    }
    PassphraseFileSet(const PassphraseFileSet&) = delete;
    PassphraseFileSet& operator=(const PassphraseFileSet&) = delete;
};

// `keys generate-private-key PATH --encrypt` in this process, at the cheap
// derivation, with `answers` for the overwrite question; what it writes.
std::string generate_encrypted_here(const std::string& pass_file, const std::string& path,
                                    const std::string& answers = "") {
    const PassphraseFileSet set(pass_file);
    std::istringstream in(answers);
    std::ostringstream out;
    generate_private_key_file(path, in, out, true, CHEAP_ITERATIONS);
    return out.str();
}

// Runs vorlax in a session of its own, so without a terminal whatever
// terminal the tests run on, with the pass phrase file `file` ("" for none).
// On Windows the test programs run with no console to ask on.
RunResult vorlax_with(const std::string& file, const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& input = "") {
#ifdef _WIN32
    std::vector<std::string> argv;
    if (!file.empty()) argv.push_back(std::string(VARIABLE) + "=" + file);
#else
    std::vector<std::string> argv = {"-w", "env"};
    if (file.empty())
        argv.insert(argv.end(), {"-u", VARIABLE});
    else
        argv.push_back(std::string(VARIABLE) + "=" + file);
#endif
    argv.emplace_back(VORLAX_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
#ifdef _WIN32
    return run_program("env", argv, cwd, input);
#else
    return run_program("setsid", argv, cwd, input);
#endif
}

#ifndef _WIN32
// The names in `folder`, sorted.
std::vector<fs::path> names_in(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}
#endif

class KeyPassphrase : public ::testing::Test {
protected:
    void SetUp() override {
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes-256-cbc",
                 "-pass", std::string("pass:") + PASSPHRASE, "-out", "p8.pem"});
        openssl({"ec", "-in", "p8.pem", "-passin", std::string("pass:") + PASSPHRASE, "-aes256", "-passout",
                 std::string("pass:") + PASSPHRASE, "-out", "traditional.pem"});
        openssl({"pkey", "-in", "p8.pem", "-passin", std::string("pass:") + PASSPHRASE, "-out", "plain.pem"});
        // An input, made in this process: its run is not the point.
        ASSERT_EQ(test::run_cli_here(
                      {"keys", "generate-public-key", dir / "expected", "--private_key", dir / "plain.pem"})
                      .status,
                  0);
        pass_file("pw", std::string(PASSPHRASE) + "\n");
        write_text(dir / "app.bin", "firmware image");
    }

    void openssl(const std::vector<std::string>& args) {
        const auto r = run_program("openssl", args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string pass_file(const std::string& name, const std::string& text,
                          fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
        write_text(dir / name, text);
#ifdef _WIN32
        test::make_owner_only(dir / name);
        (void)mode;
#else
        fs::permissions(dir / name, mode);
#endif
        return dir / name;
    }

    RunResult pack(const std::string& how, const std::string& name, const std::vector<std::string>& key,
                   const std::string& file) {
        std::vector<std::string> args = {
            "pack",  how,          name,     "--app1_start_address", "0x1000", "--app1_version",
            "0x100", "--app1_bin", "app.bin"};
        args.insert(args.end(), key.begin(), key.end());
        return vorlax_with(file, args, dir.path());
    }

    void expect_verifies(const std::string& package) {
        const auto r = vorlax_with("", {"inspect", package, "--public_key", "expected.bin"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }

    TempDir dir;
};

TEST_F(KeyPassphrase, EveryCommandThatReadsAKeyReadsEncryptedOnes) {
    const std::string pw = dir / "pw";
    ASSERT_EQ(pack("ota", "unsigned", {}, "").status, 0);
    for (const std::string key : {"p8.pem", "traditional.pem"}) {
        SCOPED_TRACE(key);
        auto r = vorlax_with(pw, {"keys", "generate-public-key", "vk", "--private_key", key}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(dir / "vk.bin"), read_bytes(dir / "expected.bin"));
        EXPECT_EQ(r.out.find(PASSPHRASE), std::string::npos);

        r = pack("otawithsigning", "signed", {"--private_key", key}, pw);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_verifies("signed.zip");

        r = vorlax_with(pw,
                        {"pack", "sign", "unsigned.zip", "--private_key", key, "--output", "resigned.zip"},
                        dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        expect_verifies("resigned.zip");

        // A private key file given as the public key to check against.
        r = vorlax_with(pw, {"inspect", "resigned.zip", "--public_key", key}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        fs::remove(dir / "signed.zip");
        fs::remove(dir / "resigned.zip");
    }
}

TEST_F(KeyPassphrase, WithoutTheRightPassPhraseOneLineAndNothingWritten) {
    const fs::perms usual = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        std::string file;  // "" for none
        std::string err;   // "" when the key opens
    };
    std::vector<Case> cases = {
        {"",
         "No pass phrase for the encrypted key p8.pem: set VORLAX_KEY_PASSPHRASE_FILE or run on a terminal"},
        {pass_file("wrong", "correct horse!\n"),
         "p8.pem: wrong pass phrase, or the encrypted key is damaged"},
        // Spaces before the line end are part of the phrase, and a wrong
        // phrase that ends in them says so.
        {pass_file("cmd-echo", std::string(PASSPHRASE) + " \r\n"),
         "p8.pem: wrong pass phrase, or the encrypted key is damaged; the pass phrase in " +
             dir / "cmd-echo" + " ends with a space, which is part of it"},
        {pass_file("two-spaces", std::string(PASSPHRASE) + "  "),
         "p8.pem: wrong pass phrase, or the encrypted key is damaged; the pass phrase in " +
             dir / "two-spaces" + " ends with 2 spaces, which are part of it"},
        // Only one line end is dropped, and only one line is read.
        {pass_file("two-ends", std::string(PASSPHRASE) + "\n\n"),
         dir / "two-ends: a pass phrase file holds one line"},
        {pass_file("two-lines", std::string(PASSPHRASE) + "\nmore\n"),
         dir / "two-lines: a pass phrase file holds one line"},
        {dir / "absent", dir / "absent: No such file or directory"},
        {pass_file("crlf", std::string(PASSPHRASE) + "\r\n"), ""},
        {pass_file("no-end", PASSPHRASE), ""},
        {pass_file("owner-read-only", PASSPHRASE, fs::perms::owner_read), ""},
    };
    if (test::FILE_MODES) {
        cases.push_back({pass_file("group", std::string(PASSPHRASE), usual | fs::perms::group_write),
                         "Pass phrase file " + dir / "group refused: it is writable by its group"});
        cases.push_back({pass_file("others", std::string(PASSPHRASE), usual | fs::perms::others_write),
                         "Pass phrase file " + dir / "others refused: it is writable by others"});
        // Read as ssh reads a private key file: by its owner alone.
        cases.push_back({pass_file("group-reads", std::string(PASSPHRASE), usual | fs::perms::group_read),
                         "Pass phrase file " + dir / "group-reads refused: it is readable by its group"});
        cases.push_back({pass_file("others-read", std::string(PASSPHRASE), usual | fs::perms::others_read),
                         "Pass phrase file " + dir / "others-read refused: it is readable by others"});
    }
#ifdef _WIN32
    // A file as Wine makes it: its access list lets everyone read it.
    write_text(dir / "everyone-reads", PASSPHRASE);
    cases.push_back({dir / "everyone-reads",
                     "Pass phrase file " + dir / "everyone-reads refused: it is readable by others"});
#endif
#ifndef _WIN32
    if (::geteuid() == 0) {
        const std::string theirs = pass_file("theirs", PASSPHRASE);
        ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
        cases.push_back({theirs, "Pass phrase file " + theirs +
                                     " refused: it is owned by uid 4242, neither root nor you"});
    }
#endif
    ASSERT_EQ(pack("ota", "unsigned", {}, "").status, 0);
    const std::vector<std::uint8_t> unsigned_package = read_bytes(dir / "unsigned.zip");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto r =
            vorlax_with(c.file, {"keys", "generate-public-key", "vk", "--private_key", "p8.pem"}, dir.path());
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(r.err, c.err.empty() ? "" : c.err + "\n");
        EXPECT_EQ(fs::exists(dir / "vk.bin"), c.err.empty());
        fs::remove(dir / "vk.bin");
        if (c.err.empty()) continue;

        r = pack("otawithsigning", "signed", {"--private_key", "p8.pem"}, c.file);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_FALSE(fs::exists(dir / "signed.zip"));
        r = vorlax_with(c.file, {"pack", "sign", "unsigned.zip", "--private_key", "p8.pem"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(read_bytes(dir / "unsigned.zip"), unsigned_package);
    }
}

TEST_F(KeyPassphrase, TheDefaultKeyEncryptedIsStillKnown) {
    const std::string setting = default_key_setting();
    if (setting.empty()) GTEST_SKIP() << "built without a default key";
    write_text(dir / "default.pem", setting);
    openssl({"pkey", "-in", "default.pem", "-aes256", "-passout", "file:pw", "-out", "encrypted.pem"});
    const auto r = vorlax_with(
        dir / "pw", {"keys", "generate-public-key", "vk", "--private_key", "encrypted.pem"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::ostringstream warning;
    display_sec_warning(warning);
    EXPECT_TRUE(r.out.starts_with(warning.str())) << r.out;
}

// The one test of the default cost: the binary, as users run it.
TEST_F(KeyPassphrase, NewKeyEncryptedAsPkcs8WithAes256AndPbkdf2) {
    auto r = vorlax_with(dir / "pw", {"keys", "generate-private-key", "new.pem", "--encrypt"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Generated private key and stored it in: new.pem\n");
    EXPECT_TRUE(read_text(dir / "new.pem").starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    if (test::FILE_MODES) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / "new.pem").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0U);
    }

    // The scheme as openssl reads it: PBES2, PBKDF2 with HMAC-SHA256 at
    // 600000 (0x927c0) iterations, AES-256-CBC.
    const auto parsed = run_program("openssl", {"asn1parse", "-in", "new.pem"}, dir.path());
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    for (const std::string expected :
         {":PBES2", ":PBKDF2", "INTEGER           :0927C0", ":hmacWithSHA256", ":aes-256-cbc"})
        EXPECT_NE(parsed.out.find(expected), std::string::npos) << expected << "\n" << parsed.out;
    const auto opened =
        run_program("openssl", {"pkey", "-in", "new.pem", "-passin", "file:pw", "-pubout", "-outform", "DER"},
                    dir.path());
    ASSERT_EQ(opened.status, 0) << opened.err;
    r = vorlax_with(dir / "pw", {"keys", "generate-public-key", "vk", "--private_key", "new.pem"},
                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::uint8_t> vk = read_bytes(dir / "vk.bin");
    EXPECT_TRUE(opened.out.ends_with(std::string(vk.begin(), vk.end())));
}

TEST_F(KeyPassphrase, NewEncryptedKeyRefusalsAndTheOverwriteQuestion) {
    struct Case {
        std::string file;
        std::vector<std::string> args;
        int status;
        std::string err_start;
    };
    const std::vector<Case> cases = {
        {"",
         {"new.pem", "--encrypt"},
         1,
         "No pass phrase for the encrypted key new.pem: set VORLAX_KEY_PASSPHRASE_FILE or run on a "
         "terminal\n"},
        {pass_file("empty", "\n"),
         {"new.pem", "--encrypt"},
         1,
         "The pass phrase is empty; no key was written\n"},
        {pass_file("seven", "1234567\n"),
         {"new.pem", "--encrypt"},
         1,
         "The pass phrase is shorter than 8 characters; no key was written\n"},
        // Characters, not bytes: eight bytes of UTF-8 that are seven characters.
        {pass_file("seven-utf8", "\u00e4bcdefg\n"),
         {"new.pem", "--encrypt"},
         1,
         "The pass phrase is shorter than 8 characters; no key was written\n"},
        {dir / "pw",
         {"pkcs11:token=t;object=k", "--encrypt"},
         2,
         "Usage: vorlax keys generate-private-key [OPTIONS] private_key_file\n"
         "--encrypt is for key files: a key on a PKCS#11 token never leaves the token\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.file);
        std::vector<std::string> args = {"keys", "generate-private-key"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = vorlax_with(c.file, args, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
        EXPECT_FALSE(fs::exists(dir / "new.pem"));
    }

    // The question comes first: "no" needs no pass phrase, "yes" replaces
    // the key with an encrypted one (made in this process, cheaply).
    const std::string old = read_text(dir / "plain.pem");
    const auto r =
        vorlax_with("", {"keys", "generate-private-key", "plain.pem", "--encrypt"}, dir.path(), "n\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("Key generation aborted.\n")) << r.out;
    EXPECT_EQ(read_text(dir / "plain.pem"), old);
    EXPECT_NO_THROW(generate_encrypted_here(dir / "pw", dir / "plain.pem", "y\n"));
    EXPECT_TRUE(read_text(dir / "plain.pem").starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
}

TEST_F(KeyPassphrase, NewKeyPassPhraseOfEightCharactersIsTaken) {
    const std::string eight = pass_file("eight", "\u00e4bcdefgh\n");
    ASSERT_NO_THROW(generate_encrypted_here(eight, dir / "new.pem"));
    const auto opened =
        run_program("openssl", {"pkey", "-in", "new.pem", "-passin", "file:eight", "-noout"}, dir.path());
    EXPECT_EQ(opened.status, 0) << opened.err;
}

#ifndef _WIN32
// The processor time `pid` has used so far: utime and stime of
// /proc/PID/stat, the 14th and 15th fields, after the name in parentheses.
std::chrono::milliseconds processor_time(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string skipped;
    for (int field = 3; field < 14; ++field)
        fields >> skipped;
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A stop while a key is derived ends the run at once by that signal, with
// nothing written: the key asks for 10,000,000 PBKDF2 iterations, the most
// that is taken, some seconds of work, and its body opens with no pass phrase,
// so a run that derived to the end would say so. The run is held as it opens
// the pass phrase file, right before it derives, and stopped once going on.
TEST_F(KeyPassphrase, AStopDuringTheDerivationEndsTheRunAtOnce) {
    if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
    write_text(dir / "slow.pem", test::pbkdf2_key_pem(test::big_endian(10000000)));
    const std::string pw = dir / "pw";
    const std::vector<std::vector<std::string>> commands = {
        {"pack", "otawithsigning", "signed", "--app1_start_address", "0x1000", "--app1_version", "0x100",
         "--app1_bin", "app.bin", "--private_key", "slow.pem"},
        {"keys", "generate-public-key", "vk", "--private_key", "slow.pem"},
    };
    for (const auto& command : commands) {
        for (const int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(command[1] + " " + std::to_string(sig));
            std::vector<std::string> argv = {"env", std::string(VARIABLE) + "=" + pw, VORLAX_BINARY};
            argv.insert(argv.end(), command.begin(), command.end());
            const std::vector<fs::path> before = names_in(dir.path());
            test::HeldRun run({.calls = "openat", .paths = {pw}}, argv, {.cwd = dir.path()});
            ASSERT_TRUE(run.wait_held());
            run.release();
            // Inside the derivation's seconds: nothing before it takes 50 ms of
            // processor time. A stop sent sooner ends the run alike.
            for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 processor_time(run.pid()) < std::chrono::milliseconds(50) &&
                 std::chrono::steady_clock::now() < end;)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(run.send(sig));
            const int status = run.wait_status();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << run.report();
            EXPECT_EQ(run.errors(), "");
            EXPECT_EQ(names_in(dir.path()), before);
        }
    }
}

// vorlax on a pseudo-terminal that is its controlling terminal and its
// standard streams, as a user at a terminal runs it.
class KeyPassphrasePrompt : public KeyPassphrase {
protected:
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }

    void start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"vorlax"};
        argv.insert(argv.end(), args.begin(), args.end());
        start_child([&argv] {
            std::vector<char*> raw;
            raw.reserve(argv.size() + 1);
            for (std::string& a : argv)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execv(VORLAX_BINARY, raw.data());
            ::_exit(127);
        });
    }

    // `keys generate-private-key PATH --encrypt` run by the library in a
    // child of this process on the terminal, at the cheap derivation: where
    // the terminal is the point and the cost is not. A failure's message goes
    // to the terminal, as the entry point writes it, and ends the child with 1.
    void start_generating_here(const std::string& path) {
        start_child([&path] {
            try {
                std::istringstream no_answers;
                generate_private_key_file(path, no_answers, std::cout, true, CHEAP_ITERATIONS);
                std::cout.flush();
                ::_exit(0);
            } catch (const std::exception& e) {
                std::cerr << e.what() << '\n' << std::flush;
                ::_exit(1);
            }
        });
    }

    // A child in a session of its own whose controlling terminal and standard
    // streams are the pseudo-terminal, in the test's folder, running `body`.
    template <typename Body>
    void start_child(Body body) {
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        std::fflush(nullptr);  // nothing of this process's buffers written twice
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::setsid();
            ::ioctl(slave_, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd)
                ::dup2(slave_, fd);
            ::unsetenv(VARIABLE);  // NOLINT(concurrency-mt-unsafe): the child has one thread
            if (::chdir(dir.path().c_str()) == 0) body();
            ::_exit(127);
        }
    }

    // What the program wrote, until `until` shows or it closes the terminal.
    std::string read_until(const std::string& until) {
        std::string seen;
        while (seen.find(until) == std::string::npos) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;  // a guard against a hang, not a timing window
            char buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return seen;
    }

    void type(const std::string& line) const {
        ASSERT_EQ(::write(master_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    bool echo_on() const {
        termios t{};
        return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }

    int finish() {
        int status = 0;
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
};

TEST_F(KeyPassphrasePrompt, TypedWithoutEchoAndAskedOnlyOnce) {
    const std::string prompt = "Pass phrase for p8.pem: ";
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "right" : "wrong");
        TearDown();
        start({"keys", "generate-public-key", "vk", "--private_key", "p8.pem"});
        std::string seen = read_until(prompt);
        ASSERT_NE(seen.find(prompt), std::string::npos) << seen;
        EXPECT_FALSE(echo_on());
        type(right ? std::string(PASSPHRASE) + "\n" : "correct horse?\n");
        seen += read_until(right ? "stored it in: vk.bin" : "the encrypted key is damaged");
        EXPECT_EQ(finish(), right ? 0 : 1) << seen;
        EXPECT_TRUE(echo_on());
        EXPECT_EQ(seen.find(PASSPHRASE), std::string::npos) << seen;
        // One question, whatever the answer.
        EXPECT_EQ(seen.find(prompt), seen.rfind(prompt)) << seen;
        if (right) {
            EXPECT_EQ(read_bytes(dir / "vk.bin"), read_bytes(dir / "expected.bin"));
        } else {
            EXPECT_NE(seen.find("p8.pem: wrong pass phrase, or the encrypted key is damaged"),
                      std::string::npos)
                << seen;
        }
    }
}

TEST_F(KeyPassphrasePrompt, NewKeyPassPhraseTypedTwice) {
    for (const std::string again : {"s3cret phrase", "s3cret phrasE"}) {
        SCOPED_TRACE(again);
        TearDown();
        fs::remove(dir / "new.pem");
        start_generating_here("new.pem");
        ASSERT_NE(read_until("Pass phrase for new.pem: ").find("Pass phrase for new.pem: "),
                  std::string::npos);
        type("s3cret phrase\n");
        ASSERT_NE(read_until("The same pass phrase again: ").find("The same pass phrase again: "),
                  std::string::npos);
        EXPECT_FALSE(echo_on());
        type(again + "\n");
        const bool same = again == "s3cret phrase";
        const std::string seen = read_until(same ? "stored it in: new.pem" : "no key was written");
        EXPECT_EQ(finish(), same ? 0 : 1) << seen;
        EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
        if (same) {
            const auto r = run_program(
                "openssl", {"pkey", "-in", "new.pem", "-passin", "pass:s3cret phrase", "-noout"}, dir.path());
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_NE(seen.find("The pass phrases typed differ; no key was written"), std::string::npos)
                << seen;
            EXPECT_FALSE(fs::exists(dir / "new.pem"));
        }
    }
}
#endif

}  // namespace
}  // namespace vorlax
