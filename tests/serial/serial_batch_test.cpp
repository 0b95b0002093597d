#include <gtest/gtest.h>

#ifndef _WIN32  // the emulator is a Linux program on a pseudo-terminal
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "child_process.h"
#include "serial/ius_serial.h"
#include "serial/serial_package.h"
#include "serial/serial_update.h"
#include "support/emulator_device.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::expected_frames;
using test::lines_of;
using test::random_image;
using test::TempDir;
using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Device : test::EmulatorDevice {
    using EmulatorDevice::EmulatorDevice;
    const std::string& port() const { return emulator.port(); }
    // The tool's frames: once the tool has put the port back to the
    // terminal's settings, the line echoes the answers still on their way,
    // which the emulator logs as frames of no known opcode.
    std::size_t frame_count() const {
        const std::vector<std::string> lines = lines_of(log());
        return static_cast<std::size_t>(
            std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("opcode ", 0) == 0; }) -
            lines.begin());
    }
};

// CRC-32/MPEG-2 bit by bit (polynomial 0x04C11DB7, no reflection), as the
// boot loader's documentation gives it.
std::uint32_t crc32_mpeg2(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t b : bytes) {
        crc ^= static_cast<std::uint32_t>(b) << 24;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

std::string python_sha256(const std::string& path) {
    const auto r = test::run_program(
        "/usr/bin/python3",
        {"-c", "import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())", path});
    return r.out.substr(0, 64);
}

// One in-process run of `ius serial`, as its command gives it the streams.
struct UpdateRun {
    std::ostringstream out;
    std::ostringstream err;
    std::string failure;  // the message it failed with, or empty
    bool usage = false;

    UpdateRun(const std::string& image, const SerialRunOptions& options, unsigned columns = 0) {
        Warnings warnings(err);
        try {
            run_serial_update({image, "0x00010000", "0x00000100", ""}, options, out, err, columns, warnings);
        } catch (const UsageError& e) {
            failure = e.what();
            usage = true;
        } catch (const Error& e) {
            failure = e.what();
        }
    }
};

// The report's keys as the manual's table describes them, in its order.
std::vector<std::string> manual_report_keys() {
    const std::string manual = test::read_text(std::string(VORLAX_SOURCE_DIR) + "/docs/manual.md");
    const std::size_t section = manual.find("\n### On a production line\n");
    const std::size_t table = manual.find("\n| Key | Value |\n", section);
    std::vector<std::string> keys;
    if (section == std::string::npos || table == std::string::npos) return keys;
    std::istringstream rows(manual.substr(table + 1));
    for (std::string row; std::getline(rows, row) && row.rfind('|', 0) == 0;)
        if (row.rfind("| `", 0) == 0) keys.push_back(row.substr(3, row.find('`', 3) - 3));
    return keys;
}

std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> out;
    for (const std::string& line : lines_of(text))
        out.push_back(Json::parse(line));  // throws on any line that is not one JSON object
    return out;
}

