/*
 * Inflates a raw deflate stream step by step, refilling one buffer from the file and handing
 * zlib's status back for the caller to judge.
 */
#include "package/raw_inflate.h"

#include <algorithm>

#include "base/error.h"

namespace vorlax {

RawInflate::RawInflate(const RandomAccess& file, std::uint64_t offset, std::uint64_t compressed_size,
                       std::uint64_t bound, std::size_t piece_size)
    : file_(file), offset_(offset), compressed_size_(compressed_size), bound_(bound) {
    piece_.resize(piece_size);
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw Error("zlib: cannot start inflating");
}

RawInflate::~RawInflate() {
    inflateEnd(&stream_);
}

RawInflate::Step RawInflate::step(std::span<std::uint8_t> into) {
    // Refilled only once used up: next_in points into piece_, so reading earlier would overwrite
    // input zlib has not taken.
    if (stream_.avail_in == 0 && read_ < compressed_size_) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), compressed_size_ - read_));
        file_.read_at(offset_ + read_, std::span(piece_.data(), count));
        read_ += count;
        stream_.next_in = piece_.data();
        stream_.avail_in = static_cast<uInt>(count);
    }
    const std::uint64_t left = bound_ - std::min(bound_, made_);
    // The 1 is added after the minimum so that a huge bound cannot wrap. With 10 bytes of room and
    // 3 left, min(9, 3) + 1 gives 4.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - 1, left) + 1);
    stream_.next_out = into.data();
    stream_.avail_out = static_cast<uInt>(room);
    const int status = inflate(&stream_, Z_NO_FLUSH);
    made_ += room - stream_.avail_out;
    // Z_STREAM_END in a full room leaves this false, since nothing can follow.
    filled_ = status == Z_OK && stream_.avail_out == 0;
    return {status, into.first(room - stream_.avail_out)};
}

}  // namespace vorlax
