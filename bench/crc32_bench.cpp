// Bytes per second of each CRC step this CPU runs, at the sizes the tool
// feeds it: a record, a serial block, a file piece, and a long run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crc/crc32_2.h"
#include "crc/crc32_engine.h"

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t size) {
    std::mt19937 rng(1);  // NOLINT(cert-msc51-cpp): the same bytes on every run
    std::vector<std::uint8_t> data(size);
    std::generate(data.begin(), data.end(), [&rng] { return static_cast<std::uint8_t>(rng()); });
    return data;
}

void run_step(benchmark::State& state, vorlax::crc32_engine::Step step) {
    const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
    std::uint32_t crc = 0xFFFFFFFFu;
    for (auto _ : state) {
        crc = step(data.data(), data.size(), crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void run_from_array(benchmark::State& state) {
    const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(vorlax::CRC32_2().from_array(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {188, 4096, 128 * 1024, 16 * 1024 * 1024})
        b->Arg(size);
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& path : vorlax::crc32_engine::available_paths()) {
        benchmark::RegisterBenchmark((std::string("crc32/") + path.name).c_str(), run_step, path.step)
            ->Apply(sizes);
    }
    benchmark::RegisterBenchmark("crc32/CRC32_2::from_array", run_from_array)->Apply(sizes);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
