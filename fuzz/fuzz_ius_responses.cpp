// The serial update's response checking fed with arbitrary device answers,
// over the in-memory line of tools/, so every wait (receive timeouts, the
// pause after the jump request) passes in virtual time.
//
// Input: one byte choosing the image, then one record per command frame the
// tool sends: a 16-bit little-endian answer length (0 to 511), one byte of
// delay in half seconds, and the answer bytes. Where the input ends, the
// device falls silent.
//
// Checked after every run: the frames follow the protocol's order, each step
// waits its own time, and the outcome is exactly what the answers call for:
// the update completes only when every checked answer was good, and otherwise
// fails at the first bad one with that step's message.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "memory_line.h"
#include "serial/ius_serial.h"

namespace vorlax {

using emulator::MemoryLine;
using std::chrono::milliseconds;

namespace {

using std::chrono::seconds;

// The device end of the line: answers taken from the input, one record per frame.
class Answers {
public:
    Answers(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    emulator::Reply operator()(const MemoryLine::Frame& /*frame*/) {
        emulator::Reply reply;
        if (at_ >= size_) return reply;
        const std::size_t low = next();
        const std::size_t length = (low | static_cast<std::size_t>(next()) << 8) & 0x1FF;
        reply.delay = milliseconds(500) * next();
        for (std::size_t i = 0; i < length && at_ < size_; ++i)
            reply.bytes.push_back(next());
        return reply;
    }

private:
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// One command frame and what receive handed back for it.
struct Exchange {
    std::uint8_t marker = 0;
    std::uint8_t op = 0;
    std::uint8_t piece_length = 0;
    milliseconds wait{0};
    std::vector<std::uint8_t> answer;
    bool answered = false;
};

struct Step {
    OP_CODE op;
    milliseconds wait;
    bool result_tested;
    const char* not_good;
    const char* fail;
};

Step step_of(OP_CODE op) {
    switch (op) {
        case OP_CODE::JumpToMasterBoot:
            return {op, seconds(5), false, "", ""};
        case OP_CODE::Ping:
            return {op, seconds(20), false, "Ping Not or Wrong Response.", ""};
        case OP_CODE::InitPkt:
            return {op, seconds(5), true, "Init pkt Not or Wrong Response.", "Init pkt response fail."};
        case OP_CODE::Pkt_header:
            return {op, seconds(5), true, "Pkt_header Not or Wrong Response.", "Pkt_header response fail."};
        case OP_CODE::Pkt:
            return {op, seconds(5), true, "Pkt Not or Wrong Response.", "Pkt response fail."};
        case OP_CODE::PostValidate:
            return {op, seconds(100), true, "Post Validate Not or Wrong Response.",
                    "Post Validate response fail."};
        case OP_CODE::ActivateReset:
            return {op, seconds(20), true, "ActivateReset Not or Wrong Response.",
                    "ActivateReset response fail. error --> "};
    }
    std::abort();
}

// The frames an update of `size` bytes sends, with each piece's length.
std::vector<std::pair<OP_CODE, std::uint8_t>> protocol_order(std::size_t size) {
    std::vector<std::pair<OP_CODE, std::uint8_t>> order = {
        {OP_CODE::JumpToMasterBoot, 0}, {OP_CODE::Ping, 0}, {OP_CODE::InitPkt, 0}};
    for (std::size_t offset = 0; offset < size; offset += IUS_SERIAL::BLOCK_SIZE) {
        const std::size_t block = std::min(IUS_SERIAL::BLOCK_SIZE, size - offset);
        order.emplace_back(OP_CODE::Pkt_header, 0);
        for (std::size_t at = 0; at < block; at += IUS_SERIAL::PIECE_SIZE)
            order.emplace_back(OP_CODE::Pkt,
                               static_cast<std::uint8_t>(std::min(IUS_SERIAL::PIECE_SIZE, block - at)));
    }
    order.emplace_back(OP_CODE::PostValidate, 0);
    order.emplace_back(OP_CODE::ActivateReset, 0);
    return order;
}

bool good(const Exchange& e) {
    return e.answer.size() == IUS_SERIAL::FRAME_SIZE && e.answer[0] == IUS_SERIAL::FRAME_MARKER &&
           e.answer[1] == e.op;
}

[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "protocol fault: %s %s\n", what, detail.c_str());
    std::abort();
}

// The line's record as exchanges. Every send is one whole frame, and each
// frame is answered by one receive before the next is sent.
std::vector<Exchange> exchanges_of(const MemoryLine& line) {
    if (line.sends() != line.frames().size()) finding("a send that is not one whole frame");
    std::vector<Exchange> out;
    std::transform(
        line.frames().begin(), line.frames().end(), std::back_inserter(out),
        [](const MemoryLine::Frame& f) { return Exchange{f[0], f[1], f[2], milliseconds(0), {}, false}; });
    for (std::size_t i = 0; i < line.receipts().size(); ++i) {
        const MemoryLine::Receipt& r = line.receipts()[i];
        if (r.frames_before != i + 1) finding("receive without its own frame at", std::to_string(i));
        out[i].wait = r.timeout;
        out[i].answer = r.bytes;
        out[i].answered = true;
    }
    return out;
}

constexpr std::size_t IMAGE_SIZES[] = {0, 1, 253, 254, 4097};

struct Images {
    std::filesystem::path dir;
    Images() {
        char name[] = "/tmp/vorlax-fuzz-ius-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        dir = name;
        for (std::size_t size : IMAGE_SIZES) {
            std::vector<std::uint8_t> bytes(size);
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
            write_file_atomic(path(size), bytes);
        }
    }
    Images(const Images&) = delete;
    Images& operator=(const Images&) = delete;
    ~Images() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string path(std::size_t size) const { return dir / ("app" + std::to_string(size) + ".bin"); }
};

// How the update ended.
struct Outcome {
    std::vector<std::string> notices;
    std::string failure;
    bool completed = false;
};

// Exchange `i` of `count`: the frame the protocol has next, the wait it
// allows, and, for the last one, the end the tool reported.
void check_exchange(std::size_t i, std::size_t count, const Exchange& e,
                    const std::pair<OP_CODE, std::uint8_t>& next, const Outcome& outcome,
                    std::size_t protocol_length) {
    const Step step = step_of(next.first);
    if (e.marker != IUS_SERIAL::FRAME_MARKER || e.op != static_cast<std::uint8_t>(step.op))
        finding("frame out of order at", std::to_string(i));
    if (step.op == OP_CODE::Pkt && e.piece_length != next.second) finding("piece length");
    if (!e.answered) finding("frame never answered at", std::to_string(i));
    if (e.wait != step.wait) finding("wrong wait at", std::to_string(i));
    if (i == 0) {
        const bool noticed =
            outcome.notices == std::vector<std::string>{"JumpToMasterBoot Not or Wrong Response."};
        if (noticed == good(e) || outcome.notices.size() > 1) finding("jump notice");
        return;
    }
    const bool step_ok = good(e) && (!step.result_tested || e.answer[2] == 0);
    if (i + 1 < count) {
        if (!step_ok) finding("went on after a bad answer at", std::to_string(i));
        return;
    }
    if (outcome.completed) {
        if (!step_ok || count != protocol_length) finding("completed without a full exchange");
        return;
    }
    std::string expected = good(e) ? step.fail : step.not_good;
    if (good(e) && step.op == OP_CODE::ActivateReset) expected += std::to_string(e.answer[2]);
    // A ping that got no byte at all adds a line of advice below the step's message.
    const std::string first_line = outcome.failure.substr(0, outcome.failure.find('\n'));
    const bool advice_fits = first_line == outcome.failure || step.op == OP_CODE::Ping;
    if (step_ok || first_line != expected || !advice_fits) finding("unexpected failure", outcome.failure);
}

}  // namespace
}  // namespace vorlax

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlax;
    static const Images images;
    if (size == 0) return 0;
    const std::size_t image_size = IMAGE_SIZES[data[0] % std::size(IMAGE_SIZES)];
    MemoryLine line(Answers(data + 1, size - 1));

    Outcome outcome;
    {
        IUS_SERIAL ius(
            line, [](std::uint64_t) {}, [&](std::string_view text) { outcome.notices.emplace_back(text); });
        try {
            ius.start(images.path(image_size), "0x00010000", "0x00000100");
            outcome.completed = true;
        } catch (const Error& e) {
            outcome.failure = e.what();
        }
    }

    const auto order = protocol_order(image_size);
    const std::vector<Exchange> sent = exchanges_of(line);
    if (sent.empty() || sent.size() > order.size()) finding("frame count", std::to_string(sent.size()));
    for (std::size_t i = 0; i < sent.size(); ++i)
        check_exchange(i, sent.size(), sent[i], order[i], outcome, order.size());
    if (sent.size() == 1) finding("stopped after the jump request", outcome.failure);
    return 0;
}
