// `ius serial-package`: a package's image sent straight from the package, its
// checks passed first, with exactly what `ius serial` sends for the image
// extracted from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/hex_text.h"
#include "crc/crc32_2.h"
#include "emulated_device.h"
#include "memory_line.h"
#include "os/file_io.h"
#include "serial/ius_serial.h"
#include "serial/serial_update.h"
#include "support/archive_oracle.h"
#ifndef _WIN32
#include "support/emulator_device.h"
#include "support/held_run.h"
#endif
#include "support/test_support.h"
#include "support/update_frames.h"
#include "support/zip_bytes.h"

namespace vorlax {
namespace {

using emulator::EmulatedDevice;
using emulator::MemoryLine;
using test::random_image;
using test::TempDir;

// One slot as the packages below carry it.
struct Slot {
    std::string name;
    std::string start_address, version;
    std::vector<std::uint8_t> image;
    std::string file() const { return name + ".bin"; }
};

// The packages of these tests, made once by the binary: one image, three
// images signed, and the three re-laid by hand: with app1 and app2 (of one
// size) in each other's place, and stored in place of deflated.
struct Packages {
    TempDir dir;
    std::vector<Slot> slots = {{"app1", "0x00010000", "0x00000100", random_image(5000, 1)},
                               {"app2", "0x00020000", "0x00000201", random_image(5000, 2)},
                               {"image_update", "0x00030000", "0x00000302", random_image(9000, 3)}};
    // libarchive's reading of three.zip.
    std::vector<test::ExtractedEntry> entries;

    Packages() {
        for (const Slot& s : slots)
            test::write_bytes(dir / s.file(), s.image);
        run({"keys", "generate-private-key", path("own.pem")});
        run({"keys", "generate-public-key", path("own"), "--private_key", path("own.pem")});
        run({"keys", "generate-private-key", path("other.pem")});
        std::vector<std::string> three = {"pack", "otawithsigning", path("three"), "--private_key",
                                          path("own.pem")};
        for (const Slot& s : slots) {
            for (const std::string& word :
                 {"--" + s.name + "_start_address", s.start_address, "--" + s.name + "_version", s.version,
                  "--" + s.name + "_bin", path(s.file())})
                three.push_back(word);
        }
        run(three);
        run({"pack", "ota", path("one"), "--app1_start_address", slots[0].start_address, "--app1_version",
             slots[0].version, "--app1_bin", path(slots[0].file())});
        const test::Extraction read = test::libarchive_read_file(path("three.zip"));
        if (!read.error.empty() || read.entries.size() != 5)
            throw std::runtime_error("three.zip: " + read.error);
        entries = read.entries;
        repack("swapped.zip", {"dfu_setting.dat", "app2.bin", "app1.bin", "image_update.bin", "config.txt"});
        repack("stored.zip", {"dfu_setting.dat", "app1.bin", "app2.bin", "image_update.bin", "config.txt"},
               false);
    }

    // three.zip's entries in the order of `names`, with `change` applied to
    // their contents first; returns the package's path.
    std::string repack(const std::string& name, const std::vector<std::string>& names, bool deflate = true,
                       const std::function<void(const std::string&, std::string&)>& change = {}) const {
        std::vector<test::ZipEntryPlan> plans;
        for (const std::string& entry : names) {
            for (const test::ExtractedEntry& e : entries) {
                if (e.name != entry) continue;
                test::ZipEntryPlan plan;
                plan.name = e.name;
                plan.content = e.data;
                plan.deflate = deflate;
                if (change) change(e.name, plan.content);
                plans.push_back(std::move(plan));
            }
        }
        test::write_text(dir / name, test::zip_of(plans));
        return dir / name;
    }
    // In this process: the commands make the inputs, no process is the point.
    // Every path is given in full.
    void run(const std::vector<std::string>& args) const {
        const test::RunResult r = test::run_cli_here(args);
        if (r.status != 0) throw std::runtime_error(args[0] + " " + args[1] + ": " + r.err);
    }
    std::string path(const std::string& name) const { return dir / name; }
    const Slot& slot(const std::string& name) const {
        for (const Slot& s : slots)
            if (s.name == name) return s;
        throw std::runtime_error("no slot " + name);
    }

