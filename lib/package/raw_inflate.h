#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "package/zip_layout.h"

namespace vorlax {

// The raw deflate data of one ZIP entry (no zlib or gzip wrapper), read from
// the file piece by piece and inflated one call at a time into the caller's
// room, never further than one byte past `bound`: that byte tells data that
// goes on from data that ends there. Each reader keeps its own messages for
// what the calls return.
class RawInflate {
public:
    RawInflate(const RandomAccess& file, std::uint64_t offset, std::uint64_t compressed_size,
               std::uint64_t bound, std::size_t piece_size);
    ~RawInflate();
    RawInflate(const RawInflate&) = delete;
    RawInflate& operator=(const RawInflate&) = delete;

    // What one call made and zlib's status for it.
    struct Step {
        int status;
        std::span<std::uint8_t> produced;
    };

    // Whether another call may make more: compressed bytes are left, in the
    // piece read last or in the file, or the last call filled its room, when
    // zlib may hold more than the input it took in has yet come out as.
    bool more() const { return stream_.avail_in > 0 || read_ < compressed_size_ || filled_; }
    // One inflate call into `into` (not empty), the next piece read first once
    // the last one is used up (and input is left). A call with no input left
    // that makes nothing returns Z_BUF_ERROR.
    Step step(std::span<std::uint8_t> into);

    // Compressed bytes inflated and bytes made, in all (zlib's own totals are
    // 32 bits wide on Windows).
    std::uint64_t consumed() const { return read_ - stream_.avail_in; }
    std::uint64_t made() const { return made_; }
    // The zlib stream after the last call: the room it left, its message.
    const z_stream& stream() const { return stream_; }

private:
    const RandomAccess& file_;
    std::uint64_t offset_;
    std::uint64_t compressed_size_;
    std::uint64_t bound_;
    std::uint64_t read_ = 0;  // compressed bytes read from the file
    std::uint64_t made_ = 0;
    bool filled_ = false;
    std::vector<std::uint8_t> piece_;
    z_stream stream_{};
};

}  // namespace vorlax
