#include "package/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/error.h"
#ifndef _WIN32
#include "child_process.h"
#endif
#include "crc/crc32_2.h"
#include "os/cpu_count.h"
#include "package/zip_archive.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::run_program;
using test::run_vorlax;
using test::TempDir;
using test::write_bytes;
using test::write_text;

constexpr std::size_t BLOCK = ParallelDeflate::BLOCK_SIZE;

// Lines of a log, which deflate shrinks several times over.
std::vector<std::uint8_t> text_like(std::size_t size) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size + 64);
    for (unsigned i = 0; bytes.size() < size; ++i) {
        const std::string line = "[" + std::to_string(i * 7919 % 100003) + "] boot stage " +
                                 std::to_string(i % 13) + " ok, crc 0x" + std::to_string(i * 31 % 977) + "\n";
        bytes.insert(bytes.end(), line.begin(), line.end());
    }
    bytes.resize(size);
    return bytes;
}

// Bytes deflate cannot shrink (xorshift).
std::vector<std::uint8_t> noise(std::size_t size, std::uint32_t seed = 2463534242u) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        byte = static_cast<std::uint8_t>(seed);
    }
    return bytes;
}

// The judge: zlib's own inflater over one raw deflate stream, which must end
// exactly where the bytes end.
std::vector<std::uint8_t> inflate_raw(const std::vector<std::uint8_t>& deflated) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) throw std::runtime_error("inflateInit2");
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> piece(65536);
    stream.next_in = const_cast<Bytef*>(deflated.data());
    stream.avail_in = static_cast<uInt>(deflated.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = piece.data();
        stream.avail_out = static_cast<uInt>(piece.size());
        result = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), piece.data(), stream.next_out);
    }
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) throw std::runtime_error("not one complete raw deflate stream");
    return out;
}

struct Deflated {
    std::vector<std::uint8_t> bytes;
    std::uint32_t crc = 0;
    std::uint64_t input_size = 0;
    std::uint64_t output_size = 0;
};

// Deflates `data`, handed over in input pieces of at most `input_piece`
// bytes, and collects the output read `output_piece` bytes at a time.
Deflated deflate_all(const std::vector<std::uint8_t>& data, unsigned threads, std::size_t block,
                     std::size_t output_piece) {
    std::size_t at = 0;
    ParallelDeflate deflate(
        [&](std::span<std::uint8_t> piece) {
            const std::size_t n = std::min(piece.size(), data.size() - at);
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, piece.begin());
            at += n;
            return n;
        },
        ZipArchive::DEFLATE_LEVEL, threads, block);
    Deflated result;
    std::vector<std::uint8_t> piece(output_piece);
    while (const std::size_t n = deflate.read(piece))
        result.bytes.insert(result.bytes.end(), piece.begin(),
                            piece.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_TRUE(deflate.finished());
    result.crc = deflate.crc32();
    result.input_size = deflate.input_size();
    result.output_size = deflate.output_size();
    return result;
}

std::uint32_t zlib_crc(const std::vector<std::uint8_t>& data) {
    return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

TEST(ParallelDeflate, OneStreamThatInflatesToTheInputInTheSameBytesOnAnyNumberOfThreads) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        std::size_t block;
    };
    const Case cases[] = {
        {"empty: one last block still ends the stream", {}, BLOCK},
        {"one byte", {0x5A}, BLOCK},
        {"exactly one block: its end shows only with the next read", text_like(BLOCK), BLOCK},
        {"one block and a byte", text_like(BLOCK + 1), BLOCK},
        {"whole blocks and no remainder", text_like(4 * BLOCK), BLOCK},
        {"noise, stored rather than compressed", noise(5 * BLOCK + 77), BLOCK},
        {"blocks shorter than the window: a dictionary spans several", text_like(300000), 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Deflated one = deflate_all(c.data, 1, c.block, 8192);
        EXPECT_EQ(inflate_raw(one.bytes), c.data);
        EXPECT_EQ(one.crc, zlib_crc(c.data));
        EXPECT_EQ(one.input_size, c.data.size());
        EXPECT_EQ(one.output_size, one.bytes.size());
        // Neither the threads nor the size of the reads change a byte.
        for (const unsigned threads : {2u, 7u})
            for (const std::size_t piece : {std::size_t{3}, std::size_t{65536}})
                EXPECT_EQ(deflate_all(c.data, threads, c.block, piece).bytes, one.bytes)
                    << threads << " threads, reads of " << piece;
    }
}