// Devices that complete beside devices that fail every way a device fails:
// each good one gets exactly its frames and the image, each bad one its own
// failure, and the report has every device's line with every key.
TEST(SerialBatch, EachDeviceEndsOnItsOwn) {
    TempDir dir;
    const std::size_t size = 3 * 4096 + 1000;
    const std::vector<std::uint8_t> image = random_image(size, 3);
    test::write_bytes(dir / "app.bin", image);
    struct Case {
        std::vector<std::string> faults;
        std::string
            failure;  // a regex of the summary's text after "PORT: "; empty for a device that completes
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{}, ""},
        {{"--result", "Pkt_header=1"}, "failed: Pkt_header response fail\\."},
        {{"--hangup_after", "20"}, "failed: exception : .*: the device has disconnected"},
        {{}, "failed: exception : .*: the port is in use by another program"},
    };
    std::vector<std::unique_ptr<Device>> devices;
    SerialRunOptions options;
    options.timing = test::short_pause();
    for (const Case& c : cases) {
        devices.push_back(std::make_unique<Device>(c.faults));
        options.ports.push_back(devices.back()->port());
    }
    SERIAL_TRANSPORT holder(devices[4]->port(), IUS_SERIAL::BAUDRATE);
    holder.open();
    options.report = dir / "report.jsonl";
    test::write_text(options.report, "an earlier line\n");
    const auto before = std::chrono::system_clock::now();
    const UpdateRun run(dir / "app.bin", options);
    const auto after = std::chrono::system_clock::now();

    EXPECT_EQ(run.failure, "3 of 5 devices failed");
    const std::string out = run.out.str();
    EXPECT_EQ(out.find_first_of("\r\x1b"), std::string::npos) << "no terminal: plain lines only";
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines.back(), "2 of 5 devices updated");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        const Device& d = *devices[i];
        const std::string& summary = lines[lines.size() - 1 - cases.size() + i];
        const std::string text = cases[i].failure.empty() ? "ok in [0-9]+\\.[0-9]{2} s" : cases[i].failure;
        EXPECT_TRUE(std::regex_match(
            summary, std::regex(std::regex_replace(d.port(), std::regex("[/.]"), "\\$&") + ": " + text)))
            << summary;
        if (!cases[i].failure.empty()) continue;
        EXPECT_EQ(d.received(), image);
        EXPECT_EQ(d.frames(), expected_frames(size));
        // Its own lines, headed by its port: the start, each tenth, the end.
        std::vector<std::string> own;
        for (const std::string& l : lines)
            if (l.rfind(d.port() + ": ", 0) == 0) own.push_back(l.substr(d.port().size() + 2));
        ASSERT_GE(own.size(), 3u);
        EXPECT_EQ(own.front(), "Serial Image Update In Progress: 13288 bytes");
        EXPECT_EQ(own[own.size() - 3], "100% (13288 of 13288 bytes)");
        EXPECT_TRUE(std::regex_match(own[own.size() - 2],
                                     std::regex("13288 bytes Image Update Complete in [0-9]+\\.[0-9]{2}s")));
    }
    EXPECT_EQ(devices[4]->log(), "") << "no frame may reach a port held by another program";

    // The report: the earlier line kept, then one line per device.
    const std::vector<std::string> report = lines_of(test::read_text(options.report));
    ASSERT_EQ(report.size(), 1 + cases.size());
    EXPECT_EQ(report[0], "an earlier line");
    const std::vector<std::string> keys = manual_report_keys();
    ASSERT_EQ(keys.size(), 17u);
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08x", crc32_mpeg2(image));
    const std::string sha = python_sha256(dir / "app.bin");
    ASSERT_EQ(sha.size(), 64u);
    std::map<std::string, Json> by_port;
    for (std::size_t i = 1; i < report.size(); ++i) {
        const Json line = Json::parse(report[i]);
        ASSERT_TRUE(line.is_object());
        std::vector<std::string> got;
        const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(report[i]);
        for (auto it = ordered.begin(); it != ordered.end(); ++it)
            got.push_back(it.key());
        EXPECT_EQ(got, keys) << "every key, in the manual's order";
        by_port[line["port"].get<std::string>()] = line;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        ASSERT_EQ(by_port.count(devices[i]->port()), 1u);
        const Json& l = by_port[devices[i]->port()];
        // A pseudo-terminal is no USB device and has no by-id link.
        EXPECT_TRUE(l["by_id"].is_null());
        EXPECT_TRUE(l["usb"].is_null());
        EXPECT_TRUE(l["package"].is_null());
        EXPECT_TRUE(l["package_sha256"].is_null());
        EXPECT_TRUE(l["slot"].is_null());
        EXPECT_EQ(l["image"], dir / "app.bin");
        EXPECT_EQ(l["image_sha256"], sha);
        EXPECT_EQ(l["start_address"], "0x00010000");
        EXPECT_EQ(l["version"], "0x00000100");
        EXPECT_EQ(l["image_crc"], crc);
        EXPECT_EQ(l["bytes"], size);
        const std::string started = l["started"];
        ASSERT_TRUE(
            std::regex_match(started, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")))
            << started;
        std::tm tm{};
        std::istringstream(started) >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
        const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
        EXPECT_GE(at, std::chrono::floor<std::chrono::seconds>(before));
        EXPECT_LE(at, after);
        EXPECT_TRUE(l["seconds"].is_number());
        EXPECT_GE(l["seconds"].get<double>(), 0.0);
        EXPECT_TRUE(std::regex_match(l["tool_version"].get<std::string>(), std::regex("\\d+\\.\\d+\\.\\d+")));
        if (cases[i].failure.empty()) {
            EXPECT_EQ(l["result"], "ok");
            EXPECT_TRUE(l["error"].is_null());
        } else {
            EXPECT_EQ(l["result"], "failed");
            EXPECT_TRUE(std::regex_match(l["error"].get<std::string>(),
                                         std::regex(cases[i].failure.substr(std::string("failed: ").size()))))
                << l["error"];
        }
    }
}

// A package is checked once and its slot's image sent to every device; the
// report names the package, the slot and the entry, with the SHA-256 of each
// as Python's zipfile and hashlib read them.
TEST(SerialBatch, PackageImageGoesToEveryDevice) {
    TempDir dir;
    const std::vector<std::uint8_t> app2 = random_image(6000, 12);
    test::write_bytes(dir / "one.bin", random_image(3000, 13));
    test::write_bytes(dir / "two.bin", app2);
    const test::RunResult packed =
        test::run_vorlax({"pack", "ota", "fw", "--app1_start_address", "0x00010000", "--app1_version",
                          "0x00000100", "--app1_bin", "one.bin", "--app2_start_address", "0x00020000",
                          "--app2_version", "0x00000201", "--app2_bin", "two.bin"},
                         dir.path());
    ASSERT_EQ(packed.status, 0) << packed.err;
    // The entry that holds app2's bytes, and the digests, by an independent reader.
    const auto oracle = test::run_program(
        "/usr/bin/python3", {"-c",
                             "import hashlib,sys,zipfile\n"
                             "z=zipfile.ZipFile(sys.argv[1])\n"
                             "want=open(sys.argv[2],'rb').read()\n"
                             "print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\n"
                             "for n in z.namelist():\n"
                             "    if z.read(n)==want: print(n); print(hashlib.sha256(want).hexdigest())\n",
                             dir / "fw.zip", dir / "two.bin"});
    const std::vector<std::string> facts = lines_of(oracle.out);
    ASSERT_EQ(facts.size(), 3u) << oracle.out << oracle.err;

    Device first;
    Device second;
    SerialPackageTexts texts;
    texts.package = dir / "fw.zip";
    texts.slot = "app2";
    SerialRunOptions options;
    options.ports = {first.port(), second.port()};
    options.report = dir / "report.jsonl";
    options.timing = test::short_pause();
    std::ostringstream out;
    std::ostringstream err;
    Warnings warnings(err);
    run_serial_package_update(texts, options, out, err, 0, warnings);
    EXPECT_EQ(first.received(), app2);
    EXPECT_EQ(second.received(), app2);
    const std::vector<std::string> report = lines_of(test::read_text(options.report));
    ASSERT_EQ(report.size(), 2u);
    for (const std::string& text : report) {
        const Json l = Json::parse(text);
        EXPECT_EQ(l.at("package"), dir / "fw.zip");
        EXPECT_EQ(l.at("package_sha256"), facts[0]);
        EXPECT_EQ(l.at("image"), facts[1]);
        EXPECT_EQ(l.at("image_sha256"), facts[2]);
        EXPECT_EQ(l.at("slot"), "app2");
        EXPECT_EQ(l.at("start_address"), "0x00020000");
        EXPECT_EQ(l.at("version"), "0x00000201");
        EXPECT_EQ(l.at("bytes"), app2.size());
        EXPECT_EQ(l.at("result"), "ok");
    }
}

// Two names of one device are refused before anything is read or sent, the
// message naming both.
TEST(SerialBatch, TwoNamesOfOneDeviceAreRefused) {
    TempDir dir;
    test::write_text(dir / "app.bin", "abc");
    Device device;
    std::filesystem::create_symlink(device.port(), dir / "board");
    const std::string relative = std::filesystem::relative(device.port()).string();
    struct Case {
        const char* name;
        std::vector<std::string> ports;
    };
    const std::vector<Case> cases = {
        {"a link and its target", {dir / "board", device.port()}},
        {"one name twice", {device.port(), device.port()}},
        {"a relative and an absolute path", {device.port(), relative}},
        {"one COM port in two forms", {"COM3", R"(\\.\com3)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerialRunOptions options;
        options.ports = c.ports;
        const UpdateRun run(dir / "nosuch.bin", options);
        EXPECT_TRUE(run.usage) << run.failure;
        EXPECT_EQ(run.failure, "--serial_port " + c.ports[0] + " and --serial_port " + c.ports[1] +
                                   " name the same device");
    }
    EXPECT_EQ(device.log(), "");
}

// Every line of --progress json is one event; per port they come in order:
// the start, progress up to the whole image, the texts the update prints,
// the end. With one port as with several.
TEST(SerialBatch, JsonProgressIsOneEventPerLine) {
    TempDir dir;
    const std::size_t size = 5 * 4096 + 7;
    test::write_bytes(dir / "app.bin", random_image(size, 5));
    for (const std::size_t count : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(std::to_string(count) + " ports");
        std::vector<std::unique_ptr<Device>> devices;
        devices.push_back(std::make_unique<Device>(std::vector<std::string>{"--jump", "ignore"}));
        if (count > 1) {
            devices.push_back(std::make_unique<Device>());
            devices.push_back(
                std::make_unique<Device>(std::vector<std::string>{"--result", "PostValidate=1"}));
        }
        SerialRunOptions options;
        options.progress = ProgressForm::json;
        // The first device never answers the jump request: its wait runs
        // out, shortened as the other devices answer at once.
        options.timing = test::short_pause();
        options.timing.jump_wait = 500ms;
        for (const auto& d : devices)
            options.ports.push_back(d->port());
        const UpdateRun run(dir / "app.bin", options, /*columns=*/80);
        EXPECT_EQ(run.failure, count == 1 ? "" : "1 of 3 devices failed");
        std::map<std::string, std::vector<Json>> events;
        for (const Json& e : json_lines(run.out.str()))
            events[e.at("port").get<std::string>()].push_back(e);
        ASSERT_EQ(events.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            SCOPED_TRACE("device " + std::to_string(i));
            const std::vector<Json>& got = events[devices[i]->port()];
            ASSERT_GE(got.size(), 3u);
            EXPECT_EQ(got.front(), (Json{{"event", "start"}, {"port", devices[i]->port()}, {"bytes", size}}));
            std::uint64_t sent = 0;
            std::vector<std::string> texts;
            for (std::size_t k = 1; k + 1 < got.size(); ++k) {
                if (got[k]["event"] == "message") {
                    EXPECT_EQ(got[k].size(), 3u);
                    texts.push_back(got[k].at("text"));
                    continue;
                }
                EXPECT_EQ(got[k]["event"], "progress");
                EXPECT_EQ(got[k].size(), 4u);
                EXPECT_EQ(got[k].at("bytes"), size);
                EXPECT_GT(got[k].at("sent").get<std::uint64_t>(), sent);
                sent = got[k].at("sent");
            }
            EXPECT_EQ(sent, size) << "the last block's progress is always told";
            EXPECT_EQ(texts, i == 0 ? std::vector<std::string>{"JumpToMasterBoot Not or Wrong Response."}
                                    : std::vector<std::string>{});
            const Json& end = got.back();
            EXPECT_EQ(end.at("event"), "end");
            EXPECT_EQ(end.size(), 5u);
            EXPECT_TRUE(end.at("seconds").is_number());
            if (i == 2) {
                EXPECT_EQ(end.at("result"), "failed");
                EXPECT_EQ(end.at("error"), "Post Validate response fail.");
            } else {
                EXPECT_EQ(end.at("result"), "ok");
                EXPECT_TRUE(end.at("error").is_null());
            }
        }
    }
}

// With one port, a report changes nothing a user sees: the same output and
// the same failure as without one.
TEST(SerialBatch, OnePortWithAReportShowsWhatItShowsWithout) {
    TempDir dir;
    test::write_bytes(dir / "app.bin", random_image(4097, 8));
    // The times and rates of two runs differ.
    const auto masked = [](const std::string& text) {
        return std::regex_replace(
            text, std::regex("[0-9.]+ (MiB|KiB|B)/s|[0-9]+:[0-9]{2} left|[0-9]+\\.[0-9]{2}s"), "T");
    };
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "refused activation" : "completed");
        Device device(fails ? std::vector<std::string>{"--result", "ActivateReset=5"}
                            : std::vector<std::string>{});
        SerialRunOptions options;
        options.ports = {device.port()};
        options.timing = test::short_pause();
        const UpdateRun today(dir / "app.bin", options);
        options.report = dir / (fails ? "failed.jsonl" : "ok.jsonl");
        const UpdateRun reported(dir / "app.bin", options);
        EXPECT_EQ(reported.failure, today.failure);
        EXPECT_EQ(today.failure, fails ? "ActivateReset response fail. error --> 5" : "");
        EXPECT_EQ(masked(reported.out.str()), masked(today.out.str()));
        EXPECT_EQ(reported.err.str(), today.err.str());
        const std::vector<std::string> lines = lines_of(test::read_text(options.report));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Json::parse(lines[0]).at("result"), fails ? "failed" : "ok");
    }
}