    static const Packages& get() {
        static const Packages packages;
        return packages;
    }
};

// One update over an in-memory line to the emulated device, in virtual time;
// `before` (if set) sees each frame before the device does.
struct MemoryRun {
    EmulatedDevice device{{}, "", nullptr, nullptr};
    std::function<void(const MemoryLine::Frame&)> before;
    MemoryLine line{[this](const MemoryLine::Frame& f) {
        if (before) before(f);
        return device.handle(f);
    }};
    std::ostringstream out;
    std::ostringstream err;
    Warnings warnings{err};
    std::string failure;

    ProgressBar::Now clock() {
        return [this] { return ProgressBar::Clock::time_point(line.now()); };
    }
    MemoryRun& package(const SerialPackageTexts& texts) {
        try {
            run_serial_package_update(texts, line, clock(), out, 80, warnings);
        } catch (const Error& e) {
            failure = e.what();
        }
        return *this;
    }
    MemoryRun& image(const std::string& path, const Slot& slot) {
        try {
            run_serial_update({path, slot.start_address, slot.version, "memory"}, line, clock(), out, 80,
                              warnings);
        } catch (const Error& e) {
            failure = e.what();
        }
        return *this;
    }
};

SerialPackageTexts texts_of(const std::string& package, OptionText slot = std::nullopt) {
    SerialPackageTexts t;
    t.package = package;
    t.serial_port = "memory";
    t.slot = std::move(slot);
    return t;
}

TEST(SerialPackage, SendsWhatIusSerialSendsForTheExtractedImage) {
    const Packages& p = Packages::get();
    struct Case {
        std::string package;
        OptionText slot;
        std::string sent;  // the slot whose image the device must get
    };
    for (const Case& c :
         {Case{"one.zip", std::nullopt, "app1"}, Case{"three.zip", "app1", "app1"},
          Case{"three.zip", "app2", "app2"}, Case{"three.zip", "image_update", "image_update"},
          // The image entries out of the record's order, app1 and app2 of one size.
          Case{"swapped.zip", "app1", "app1"}, Case{"swapped.zip", "app2", "app2"},
          Case{"stored.zip", "image_update", "image_update"}}) {
        const std::string how = c.package + " " + c.slot.value_or("(no --slot)");
        const Slot& slot = p.slot(c.sent);
        MemoryRun from_package;
        from_package.package(texts_of(p.path(c.package), c.slot));
        ASSERT_EQ(from_package.failure, "") << how;

        // The image as libarchive extracts it, sent by `ius serial` with the values given to pack.
        TempDir extracted;
        const test::Extraction entries = test::libarchive_read_file(p.path(c.package));
        for (const test::ExtractedEntry& e : entries.entries)
            test::write_text(extracted / e.name, e.data);
        MemoryRun from_image;
        from_image.image(extracted / slot.file(), slot);
        ASSERT_EQ(from_image.failure, "") << how;

        EXPECT_EQ(from_package.device.image(), slot.image) << how;
        EXPECT_EQ(from_package.line.frames(), from_image.line.frames()) << how;
        EXPECT_EQ(from_package.out.str(), from_image.out.str()) << how;
        EXPECT_EQ(from_package.line.now(), from_image.line.now()) << how;
        EXPECT_EQ(from_package.err.str(), "") << how;
    }
}

TEST(SerialPackage, SlotChoiceIsAUsageErrorNamingTheSlotsDescribed) {
    const Packages& p = Packages::get();
    struct Case {
        std::string package;
        std::vector<std::string> slot;
        std::string message;
    };
    for (const Case& c : {
             Case{"three.zip",
                  {},
                  "--slot is needed: the package's record describes app1, app2 and image_update"},
             Case{"one.zip",
                  {"--slot", "app2"},
                  "--slot app2: the package's record describes no image there; it describes app1"},
             Case{"three.zip",
                  {"--slot", "bank1"},
                  "--slot bank1: the package's record describes no image there; it describes app1, app2 and "
                  "image_update"},
         }) {
        TempDir dir;
        std::vector<std::string> args = {"ius", "serial-package", p.path(c.package), "--serial_port",
                                         dir / "ttyNONE"};
        args.insert(args.end(), c.slot.begin(), c.slot.end());
        const test::RunResult r = test::run_vorlax(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("\n" + c.message + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Nothing reaches the line, the port is not even opened, when the package
// fails a check or its signature is required and not verified.
TEST(SerialPackage, RefusedPackageIsNotSent) {
    const Packages& p = Packages::get();
    const std::vector<std::string> order = {"dfu_setting.dat", "app1.bin", "app2.bin", "image_update.bin",
                                            "config.txt"};
    // One byte of the record or of an image changed, the archive's own CRC-32 made to match.
    const auto flipped = [](const std::string& entry, std::size_t at) {
        return [entry, at](const std::string& name, std::string& content) {
            if (name == entry) content[at] = static_cast<char>(content[at] ^ 0x01);
        };
    };
    const std::string record_changed =
        p.repack("record_changed.zip", order, true, flipped("dfu_setting.dat", 60));
    const std::string image_changed = p.repack("image_changed.zip", order, true, flipped("app2.bin", 100));
    const std::string record = p.repack("record_alone.zip", {"dfu_setting.dat"});
    test::write_text(p.path("dfu_setting.dat"), p.entries[0].data);
    struct Case {
        std::string package;
        OptionText key;
        bool require;
        std::string message;  // empty: sent
        std::string warned{};
    };
    const std::string own = p.path("own.pem");
    const std::string other = p.path("other.pem");
    for (const Case& c : {
             Case{record_changed,
                  {},
                  false,
                  record_changed + ": the package fails its checks, not sent: record_crc"},
             Case{image_changed,
                  {},
                  false,
                  image_changed + ": the package fails its checks, not sent: app2_image"},
             Case{record,
                  {},
                  false,
                  record + ": the package fails its checks, not sent: entries, app1_image, app2_image, "
                           "image_update_image"},
             Case{p.path("dfu_setting.dat"), {}, false, p.path("dfu_setting.dat") + ": not an OTA package"},
             Case{p.path("three.zip"), other, false,
                  p.path("three.zip") + ": the package fails its checks, not sent: signature"},
             Case{p.path("three.zip"),
                  {},
                  true,
                  p.path("three.zip") + ": the package's signature is not verified, not sent "
                                        "(--require_signature): signed; give "
                                        "--public_key to verify the signature"},
             Case{p.path("one.zip"), own, true,
                  p.path("one.zip") +
                      ": the package's signature is not verified, not sent (--require_signature): unsigned: "
                      "the "
                      "signature field is erased, so there is nothing to verify with " +
                      own,
                  "warning: " + p.path("one.zip") +
                      ": signature: unsigned: the signature field is erased, so there is nothing to verify "
                      "with " +
                      own + "\n"},
             Case{p.path("three.zip"), own, true, ""},
             Case{p.path("one.zip"), {}, false, ""},
         }) {
        const std::string how = c.package + (c.key ? " with " + *c.key : "") + (c.require ? " required" : "");
        SerialPackageTexts texts = texts_of(c.package, "app1");
        texts.public_key = c.key;
        texts.require_signature = c.require;
        MemoryRun run;
        run.package(texts);
        EXPECT_EQ(run.failure, c.message) << how;
        EXPECT_EQ(run.err.str(), c.warned) << how;
        if (!c.message.empty()) {
            EXPECT_EQ(run.line.opens(), 0u) << how;
            EXPECT_EQ(run.out.str(), "") << how;
        } else {
            EXPECT_EQ(run.device.image(), p.slot("app1").image) << how;
        }
    }
}

// 4 MB whose record states its true 4.1 GB is refused by that size, before
// any of it is inflated and before the port is opened.
TEST(SerialPackage, ADeflateBombIsRefusedAtOnce) {
    const Packages& p = Packages::get();
    test::write_text(p.path("bomb.zip"), test::record_bomb_package(4'100'000'000));
    MemoryRun run;
    run.package(texts_of(p.path("bomb.zip")));
    EXPECT_EQ(run.failure,
              p.path("bomb.zip") + ": the package fails its checks, not sent: archive_layout, record_entry");
    EXPECT_EQ(run.line.opens(), 0u);
}

// The boot settings record the device holds decides: a package whose image
// belongs in another bank, or would roll a bank back, reaches no line; its
// public key field is the key the signature must verify with.
TEST(SerialPackage, TheDeviceRecordRefusesAPackageForAnotherBankOrAnOlderVersion) {
    const Packages& p = Packages::get();
    TempDir records;
    // three.zip: app1 at 0x00010000 version 0x100, app2 at 0x00020000 version 0x201,
    // image_update at 0x00030000 version 0x302.
    const auto device_record = [&p, &records](const std::string& name, const std::string& bank1_version,
                                              const std::string& bank2_start) {
        const std::vector<std::string> bank1 = {
            "--bank1_start_address", "0x00010000", "--bank1_version", bank1_version,
            "--bank1_activation",    "yes",        "--bank1_bin",     p.path("app1.bin")};
        const std::vector<std::string> others = {
            "--bank2_start_address",        bank2_start,  "--bank2_version",        "0x00000200",
            "--image_update_start_address", "0x00030000", "--image_update_version", "0x00000302"};
        std::vector<std::string> args = {"bootsetting", "generate", records / name, "--public_key_file",
                                         p.path("own.bin")};
        args.insert(args.end(), bank1.begin(), bank1.end());
        args.insert(args.end(), others.begin(), others.end());
        p.run(args);
        return records / name;
    };
    const std::string matching = device_record("matching.bin", "0x000000ff", "0x00020000");
    const std::string elsewhere = device_record("elsewhere.bin", "0x000000ff", "0x00028000");
    const std::string newer = device_record("newer.bin", "0x00000101", "0x00020000");
    const std::string package = p.path("three.zip");
    const std::string refused = package + ": the package fails its checks, not sent: device_record";
    const std::string same_version = "warning: " + package + ": device_record: against ";
    struct Case {
        const char* what;
        std::string record;
        bool allow_downgrade;
        std::string message;  // empty: sent
    };
    for (const Case& c : {
             Case{"every image where its bank starts", matching, false, ""},
             Case{"app2 for another address than bank 2's", elsewhere, false, refused},
             Case{"app1 older than bank 1's", newer, false, refused},
             Case{"app1 older than bank 1's, downgrade allowed", newer, true, ""},
         }) {
        SCOPED_TRACE(c.what);
        SerialPackageTexts texts = texts_of(package, "app1");
        texts.device_record = c.record;
        texts.allow_downgrade = c.allow_downgrade;
        texts.public_key = c.record;
        texts.require_signature = true;
        MemoryRun run;
        run.package(texts);
        EXPECT_EQ(run.failure, c.message);
        if (c.message.empty()) {
            EXPECT_EQ(run.device.image(), p.slot("app1").image);
            // image_update is of the version its slot holds already.
            EXPECT_TRUE(run.err.str().starts_with(same_version + c.record + ": ")) << run.err.str();
            EXPECT_NE(
                run.err.str().find("image_update starts at 0x00030000 as image_update does, version "
                                   "0x00000302 equals image_update's 0x00000302: the same version again"),
                std::string::npos)
                << run.err.str();
        } else {
            EXPECT_EQ(run.line.opens(), 0u);
            EXPECT_TRUE(run.line.frames().empty());
            EXPECT_EQ(run.out.str(), "");
        }
    }
}

std::vector<std::string> opcodes_sent(const MemoryLine& line) {
    std::vector<std::string> names;
    for (const MemoryLine::Frame& frame : line.frames())
        names.push_back(emulator::op_name(frame[1]));
    return names;
}

// The package is held open from its checks to the last block: what is sent
// is read there, and a package changed in place while it is sent fails
// before the device is asked to validate, as an image file does.
TEST(SerialPackage, PackageChangedWhileSentFailsBeforeValidation) {
    const Packages& p = Packages::get();
    const std::vector<std::uint8_t>& app1 = p.slot("app1").image;
    std::vector<std::uint8_t> changed = app1;
    changed[300] ^= 0x01;
    struct Case {
        const char* how;
        std::string from;                                // the package copied
        std::function<void(const std::string&)> change;  // done to the copy once the init packet is sent
        std::string failure;                             // after the copy's path; empty: completes
    };
    const auto data_of_app1 = [](const std::string& path) {
        const std::string bytes = test::read_text(path);
        return bytes.find("app1.bin") + std::string("app1.bin").size();  // the local header's name
    };
    std::vector<Case> cases = {
        Case{"rewritten in place", "stored.zip",
             [&](const std::string& path) {
                 const std::size_t at = data_of_app1(path) + 300;
                 std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                 file.seekp(static_cast<std::streamoff>(at));
                 file.put(static_cast<char>(changed[300]));
                 ASSERT_TRUE(file.flush().good());
             },
             ": the file changed while the image was sent (measured 5000 bytes with CRC " +
                 hex_word(CRC32_2().from_array(app1)) + ", read 5000 bytes with CRC " +
                 hex_word(CRC32_2().from_array(changed)) + ")"},
        Case{"cut short", "three.zip",
             [&](const std::string& path) { std::filesystem::resize_file(path, data_of_app1(path) + 100); },
             ": the file changed while the image was sent (its entry 'app1.bin' no longer reads: "},
    };
    // Windows refuses to replace a file that is open.
#ifndef _WIN32
    cases.push_back(Case{"another renamed over it", "three.zip",
                         [&](const std::string& path) {
                             test::write_text(path + ".new", test::read_text(p.path("swapped.zip")));
                             std::filesystem::rename(path + ".new", path);
                         },
                         ""});
#endif
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "fw.zip";
        test::write_text(path, test::read_text(p.path(c.from)));
        MemoryRun run;
        run.before = [&](const MemoryLine::Frame& frame) {
            if (frame[1] == static_cast<std::uint8_t>(OP_CODE::InitPkt)) c.change(path);
        };
        run.package(texts_of(path, "app1"));
        if (c.failure.empty()) {
            EXPECT_EQ(run.failure, "") << c.how;
            EXPECT_EQ(run.device.image(), app1) << c.how;
            continue;
        }
        EXPECT_EQ(run.failure.rfind(path + c.failure, 0), 0u) << c.how << ": " << run.failure;
        const std::vector<std::string> sent = opcodes_sent(run.line);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "PostValidate"), 0) << c.how;
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "ActivateReset"), 0) << c.how;
    }
}

#ifndef _WIN32  // the emulator on a pseudo-terminal; tests/windows/serial.sh updates through a COM port
// Its lines with the figures of time left out: the rates, the time left and taken.
std::string without_times(const std::string& out) {
    return std::regex_replace(out, std::regex(R"([0-9.]+ [KM]iB/s|[0-9]+:[0-9]+ left|in [0-9.]+s)"), "#");
}

// The command itself against the emulator: the frames the device logs, CRCs
// and all, and the lines printed are those of `ius serial` given the image
// and the record's values.
TEST(SerialPackagePort, UpdateThroughTheBinaryIsTheUpdateOfIusSerial) {
    const Packages& p = Packages::get();
    const Slot& app2 = p.slot("app2");
    const test::EmulatorDevice from_package;
    const test::EmulatorDevice from_image;
    const test::RunResult a = test::run_without_pauses(
        {VORLAX_BINARY, "ius", "serial-package", p.path("three.zip"), "--slot", "app2", "--public_key",
         p.path("own.pem"), "--require_signature", "--serial_port", from_package.emulator.port()});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    const test::RunResult b = test::run_without_pauses(
        {VORLAX_BINARY, "ius", "serial", p.path(app2.file()), "--app_start_address", app2.start_address,
         "--app_version", app2.version, "--serial_port", from_image.emulator.port()});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(from_package.log(), from_image.log());
    EXPECT_EQ(from_package.received(), app2.image);
    EXPECT_EQ(without_times(a.out), without_times(b.out));
}

// AddressSanitizer keeps freed memory in quarantine: a peak there counts every
// frame's answer ever received.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// The VmHWM line of /proc/PID/status: the run's peak resident set, in KiB.
long peak_kib(pid_t pid) {
    std::istringstream status(test::read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The binary against the emulator, killed once the whole image is sent (as
// it waits for the validation's answer): memory is as flat
// for a 1 MiB image as for one block, and at no point did the run create a
// file, so nothing extracted is left after the kill, or anywhere.
TEST(SerialPackagePort, ImageIsStreamedFromThePackageWithFlatMemoryAndNoCopy) {
    if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
    const Packages& p = Packages::get();
    struct Held {
        long peak = 0;
        std::string trace;
    };
    const auto held_run = [&](std::size_t size) {
        TempDir dir;
        test::write_bytes(dir / "app.bin", random_image(size, 7));
        p.run({"pack", "ota", dir / "fw", "--app1_start_address", "0x00010000", "--app1_version",
               "0x00000100", "--app1_bin", dir / "app.bin"});
        // The device keeps the run waiting for the validation's answer, which
        // comes after the whole image: traced, not held, so that strace stops
        // the run only at the calls it logs.
        test::EmulatorDevice device({"--delay", "PostValidate=60000"});
        test::HeldRun run(
            {},
            {VORLAX_BINARY, "ius", "serial-package", dir / "fw.zip", "--serial_port", device.emulator.port()},
            {.traced = "openat,open,creat,memfd_create,mkdir,mkdirat,rename,renameat2,link,linkat",
             .sleeps_skipped = true});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (device.log().find("\nPostValidate\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_NE(device.log().find("\nPostValidate\n"), std::string::npos) << run.report();
        Held h{peak_kib(run.pid()), ""};
        EXPECT_NE(device.log().find("Pkt_header " + std::to_string(size - 4096) + " 4096"),
                  std::string::npos);
        run.kill();
        EXPECT_EQ(run.wait(), 128 + SIGKILL);
        h.trace = run.trace();
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"app.bin", "fw.zip"}));
        return h;
    };
    const Held small = held_run(4096);
    const Held big = held_run(std::size_t{1} << 20);
    EXPECT_GT(small.peak, 0);
    // An extracted copy in memory would add 1024 KiB.
    if (!SANITIZED) {
        EXPECT_LT(big.peak - small.peak, 512)
            << "peak " << small.peak << " KiB for 4 KiB, " << big.peak << " KiB for 1 MiB";
    }
    for (const std::string& trace : {small.trace, big.trace}) {
        std::istringstream lines(trace);
        int package_opens = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("fw.zip\"") != std::string::npos && line.find("openat(") != std::string::npos)
                ++package_opens;
            EXPECT_EQ(line.find("O_CREAT"), std::string::npos) << line;
            EXPECT_EQ(line.find("O_TMPFILE"), std::string::npos) << line;
            for (const char* call : {"memfd_create(", "creat(", "mkdir", "rename", "link"})
                EXPECT_EQ(line.find(call), std::string::npos) << line;
        }
        EXPECT_EQ(package_opens, 1) << trace;
    }
}
#endif

}  // namespace
}  // namespace vorlax