// A block matches into the one before it through its dictionary: a pattern
// that repeats across the block boundaries compresses as in one zlib stream.
TEST(ParallelDeflate, BlocksMatchAcrossTheirBoundaries) {
    const std::vector<std::uint8_t> chunk = noise(20000);
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 40; ++i)
        data.insert(data.end(), chunk.begin(), chunk.end());
    std::vector<std::uint8_t> whole(compressBound(static_cast<uLong>(data.size())));
    auto whole_size = static_cast<uLongf>(whole.size());
    ASSERT_EQ(compress2(whole.data(), &whole_size, data.data(), static_cast<uLong>(data.size()),
                        ZipArchive::DEFLATE_LEVEL),
              Z_OK);
    const Deflated blocks = deflate_all(data, 4, BLOCK, 65536);
    // Without the dictionaries each of the 7 blocks would carry the 20000 bytes again.
    EXPECT_LT(blocks.bytes.size(), whole_size + 1000) << "one zlib stream: " << whole_size;
}

TEST(ParallelDeflate, AFailingInputFailsTheStreamAndTheWorkersStop) {
    std::size_t calls = 0;
    ParallelDeflate deflate(
        [&](std::span<std::uint8_t> piece) {
            if (++calls == 20) throw Error("image.bin: Input/output error");
            const std::vector<std::uint8_t> text = text_like(piece.size());
            std::copy(text.begin(), text.end(), piece.begin());
            return piece.size();
        },
        ZipArchive::DEFLATE_LEVEL, 4);
    std::vector<std::uint8_t> out(8192);
    try {
        while (deflate.read(out) > 0) {
        }
        ADD_FAILURE() << "the stream ended";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "image.bin: Input/output error");
    }
    EXPECT_FALSE(deflate.finished());
}  // the destructor returns: the workers stopped

// Priming reads the first blocks and no more than may be in flight, leaves
// the bytes read() gives as they were, and keeps what the input throws for
// the first read().
TEST(ParallelDeflate, PrimingReadsTheFirstBlocksAheadAndChangesNoByte) {
    constexpr std::size_t small_block = 4096;
    const std::vector<std::uint8_t> data = text_like(200 * small_block + 321);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::size_t at = 0;
        std::size_t calls = 0;
        ParallelDeflate deflate(
            [&](std::span<std::uint8_t> piece) {
                ++calls;
                const std::size_t n = std::min(piece.size(), data.size() - at);
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, piece.begin());
                at += n;
                return n;
            },
            ZipArchive::DEFLATE_LEVEL, threads, small_block);
        deflate.prime();
        EXPECT_GE(calls, 1u);
        EXPECT_LE(calls, ParallelDeflate::MOST_IN_FLIGHT);
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> piece(10000);
        while (const std::size_t n = deflate.read(piece))
            bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        const Deflated unprimed = deflate_all(data, threads, small_block, 10000);
        EXPECT_TRUE(bytes == unprimed.bytes);
        EXPECT_EQ(deflate.crc32(), zlib_crc(data));
    }
    std::size_t calls = 0;
    ParallelDeflate failing(
        [&](std::span<std::uint8_t> piece) -> std::size_t {
            if (++calls == 2) throw Error("image.bin: Input/output error");
            std::fill(piece.begin(), piece.end(), std::uint8_t{'a'});
            return piece.size();
        },
        ZipArchive::DEFLATE_LEVEL, 4, small_block);
    EXPECT_NO_THROW(failing.prime());
    std::vector<std::uint8_t> out(100);
    try {
        failing.read(out);
        ADD_FAILURE() << "the failure was lost";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "image.bin: Input/output error");
    }
}

ExpectedContent content_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.size(), CRC32_2().from_array(bytes)};
}

class ParallelDeflateArchive : public ::testing::Test {
protected:
    TempDir dir;
};

