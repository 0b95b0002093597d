// Serial update figures against the device emulator on a pseudo-terminal:
//  1. the tool's own cost per exchange against a device that answers at once
//     (wall time per round trip, and the tool's CPU time per exchange);
//  2. a 64 KiB update at an emulated 115200 baud, as a ratio to the time the
//     line itself needs: 1 s pause + exchanges x 512 bytes x 10 bits / 115200
//     (the 50 ms of quiet after the open count against the tool).
//  3. with VORLAX (the built vorlax), `ius serial` onto several emulated
//     devices in one run: 16 at 115200 baud against one alone (wall time, the
//     tool's CPU time per exchange, its peak memory), and 64 that answer at
//     once (the tool's own cost per exchange with many threads).
// Usage: vorlax_serial_bench [repetitions of figure 1, default 3] [VORLAX]

#include <sys/resource.h>
#include <sys/wait.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "emulator_process.h"
#include "os/file_io.h"
#include "serial/ius_serial.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorlax::IUS_SERIAL;
using vorlax::emulator::EmulatorProcess;

// Jump request, ping, init packet, 18 per full block (header and 17 pieces),
// validation and activation.
std::size_t exchanges_for(std::size_t size) {
    std::size_t n = 5;
    for (std::size_t offset = 0; offset < size; offset += IUS_SERIAL::BLOCK_SIZE) {
        const std::size_t block = std::min(IUS_SERIAL::BLOCK_SIZE, size - offset);
        n += 1 + (block + IUS_SERIAL::PIECE_SIZE - 1) / IUS_SERIAL::PIECE_SIZE;
    }
    return n;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double wall = 0;
    double cpu = 0;
};

Run update(const std::string& folder, const std::string& image, const std::vector<std::string>& faults) {
    EmulatorProcess device(faults, folder + "/events.txt");
    IUS_SERIAL ius(
        device.port(), [](std::uint64_t) {}, [](std::string_view) {});
    const double cpu_before = cpu_seconds();
    const auto begin = Clock::now();
    ius.start(image, "0x00010000", "0x00000100");
    return {std::chrono::duration<double>(Clock::now() - begin).count(), cpu_seconds() - cpu_before};
}

std::string write_image(const std::string& folder, std::size_t size) {
    std::mt19937 rng(1);  // NOLINT(cert-msc51-cpp): the same image on every run
    std::vector<std::uint8_t> bytes(size);
    std::generate(bytes.begin(), bytes.end(), [&rng] { return static_cast<std::uint8_t>(rng()); });
    std::string path = folder + "/image-" + std::to_string(size) + ".bin";
    vorlax::write_file_atomic(path, bytes);
    return path;
}

// The built vorlax onto `devices` emulators at once, each with `faults`: the
// wall time, the tool's CPU time and its peak resident memory.
struct ToolRun {
    double wall = 0;
    double cpu = 0;
    long peak_kib = 0;
};

ToolRun update_devices(const std::string& vorlax, const std::string& folder, const std::string& image,
                       std::size_t devices, const std::vector<std::string>& faults) {
    std::vector<std::unique_ptr<EmulatorProcess>> emulators;
    std::vector<std::string> argv = {vorlax,       "ius",           "serial",    image, "--app_start_address",
                                     "0x00010000", "--app_version", "0x00000100"};
    for (std::size_t i = 0; i < devices; ++i) {
        emulators.push_back(
            std::make_unique<EmulatorProcess>(faults, folder + "/events-" + std::to_string(i) + ".txt"));
        argv.insert(argv.end(), {"--serial_port", emulators.back()->port()});
    }
    vorlax::tools::ChildStreams streams;
    const auto begin = Clock::now();
    const pid_t pid = vorlax::tools::spawn_child(argv, streams);
    int status = 0;
    rusage u{};
    if (::wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the update onto " + std::to_string(devices) + " devices failed");
    }
    ToolRun r;
    r.wall = std::chrono::duration<double>(Clock::now() - begin).count();
    r.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    r.peak_kib = u.ru_maxrss;
    return r;
}

// The median of `runs` runs by wall time.
ToolRun median_run(std::vector<ToolRun> runs) {
    std::sort(runs.begin(), runs.end(), [](const ToolRun& a, const ToolRun& b) { return a.wall < b.wall; });
    return runs[runs.size() / 2];
}