// A report that cannot be written is refused before any frame is sent.
TEST(SerialBatch, ReportThatCannotBeOpenedSendsNothing) {
    TempDir dir;
    test::write_text(dir / "app.bin", "abc");
    Device device;
    std::filesystem::create_directory(dir / "folder");
    SerialRunOptions options;
    options.ports = {device.port()};
    options.report = dir / "folder";
    const UpdateRun run(dir / "app.bin", options);
    EXPECT_EQ(run.failure, dir / "folder" + ": refused: a folder, not a file to append to");
    EXPECT_EQ(run.out.str(), "");
    EXPECT_EQ(device.log(), "");
}

// On a terminal every device has one progress line, redrawn in place and cut
// to the terminal's width however long its port's name.
TEST(SerialBatch, TerminalProgressLinesFitTheWidth) {
    TempDir dir;
    test::write_bytes(dir / "app.bin", random_image(std::size_t{6} * 4096, 9));
    std::vector<std::unique_ptr<Device>> devices;
    SerialRunOptions options;
    options.timing = test::short_pause();
    for (int i = 0; i < 2; ++i) {
        devices.push_back(std::make_unique<Device>(std::vector<std::string>{"--baud", "460800"}));
        const std::string link = dir / ("usb-ACME_Fixture_Adapter_with_a_long_name_" + std::to_string(i));
        std::filesystem::create_symlink(devices.back()->port(), link);
        options.ports.push_back(link);
    }
    constexpr unsigned columns = 50;
    const UpdateRun run(dir / "app.bin", options, columns);
    ASSERT_EQ(run.failure, "");
    const std::string out = run.out.str();
    std::size_t drawn = 0;
    // Each progress line ends with the erase to its end.
    for (std::size_t at = out.find("\x1b[K"); at != std::string::npos; at = out.find("\x1b[K", at + 1)) {
        const std::size_t begin = out.find_last_of("\nJ", at);
        const std::string line = out.substr(begin + 1, at - begin - 1);
        EXPECT_LT(line.size(), columns) << line;
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
        ++drawn;
    }
    EXPECT_GE(drawn, 4u);
    EXPECT_NE(out.find("\x1b[2A"), std::string::npos) << "the two lines are redrawn in place";
    EXPECT_TRUE(std::regex_search(lines_of(out).back(), std::regex("2 of 2 devices updated$")));
}