// What three other readers make of an archive: Python's zipfile (each
// entry's bytes, CRC, and no extra field, ZIP64 or other, in either header),
// unzip's test, and libarchive through bsdtar, from the file (central
// directory) and from a pipe (local headers in order). `entries` are the
// names in the archive's order, each with the file it must hold.
void expect_every_reader_reads(const std::string& archive,
                               const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> args = {"-c", R"(
import struct, sys, zipfile
archive, expected = sys.argv[1], sys.argv[2:]
data = open(archive, "rb").read()
with zipfile.ZipFile(archive) as z:
    names = [i.filename for i in z.infolist()]
    assert names == expected[0::2], names
    for info, path in zip(z.infolist(), expected[1::2]):
        assert z.read(info) == open(path, "rb").read(), info.filename
        assert info.compress_type == zipfile.ZIP_DEFLATED, info.filename
        local_extra = struct.unpack("<H", data[info.header_offset + 28:info.header_offset + 30])[0]
        assert info.extra == b"" and local_extra == 0, info.filename
print("ok")
)",
                                     archive};
    for (const auto& [name, path] : entries) {
        args.push_back(name);
        args.push_back(path);
    }
    const auto python = run_program("/usr/bin/python3", args);
    EXPECT_EQ(python.out, "ok\n") << python.err;
    const auto tested = run_program("unzip", {"-tq", archive});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
    for (const auto& [name, path] : entries) {
        const std::string want = test::read_text(path);
        const auto seekable = run_program("bsdtar", {"-xOf", archive, name});
        EXPECT_TRUE(seekable.status == 0 && seekable.out == want) << name << ": " << seekable.err;
        const auto streamed = run_program("/bin/sh", {"-c", R"(bsdtar -xOf - "$1" <"$0")", archive, name});
        EXPECT_TRUE(streamed.status == 0 && streamed.out == want) << name << ": " << streamed.err;
    }
}

TEST_F(ParallelDeflateArchive, TheSameArchiveOnOneThreadAndOnManyAndEveryReaderReadsIt) {
    std::vector<std::uint8_t> image = text_like(std::size_t{3} * 1024 * 1024 + 12345);
    const std::vector<std::uint8_t> tail = noise(700000);
    image.insert(image.end(), tail.begin(), tail.end());
    write_bytes(dir / "image.bin", image);
    const std::vector<std::uint8_t> small = text_like(300);
    write_bytes(dir / "small.txt", small);
    std::vector<std::vector<std::uint8_t>> written;
    for (const unsigned threads : {1u, 8u}) {
        const std::string archive = dir / ("t" + std::to_string(threads) + ".zip");
        ZipArchive zip(archive, {}, ZipArchive::DateZone::utc, threads);
        zip.add_file("small.txt", dir / "small.txt", content_of(small), 1700000000);
        zip.add_file("image.bin", dir / "image.bin", content_of(image), 1700000000);
        zip.close();
        written.push_back(read_bytes(archive));
    }
    EXPECT_EQ(written[0], written[1]) << "1 thread and 8 threads";
    expect_every_reader_reads(dir / "t8.zip",
                              {{"small.txt", dir / "small.txt"}, {"image.bin", dir / "image.bin"}});
}

#ifndef _WIN32  // cores pinned by taskset, a run held by strace and stopped by signals, rusage
class ParallelDeflateRun : public ::testing::Test {
protected:
    std::vector<std::string> pack(const std::string& image) const {
        return {"pack", "ota",        "pkg", "--app1_start_address", "0x0", "--app1_version",
                "0x1",  "--app1_bin", image};
    }
    TempDir dir;
    TempDir aside;  // traces and outputs, outside the folder a run works in
};

// The cores a run may use change nothing: the package of one core and the
// package of all of them are the same bytes, and inspect passes it.
TEST_F(ParallelDeflateRun, APackageOnOneCoreIsThePackageOnAll) {
    if (run_program("taskset", {"-p", std::to_string(::getpid())}).status != 0)
        GTEST_SKIP() << "taskset is not installed";
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed))
        ++first;
    write_bytes(dir / "app.bin", text_like(std::size_t{2} * 1024 * 1024 + 999));
    std::vector<std::vector<std::uint8_t>> packages;
    for (const bool pinned : {true, false}) {
        std::vector<std::string> args = {"SOURCE_DATE_EPOCH=1700000000"};
        if (pinned) args.insert(args.end(), {"taskset", "-c", std::to_string(first)});
        args.emplace_back(VORLAX_BINARY);
        for (const std::string& word : pack("app.bin"))
            args.push_back(word);
        const auto r = run_program("env", args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        packages.push_back(read_bytes(dir / "pkg.zip"));
    }
    EXPECT_EQ(packages[0], packages[1]);
    const auto inspected = run_vorlax({"inspect", "pkg.zip"}, dir.path());
    EXPECT_EQ(inspected.status, 0) << inspected.out << inspected.err;
}

