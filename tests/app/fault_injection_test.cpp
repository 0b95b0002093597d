// Failures the tool meets in the field: an output that cannot be written
// completely, and paths that name something other than a readable regular
// file. Each must end with a one-line message, a non-zero status and the
// previous output intact. These work as root too: a file-size limit stops
// root's writes, and none of the bad paths depends on permissions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

#include "support/test_support.h"

namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::run_program;
using test::TempDir;
using test::write_text;

// Runs vorlax under a file-size limit of zero blocks with SIGXFSZ ignored, so
// every write of an output fails with EFBIG, as on a full disk.
test::RunResult run_vorlax_without_room(const std::vector<std::string>& args, const std::string& cwd,
                                        const std::string& input = "") {
    std::vector<std::string> full = {"-c", R"(ulimit -f 0; trap '' XFSZ; exec "$0" "$@")", VORLAX_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    return run_program("/bin/sh", full, cwd, input);
}

std::size_t entries(const std::string& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

const std::string DEFAULT_KEY = std::string(VORLAX_SOURCE_DIR) + "/keys/default_key.pem";

// The archive's case lives with the pack tests: there the limit lets the
// record through and stops the archive part-way.
TEST(FaultInjection, FailedWriteKeepsThePreviousOutputAndLeavesNoTemporary) {
    struct Case {
        std::vector<std::string> args;
        std::string output;    // what an earlier run left, if anything
        std::string previous;  // its content; empty: nothing there before
        std::string input;     // the answer to an overwrite prompt
        std::string message;
    };
    const Case cases[] = {
        {{"bootsetting", "generate", "BootSetting.bin", "--bank1_start_address", "0x1000", "--bank1_version",
          "0x1", "--bank1_activation", "yes", "--bank1_bin", "app.bin"},
         "BootSetting.bin",
         "previous record",
         "",
         "BootSetting.bin: File too large"},
        {{"keys", "generate-public-key", "vk", "--private_key", "k.pem"},
         "vk.bin",
         "previous public key",
         "",
         "vk.bin: File too large"},
        {{"keys", "generate-private-key", "new.pem"}, "new.pem", "", "", "new.pem: File too large"},
        // Replacing a key the user agreed to overwrite: the old key survives the failure.
        {{"keys", "generate-private-key", "k.pem"}, "k.pem", "", "y\n", "k.pem: File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        TempDir dir;
        write_text(dir / "app.bin", "firmware");
        fs::copy_file(DEFAULT_KEY, dir / "k.pem");
        ::chmod((dir / "k.pem").c_str(), 0600);
        const std::string previous = c.output == "k.pem" ? read_text(dir / "k.pem") : c.previous;
        if (!c.previous.empty()) write_text(dir / c.output, c.previous);
        const std::size_t before = entries(dir.path());

        auto r = run_vorlax_without_room(c.args, dir.path(), c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_EQ(r.out.find("Generated"), std::string::npos) << r.out;
        if (previous.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.output)));
        } else {
            EXPECT_EQ(read_text(dir / c.output), previous);
        }
        EXPECT_EQ(mode_of(dir / "k.pem"), 0600u);
        EXPECT_EQ(entries(dir.path()), before) << "no temporary file is left behind";
    }
}

// What sits at an output path and must not be swapped for a regular file: a
// FIFO stands for every special file (run as root, /dev/null itself would be
// replaced), and a link to a folder counts as the folder.
TEST(FaultInjection, OutputPathsThatMustNotBeReplaced) {
    struct Case {
        std::vector<std::string> args;  // "@" is the output's name
        std::string suffix;             // what the command appends to it
        std::string input;
        std::size_t written_before = 0;  // outputs the command finished before this one
    };
    const Case cases[] = {
        {{"bootsetting", "generate", "@", "--bank1_start_address", "0x1000", "--bank1_version", "0x1",
          "--bank1_activation", "yes", "--bank1_bin", "app.bin"},
         "",
         ""},
        {{"keys", "generate-public-key", "@", "--private_key", "k.pem"}, ".bin", ""},
        {{"keys", "generate-public-key", "vk", "--private_key", "k.pem", "--code_file", "@"},
         "",
         "",
         1},                                                 // vk.bin
        {{"keys", "generate-private-key", "@"}, "", "y\n"},  // the user agrees to overwrite
        {{"pack", "ota", "@", "--app1_start_address", "0x1000", "--app1_version", "0x1", "--app1_bin",
          "app.bin"},
         ".zip",
         ""},
    };
    for (const auto& c : cases) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(c.args[1] + (fifo ? " into a FIFO" : " into a link to a folder"));
            TempDir dir;
            write_text(dir / "app.bin", "firmware");
            fs::copy_file(DEFAULT_KEY, dir / "k.pem");
            fs::create_directory(dir / "folder");
            const std::string output = "out" + c.suffix;
            if (fifo) {
                ASSERT_EQ(::mkfifo((dir / output).c_str(), 0600), 0);
            } else {
                fs::create_directory_symlink("folder", dir / output);
            }
            const std::size_t before = entries(dir.path());
            std::vector<std::string> args = c.args;
            std::replace(args.begin(), args.end(), std::string("@"), std::string("out"));

            const auto r = test::run_vorlax(args, dir.path(), c.input);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, output + (fifo ? ": not a regular file\n" : ": Is a directory\n"));
            const auto kept = fs::symlink_status(dir / output).type();
            EXPECT_EQ(kept, fifo ? fs::file_type::fifo : fs::file_type::symlink);
            EXPECT_TRUE(fs::is_empty(dir / "folder"));
            EXPECT_EQ(entries(dir.path()), before + c.written_before) << "no temporary file is left behind";
        }
    }
}

