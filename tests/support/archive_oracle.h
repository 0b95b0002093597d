#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "package/zip_layout.h"

namespace vorlax::test {

// What an independent reader extracts from an archive: libarchive, through
// the central directory from a file, and through the local headers in order
// as from a pipe (what bsdtar does with a package on its standard input).

struct ExtractedEntry {
    std::string name;
    std::string data;
    bool regular_file = true;
    friend bool operator==(const ExtractedEntry&, const ExtractedEntry&) = default;
};

struct Extraction {
    std::vector<ExtractedEntry> entries;
    std::string error;  // libarchive's first error or warning; empty when it read everything cleanly
};

Extraction libarchive_read_file(const std::string& path);
Extraction libarchive_read_stream(std::span<const std::uint8_t> bytes);

// What the entries of `layout` hold by our own reading of `file`: each one's
// data, inflated with zlib where deflated. Sets `error` when an entry's data
// is not what its sizes and CRC say (a fault of content, not of layout).
Extraction layout_contents(const RandomAccess& file, const ZipLayout& layout);

}  // namespace vorlax::test