void devices_figures(const std::string& vorlax, const std::string& folder, long repetitions) {
    const std::size_t size = std::size_t{64} * 1024;
    const std::string image = write_image(folder, size);
    const auto exchanges = static_cast<double>(exchanges_for(size));
    const std::vector<std::string> line = {"--baud", "115200"};
    std::vector<ToolRun> one;
    std::vector<ToolRun> sixteen;
    for (long i = 0; i < repetitions; ++i) {
        one.push_back(update_devices(vorlax, folder, image, 1, line));
        sixteen.push_back(update_devices(vorlax, folder, image, 16, line));
    }
    const ToolRun a = median_run(one);
    const ToolRun b = median_run(sixteen);
    const double cpu_one = a.cpu / exchanges * 1e6;
    const double cpu_sixteen = b.cpu / (16 * exchanges) * 1e6;
    std::printf("vorlax ius serial, 64 KiB image at emulated 115200 baud, median of %ld runs:\n",
                repetitions);
    std::printf("  1 device: %.3f s, 16 devices: %.3f s, time ratio %.4f\n", a.wall, b.wall, b.wall / a.wall);
    std::printf("  tool CPU per exchange: 1 device %.1f us, 16 devices %.1f us, cpu ratio %.3f\n", cpu_one,
                cpu_sixteen, cpu_sixteen / cpu_one);
    std::printf("  peak memory: 1 device %ld KiB, 16 devices %ld KiB\n", a.peak_kib, b.peak_kib);
    const ToolRun many = update_devices(vorlax, folder, image, 64, {});
    std::printf(
        "64 instant devices in one run, 64 KiB image: %.3f s, tool CPU per exchange %.1f us, peak %ld KiB\n",
        many.wall, many.cpu / (64 * exchanges) * 1e6, many.peak_kib);
}

}  // namespace

int main(int argc, char** argv) {
    long repetitions = 3;
    if (argc > 1) {
        char* end = nullptr;
        repetitions = std::strtol(argv[1], &end, 10);
        if (*end != '\0' || repetitions < 1 || repetitions > 1000) {
            std::fprintf(stderr, "usage: vorlax_serial_bench [repetitions, 1 to 1000]\n");
            return 2;
        }
    }
    std::string folder = (std::filesystem::temp_directory_path() / "vorlax-bench-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return 1;

    const std::size_t big = 1 << 20;
    const std::string big_image = write_image(folder, big);
    const std::size_t big_exchanges = exchanges_for(big);
    std::vector<double> per_exchange;
    std::vector<double> cpu_per_exchange;
    for (long i = 0; i < repetitions; ++i) {
        const Run r = update(folder, big_image, {});
        // The 50 ms of quiet after the open and the 1-second pause after the
        // jump request are fixed waits, not the cost of an exchange.
        per_exchange.push_back((r.wall - 1.05) / static_cast<double>(big_exchanges) * 1e6);
        cpu_per_exchange.push_back(r.cpu / static_cast<double>(big_exchanges) * 1e6);
    }
    std::sort(per_exchange.begin(), per_exchange.end());
    std::sort(cpu_per_exchange.begin(), cpu_per_exchange.end());
    std::printf("instant device, 1 MiB image, %zu exchanges, median of %ld runs:\n", big_exchanges,
                repetitions);
    std::printf("  round trip per exchange (tool + emulator + pseudo-terminal): %.1f us\n",
                per_exchange[per_exchange.size() / 2]);
    std::printf("  tool CPU time per exchange (user + system):                  %.1f us\n",
                cpu_per_exchange[cpu_per_exchange.size() / 2]);

    const std::size_t size = std::size_t{64} * 1024;
    const std::size_t exchanges = exchanges_for(size);
    const double limit = 1.0 + static_cast<double>(exchanges) * 512 * 10 / 115200.0;
    const Run r = update(folder, write_image(folder, size), {"--baud", "115200"});
    std::printf("64 KiB image at emulated 115200 baud, %zu exchanges:\n", exchanges);
    std::printf("  total %.3f s, wire-time limit %.3f s, ratio %.4f\n", r.wall, limit, r.wall / limit);

    if (argc > 2) {
        try {
            devices_figures(argv[2], folder, repetitions);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vorlax_serial_bench: %s\n", e.what());
            std::filesystem::remove_all(folder);
            return 1;
        }
    }

    std::filesystem::remove_all(folder);
    return 0;
}