// The names in `folder` and the bytes of each file.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found[entry.path().filename().string()] =
            entry.is_regular_file() ? test::read_text(entry.path()) : "<folder>";
    return found;
}

// strace parks the run as it enters its 4th pwrite: the archive is written
// in 256 KiB pieces, after the record's entry and its header (two writes),
// so the run is half a MiB into the image's deflated stream, about a fifth of
// it, with the workers busy. The stop then ends the run by its signal, and
// the folder holds exactly what it held before.
TEST_F(ParallelDeflateRun, AStopWhileTheWorkersDeflateLeavesNothing) {
    if (run_program("strace", {"-f", "-o", "/dev/null", "true"}).status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    write_bytes(dir / "app.bin", text_like(std::size_t{8} * 1024 * 1024));
    write_text(dir / "pkg.zip", "the previous package");
    const std::map<std::string, std::string> before = contents(dir.path());

    const std::string trace = aside / "trace";
    // LeakSanitizer cannot run under ptrace.
    const char* asan = std::getenv("ASAN_OPTIONS");  // NOLINT(concurrency-mt-unsafe): no other thread
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     R"(cd "$0" && exec "$@")",
                                     dir.path(),
                                     "/usr/bin/env",
                                     "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0",
                                     "strace",
                                     "-f",
                                     "-o",
                                     trace,
                                     "-e",
                                     "trace=pwrite64",
                                     "-e",
                                     "inject=pwrite64:signal=SIGSTOP:when=4",
                                     VORLAX_BINARY};
    for (const std::string& word : pack("app.bin"))
        argv.push_back(word);
    tools::ChildStreams streams;
    streams.output = aside / "run.out";
    const pid_t child = tools::spawn_child(argv, streams);

    pid_t held = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         held == 0 && std::chrono::steady_clock::now() < deadline;) {
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);)
            if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) held = std::stoi(line);
        if (held == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_NE(held, 0) << "the run was never held: " << test::read_text(aside / "run.out");
    const auto threads = std::distance(fs::directory_iterator("/proc/" + std::to_string(held) + "/task"), {});
    if (usable_cpu_count() > 1) {
        EXPECT_GT(threads, 1) << "no worker deflates beside the run's own thread";
    }
    ASSERT_EQ(::kill(held, SIGINT), 0);
    ASSERT_EQ(::kill(held, SIGCONT), 0);
    EXPECT_EQ(tools::wait_child(child), 128 + SIGINT) << test::read_text(aside / "run.out");
    EXPECT_EQ(contents(dir.path()), before);
}

// The peak resident memory of one run, as the kernel counts it for the
// child it reaps.
long peak_rss_kib(const std::vector<std::string>& args, const std::string& cwd, const TempDir& aside) {
    std::vector<std::string> argv = {VORLAX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    tools::ChildStreams streams;
    streams.output = aside / "peak.out";
    const pid_t child = tools::spawn_child(argv, streams, cwd);
    int status = 0;
    rusage usage{};
    EXPECT_EQ(::wait4(child, &status, 0, &usage), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_text(aside / "peak.out");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// The blocks in flight are bounded, so a 128 MiB image (sparse, so that the
// test stays quick; a thousand blocks, twenty times what may be in flight)
// costs the memory a 16 MiB one does. A run that held the image, or let the
// blocks read ahead of the deflaters pile up, grows by a good part of the
// 112 MiB between the two, far past the 4 MiB allowed.
TEST_F(ParallelDeflateRun, PeakMemoryDoesNotGrowWithTheImage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own bookkeeping grows with the run";
#endif
    std::map<std::string, long> peak;
    for (const auto& [name, size] :
         {std::pair{"16m.bin", std::uintmax_t{16} << 20}, std::pair{"128m.bin", std::uintmax_t{128} << 20}}) {
        { std::ofstream(dir / name, std::ios::binary); }
        fs::resize_file(dir / name, size);
        peak[name] = peak_rss_kib(pack(name), dir.path(), aside);
        fs::remove(dir / name);
    }
    EXPECT_LT(peak["128m.bin"], 64 * 1024) << "KiB";
    EXPECT_LT(peak["128m.bin"] - peak["16m.bin"], 4 * 1024) << "KiB: 16 MiB image " << peak["16m.bin"];
}
#endif

}  // namespace
}  // namespace vorlax