// Output names as long as a file name may be: the temporary file or work
// folder beside them must still fit.
TEST(FaultInjection, LongestOutputNamesAreWritten) {
    const std::string n255(255, 'n');
    const std::string n251(251, 'n');  // 251 and ".bin" or ".zip"
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"bootsetting", "generate", n255, "--bank1_start_address", "0x1000", "--bank1_version", "0x1",
          "--bank1_activation", "yes", "--bank1_bin", "app.bin"},
         n255},
        {{"keys", "generate-private-key", n255}, n255},
        {{"keys", "generate-public-key", n251, "--private_key", "k.pem"}, n251 + ".bin"},
        {{"pack", "ota", n251, "--app1_start_address", "0x1000", "--app1_version", "0x1", "--app1_bin",
          "app.bin"},
         n251 + ".zip"},
    };
    for (const auto& [args, output] : cases) {
        SCOPED_TRACE(args[1]);
        TempDir dir;
        write_text(dir / "app.bin", "firmware");
        fs::copy_file(DEFAULT_KEY, dir / "k.pem");
        const auto r = test::run_vorlax(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_regular_file(dir / output));
        EXPECT_EQ(entries(dir.path()), 3u) << "app.bin, k.pem and the output, nothing else";
    }
}

// The paths of the rows below, made in `dir`.
void make_bad_inputs(const TempDir& dir) {
    write_text(dir / "file.bin", "firmware");
    write_text(dir / "empty.bin", "");
    fs::create_directory(dir / "folder");
    // A reader would block on it for ever.
    if (::mkfifo((dir / "fifo").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fs::create_symlink("nowhere", dir / "dangling");
    fs::create_symlink("loop2", dir / "loop1");  // ELOOP
    fs::create_symlink("loop1", dir / "loop2");
    write_text(dir / "huge4g.bin", "");
    fs::resize_file(dir / "huge4g.bin", 0x100000000ull);  // sparse: costs no disk space
    write_text(dir / "erased.bin", "");
    fs::resize_file(dir / "erased.bin", 0xFFFFFFFFull);  // the size word's "no image" value
}

// Every command that reads a file, given every kind of path that is not a
// readable regular file. "{}" in a message stands for the path.
TEST(FaultInjection, BadInputPathsEndWithOneLineEach) {
    const std::string long_name(300, 'n');  // ENAMETOOLONG

    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"bootsetting image",
         {"bootsetting", "generate", "out.bin", "--bank1_start_address", "0x1000", "--bank1_version", "0x1",
          "--bank1_activation", "yes", "--bank1_bin", "@"}},
        {"bootsetting public key",
         {"bootsetting", "generate", "out.bin", "--bank1_start_address", "0x1000", "--bank1_version", "0x1",
          "--bank1_activation", "yes", "--bank1_bin", "file.bin", "--public_key_file", "@"}},
        {"pack image",
         {"pack", "ota", "out", "--app1_start_address", "0x1000", "--app1_version", "0x1", "--app1_bin",
          "@"}},
        {"pack key",
         {"pack", "otawithsigning", "out", "--private_key", "@", "--app1_start_address", "0x1000",
          "--app1_version", "0x1", "--app1_bin", "file.bin"}},
        {"keys key", {"keys", "generate-public-key", "out", "--private_key", "@"}},
        // The port does not exist: an image that passes its checks meets the port next.
        {"ius image",
         {"ius", "serial", "@", "--app_start_address", "0x1000", "--app_version", "0x1", "--serial_port",
          "ttyNONE"}},
    };
    const std::string image_too_long =
        "{} is {n} bytes long: an image must be shorter than 4294967295 bytes, since its size word is 32 "
        "bits and 0xFFFFFFFF is the erased value that marks no image";
    const std::string key_usage = "usage: Key file must be given";  // a usage error naming the option
    const std::string no_port =
        "exception : ttyNONE: cannot open the port: No such file or directory; vorlax ius ports lists the "
        "ports present";
    // An empty image is taken, with a warning before any failure that follows.
    const auto empty = [](const std::string& option, const std::string& failure) {
        return "warning: " + option +
               " '{}': the file is empty, so the image is 0 bytes long; give the built " + "image file\n" +
               failure;
    };
    // Expected message per command, in the order above; "" means the command succeeds.
    struct Row {
        std::string path;
        std::vector<std::string> messages;
    };
    const auto not_a_file = [&](const std::string& m) {
        return std::vector<std::string>{m, m, m, key_usage, "File not found: {}", m};
    };
    // Refused by their size before a byte is read.
    const std::vector<std::string> too_large = {
        image_too_long,
        "Public key file {} is {n} bytes long; a raw P-256 public key file is 64 bytes",
        image_too_long,
        "{}: not a PEM EC private key (larger than 64 KiB)",
        "{}: not a PEM EC private key (larger than 64 KiB)",
        image_too_long};
    const Row rows[] = {
        // An empty text: no image named; an empty public key text is no option at all.
        {"",
         {"No file name given", "", "No file name given", key_usage, "File not found: {}",
          "No file name given"}},
        {"missing.bin",
         {"{}: No such file or directory", "", "{}: No such file or directory", key_usage,
          "File not found: {}", "{}: No such file or directory"}},
        {"empty.bin",
         {"", "Public key file {} is 0 bytes long; a raw P-256 public key file is 64 bytes", "",
          "{}: not a PEM EC private key (no private key block found)",
          "{}: not a PEM EC private key (no private key block found)", empty("app_bin", no_port)}},
        {"folder", not_a_file("{}: Is a directory")},
        {"fifo", not_a_file("{}: not a regular file")},
        {"/dev/null", not_a_file("{}: not a regular file")},
        // Something is at the path, only not a file: the public key is not passed over.
        {"dangling", not_a_file("{}: No such file or directory")},
        {"loop1", not_a_file("{}: Too many levels of symbolic links")},
        {"file.bin/x", not_a_file("{}: Not a directory")},
        {long_name, not_a_file("{}: File name too long")},
        {"huge4g.bin", too_large},
        {"erased.bin", too_large},
        // A regular file of size 0 whose reads fail (EIO), for root as well: the
        // records take it as an empty image, the archive, which reads it, fails.
        {"/proc/self/mem",
         {"", "Public key file {} is 0 bytes long; a raw P-256 public key file is 64 bytes",
          empty("--app1_bin", "{}: Input/output error"), "{}: Input/output error", "{}: Input/output error",
          empty("app_bin", no_port)}},
    };
    const std::map<std::string, std::string> sizes = {{"huge4g.bin", "4294967296"},
                                                      {"erased.bin", "4294967295"}};

    // One run per row and command. The runs are independent, so a few go at
    // once, each worker in a folder of its own that holds the same paths.
    struct Run {
        const Row* row;
        std::size_t command;
        test::RunResult result;
        std::string outputs;  // the outputs the run left, which are then removed
    };
    std::vector<Run> runs;
    runs.reserve(std::size(rows) * commands.size());
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < commands.size(); ++i)
            runs.push_back({&row, i, {}, ""});
    }
    constexpr std::size_t kWorkers = 4;
    std::vector<std::unique_ptr<TempDir>> folders;
    folders.reserve(kWorkers);
    for (std::size_t w = 0; w < kWorkers; ++w) {
        folders.push_back(std::make_unique<TempDir>());
        make_bad_inputs(*folders.back());
    }
    // get() passes on what a worker threw (a program that could not start).
    std::vector<std::future<void>> workers;
    workers.reserve(kWorkers);
    for (std::size_t w = 0; w < kWorkers; ++w) {
        workers.push_back(std::async(std::launch::async, [&, w] {
            const TempDir& dir = *folders[w];
            for (std::size_t k = w; k < runs.size(); k += kWorkers) {
                std::vector<std::string> args = commands[runs[k].command].second;
                std::replace(args.begin(), args.end(), std::string("@"), runs[k].row->path);
                runs[k].result = test::run_vorlax(args, dir.path());
                for (const char* output : {"out.bin", "out.zip"}) {
                    if (fs::exists(dir / output)) runs[k].outputs += std::string(" ") + output;
                    fs::remove(dir / output);
                }
            }
        }));
    }
    for (std::future<void>& w : workers)
        w.get();

    for (const Run& run : runs) {
        const Row& row = *run.row;
        SCOPED_TRACE(commands[run.command].first + " <- " + row.path.substr(0, 40));
        std::string expected = row.messages[run.command];
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"{}", row.path},
                                       {"{n}", sizes.contains(row.path) ? sizes.at(row.path) : ""}}) {
            for (auto at = expected.find(from); at != std::string::npos; at = expected.find(from))
                expected.replace(at, from.size(), to);
        }
        const test::RunResult& r = run.result;
        if (expected.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        if (expected.rfind("usage: ", 0) == 0) {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(expected.substr(7)), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, expected + "\n");
        }
        EXPECT_EQ(run.outputs, "") << "a failed run left an output";
    }
}

}  // namespace
}  // namespace vorlax