// A stop signal mid-run stops every device at once: at most the frame in
// flight is answered after it, the report says "stopped" for each device,
// and the run ends by the signal. The same under --watch, at the same time
// (each run has devices of its own, and mostly waits).
TEST(SerialBatch, StopSendsNothingMoreToAnyDevice) {
    const auto stopped_run = [](const bool watch) {
        SCOPED_TRACE(watch ? "--watch" : "a list of ports");
        TempDir dir;
        test::write_bytes(dir / "app.bin", random_image(std::size_t{8} * 4096, 10));
        std::vector<std::unique_ptr<Device>> devices;
        std::vector<std::string> argv = {
            VORLAX_BINARY, "ius",           "serial",     dir / "app.bin", "--app_start_address",
            "0x00010000",  "--app_version", "0x00000100", "--report",      dir / "report.jsonl"};
        for (int i = 0; i < 3; ++i) {
            devices.push_back(std::make_unique<Device>(std::vector<std::string>{"--baud", "115200"}));
            const std::string link = dir / ("board" + std::to_string(i));
            std::filesystem::create_symlink(devices.back()->port(), link);
            if (!watch) argv.insert(argv.end(), {"--serial_port", link});
        }
        if (watch) argv.insert(argv.end(), {"--watch", "--serial_port", dir / "board*"});
        tools::ChildStreams streams;
        streams.output = dir / "out.txt";
        const pid_t pid = tools::spawn_child(argv, streams);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        const auto all_busy = [&] {
            return std::all_of(devices.begin(), devices.end(),
                               [](const auto& d) { return d->frame_count() >= 10; });
        };
        while (!all_busy() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(all_busy()) << test::read_text(dir / "out.txt");
        ::kill(pid, SIGTERM);
        std::vector<std::size_t> at_stop(devices.size());
        std::transform(devices.begin(), devices.end(), at_stop.begin(),
                       [](const auto& d) { return d->frame_count(); });
        EXPECT_EQ(tools::wait_child(pid), 128 + SIGTERM);
        std::this_thread::sleep_for(300ms);
        for (std::size_t i = 0; i < devices.size(); ++i) {
            EXPECT_LE(devices[i]->frame_count(), at_stop[i] + 1) << "device " << i;
            EXPECT_LT(devices[i]->frame_count(), expected_frames(std::size_t{8} * 4096).size());
        }
        const std::vector<std::string> report = lines_of(test::read_text(dir / "report.jsonl"));
        ASSERT_EQ(report.size(), devices.size());
        for (const std::string& line : report) {
            const Json l = Json::parse(line);
            EXPECT_EQ(l.at("result"), "failed");
            EXPECT_EQ(l.at("error"), "stopped");
        }
    };
    std::thread watching(stopped_run, true);
    stopped_run(false);
    watching.join();
}

// --watch --count 3: a board present at the start, a board that appears
// later, and the first board again after it left (the emulator's --once
// removes its link as it ends, as a board that is unplugged). A port the
// pattern does not match is never touched.
TEST(SerialBatchWatch, UpdatesEachBoardAsItAppears) {
    TempDir dir;
    const std::vector<std::uint8_t> image = random_image(2 * 4096 + 5, 11);
    test::write_bytes(dir / "app.bin", image);
    Device other(std::vector<std::string>{"--link", dir / "other0"});
    auto first = std::make_unique<Device>(std::vector<std::string>{"--once", "--link", dir / "board0"});
    SerialRunOptions options;
    options.watch = true;
    options.count = 3;
    options.ports = {dir / "board*"};
    options.report = dir / "report.jsonl";
    options.timing = test::short_pause();
    std::unique_ptr<UpdateRun> run;
    std::thread watching([&] { run = std::make_unique<UpdateRun>(dir / "app.bin", options); });
    EXPECT_EQ(first->emulator.wait(), 0);
    EXPECT_EQ(first->received(), image);
    Device second(std::vector<std::string>{"--once", "--link", dir / "board1"});
    EXPECT_EQ(second.emulator.wait(), 0);
    EXPECT_EQ(second.received(), image);
    Device again(std::vector<std::string>{"--once", "--link", dir / "board0"});
    EXPECT_EQ(again.emulator.wait(), 0);
    EXPECT_EQ(again.received(), image);
    watching.join();
    EXPECT_EQ(run->failure, "");
    const std::vector<std::string> lines = lines_of(run->out.str());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "3 of 3 devices updated");
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(std::regex_match(lines[lines.size() - 4 + i],
                                     std::regex(".*/board[01]: ok in [0-9]+\\.[0-9]{2} s")))
            << lines[lines.size() - 4 + i];
    EXPECT_EQ(lines_of(test::read_text(options.report)).size(), 3u);
    EXPECT_EQ(other.log(), "");
}

// On a terminal --watch keeps a tally line under the progress lines.
TEST(SerialBatchWatch, TerminalShowsATally) {
    TempDir dir;
    test::write_bytes(dir / "app.bin", random_image(4096, 14));
    Device board(std::vector<std::string>{"--link", dir / "board0"});
    SerialRunOptions options;
    options.watch = true;
    options.count = 1;
    options.ports = {dir / "board*"};
    options.timing = test::short_pause();
    const UpdateRun run(dir / "app.bin", options, /*columns=*/60);
    EXPECT_EQ(run.failure, "");
    const std::string out = run.out.str();
    EXPECT_NE(out.find("0 ok, 0 failed, 1 in progress\x1b[K\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 ok, 0 failed, 0 in progress\x1b[K\n"), std::string::npos) << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex("board0: ok in [0-9]+\\.[0-9]{2} s\n1 of 1 devices updated\n$")))
        << out;
}

}  // namespace
}  // namespace vorlax
#endif
