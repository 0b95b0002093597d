// What the three image readers' targets share: any input is read as one
// image format and either refused with the tool's own error, or laid flat so
// that its runs are in order and apart within 32 bits, and its bytes read the
// same in any pieces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "base/error.h"
#include "records/image_formats.h"

namespace vorlax::fuzz {

inline void read_image(ImageFormat format, const std::uint8_t* data, std::size_t size) {
    const FileBytes file{size,
                         [data, size](std::span<std::uint8_t> into, std::uint64_t offset) -> std::size_t {
                             if (offset >= size) return 0;
                             const std::size_t n = std::min<std::size_t>(into.size(), size - offset);
                             std::memcpy(into.data(), data + offset, n);
                             return n;
                         }};
    FlatImage flat;
    try {
        flat = read_flat_image(format, file, "image");
    } catch (const Error&) {
        return;
    }
    if (flat.runs.empty() || flat.size == 0 || flat.size >= 0xFFFFFFFFu) std::abort();
    if (flat.runs.front().address != flat.address) std::abort();
    for (std::size_t i = 0; i < flat.runs.size(); ++i) {
        const LoadedRun& run = flat.runs[i];
        if (run.size == 0 || run.address + run.size > (std::uint64_t{1} << 32)) std::abort();
        if (!run.bytes.empty() && run.bytes.size() != run.size) std::abort();
        if (i + 1 < flat.runs.size() &&
            (flat.runs[i + 1].address < run.address + run.size ||
             flat.runs[i + 1].address - (run.address + run.size) > MAX_IMAGE_FILL))
            std::abort();
    }
    const LoadedRun& last = flat.runs.back();
    if (last.address + last.size - flat.address != flat.size) std::abort();
    // The first bytes, in one piece and in pieces of 7; the last byte alone.
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(flat.size, 1u << 16));
    std::vector<std::uint8_t> whole(head);
    std::vector<std::uint8_t> pieces(head);
    if (flat.read(whole, 0, file, "image") != head) std::abort();
    for (std::size_t at = 0; at < head; at += 7) {
        const std::size_t n = std::min<std::size_t>(7, head - at);
        if (flat.read(std::span(pieces).subspan(at, n), at, file, "image") != n) std::abort();
    }
    if (whole != pieces) std::abort();
    std::uint8_t beyond[2];
    if (flat.read(beyond, flat.size - 1, file, "image") != 1) std::abort();
}

}  // namespace vorlax::fuzz
