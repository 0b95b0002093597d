/*
 * Extracts the contents of ZIP archives in two independent ways, so that tests can compare them.
 * One way drives libarchive, loaded at run time through a table of function pointers; the other
 * takes offsets, sizes and methods from a ZipLayout and inflates the data with zlib. Both fill an
 * Extraction and report bad archive data in its `error` text, not by throwing, and both stop after
 * the first entry with an error. A missing library or function does throw.
 */
#include "support/archive_oracle.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <zlib.h>

#include <clocale>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/zip_bytes.h"

namespace vorlax::test {

namespace {

// libarchive and the libraries it needs are opened by the first test that
// reads an archive with it, not by every start of a test program (one per test).
struct Libarchive {
    // Must stay the first member: the pointers below are initialised in declaration order and each
    // looks itself up through this handle.
    void* handle = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);

    // Looks up one symbol and gives it the type the libarchive header declares. A failed dlopen is
    // noticed here, on the first lookup, and the exception leaves the constructor.
    template <class Function>
    Function* function(const char* name) const {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): opened once, by the first reading test
        if (!handle) throw std::runtime_error(std::string("cannot open libarchive: ") + dlerror());
        void* const found = dlsym(handle, name);
        if (!found) throw std::runtime_error(std::string("libarchive has no ") + name);
        return reinterpret_cast<Function*>(found);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    }

    // decltype does not evaluate its operand, so naming the real function here takes its type
    // without making the program link against libarchive.
    decltype(&::archive_read_new) archive_read_new =
        function<decltype(::archive_read_new)>("archive_read_new");
    decltype(&::archive_read_free) archive_read_free =
        function<decltype(::archive_read_free)>("archive_read_free");
    decltype(&::archive_read_support_format_zip_seekable) archive_read_support_format_zip_seekable =
        function<decltype(::archive_read_support_format_zip_seekable)>(
            "archive_read_support_format_zip_seekable");
    decltype(&::archive_read_support_format_zip_streamable) archive_read_support_format_zip_streamable =
        function<decltype(::archive_read_support_format_zip_streamable)>(
            "archive_read_support_format_zip_streamable");
    decltype(&::archive_read_open_filename) archive_read_open_filename =
        function<decltype(::archive_read_open_filename)>("archive_read_open_filename");
    decltype(&::archive_read_open_memory) archive_read_open_memory =
        function<decltype(::archive_read_open_memory)>("archive_read_open_memory");
    decltype(&::archive_read_next_header) archive_read_next_header =
        function<decltype(::archive_read_next_header)>("archive_read_next_header");
    decltype(&::archive_read_data) archive_read_data =
        function<decltype(::archive_read_data)>("archive_read_data");
    decltype(&::archive_error_string) archive_error_string =
        function<decltype(::archive_error_string)>("archive_error_string");
    decltype(&::archive_entry_pathname) archive_entry_pathname =
        function<decltype(::archive_entry_pathname)>("archive_entry_pathname");
    decltype(&::archive_entry_pathname_utf8) archive_entry_pathname_utf8 =
        function<decltype(::archive_entry_pathname_utf8)>("archive_entry_pathname_utf8");
    decltype(&::archive_entry_filetype) archive_entry_filetype =
        function<decltype(::archive_entry_filetype)>("archive_entry_filetype");
};

// Loads on the first call and hands out the same table afterwards. If loading throws, the static
// stays uninitialised and the next call tries again.
const Libarchive& la() {
    static const Libarchive opened;
    return opened;
}

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// Reads the entry whose header came last: its name, kind and data.
ExtractedEntry read_entry(struct archive* a, struct archive_entry* entry, Extraction& out) {
    // Whatever was read before a failure is still returned, with the reason left in `out.error`.
    ExtractedEntry e;
    const char* name = la().archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when the name cannot be converted; the name as libarchive holds it is
    // then used, and an empty one if that is null too.
    if (!name) name = la().archive_entry_pathname(entry);
    e.name = name ? name : "";
    e.regular_file = la().archive_entry_filetype(entry) == AE_IFREG;
    char buffer[16384];
    for (;;) {
        const la_ssize_t n = la().archive_read_data(a, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // Keeps the first message, which may already be a warning from the entry's header.
            if (out.error.empty())
                out.error = la().archive_error_string(a) ? la().archive_error_string(a) : "data failed";
            // Statuses are negative and grow worse downwards, so anything below ARCHIVE_WARN is a
            // real failure and ends the entry. A warning or a retry reads on.
            if (n < ARCHIVE_WARN) break;
            continue;
        }
        e.data.append(buffer, static_cast<std::size_t>(n));
    }
    return e;
}

// Reads every entry of an opened archive; `opened` is archive_read_open_*'s status.
Extraction read_all(struct archive* a, int opened) {
    // When opening failed there are no entries, only the error.
    Extraction out;
    if (opened != ARCHIVE_OK) {
        out.error = la().archive_error_string(a) ? la().archive_error_string(a) : "cannot open";
        return out;
    }
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int status = la().archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) {
            out.error = la().archive_error_string(a) ? la().archive_error_string(a) : "header failed";
            // A header that merely drew a warning is still usable: its entry is read and stored,
            // and the check at the loop's end then stops. A worse status stops before any data is
            // read.
            if (status < ARCHIVE_WARN) break;
        }
        out.entries.push_back(read_entry(a, entry, out));
        if (!out.error.empty()) break;
    }
    return out;
}

ArchivePtr new_reader(bool seekable) {
    // libarchive converts names to the locale's character set and warns when
    // it cannot: read them in UTF-8.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests and fuzz targets read on one thread
    (void)std::setlocale(LC_CTYPE, "C.UTF-8");
    // The deleter is the loaded function pointer, so the reader is freed on each way out,
    // exceptions included.
    ArchivePtr a(la().archive_read_new(), la().archive_read_free);
    // Only one of the two ZIP readers is registered, which forces the way the archive is read;
    // with both, libarchive would choose for itself.
    if (seekable)
        la().archive_read_support_format_zip_seekable(a.get());
    else
        la().archive_read_support_format_zip_streamable(a.get());
    return a;
}

}  // namespace

Extraction libarchive_read_file(const std::string& path) {
    ArchivePtr a = new_reader(true);
    return read_all(a.get(), la().archive_read_open_filename(a.get(), path.c_str(), 10240));
}

// The bytes are read in place, so they must stay valid during the call; the result holds its own
// copies.
Extraction libarchive_read_stream(std::span<const std::uint8_t> bytes) {
    ArchivePtr a = new_reader(false);
    return read_all(a.get(), la().archive_read_open_memory(a.get(), bytes.data(), bytes.size()));
}

// Covers the entries in layout order. A failing entry is stored with whatever data it gave and is
// the last one in the result.
Extraction layout_contents(const RandomAccess& file, const ZipLayout& layout) {
    Extraction out;
    for (const auto& e : layout.entries) {
        std::string stored(static_cast<std::size_t>(e.compressed_size), '\0');
        file.read_at(e.data_offset, {reinterpret_cast<std::uint8_t*>(stored.data()), stored.size()});
        ExtractedEntry x{e.name, {}, true};
        // Method 0 means stored, so the bytes are the data already; any other method is treated as
        // deflate.
        if (e.method == 0) {
            x.data = std::move(stored);
        } else {
            // In pieces, and no further than the size the entry states.
            z_stream stream{};
            // Negative window bits select raw deflate, since ZIP entries carry no zlib header or
            // trailer.
            inflateInit2(&stream, -MAX_WBITS);
            stream.next_in = reinterpret_cast<Bytef*>(stored.data());
            stream.avail_in = static_cast<uInt>(stored.size());
            int status = Z_OK;
            char piece[16384];
            // The test is <= so that a stream which has just given its full size gets one more
            // call to report its end: 16384 bytes can fill the piece exactly while the status is
            // still Z_OK. Oversized data stops after at most one piece too many.
            while (status == Z_OK && x.data.size() <= e.uncompressed_size) {
                stream.next_out = reinterpret_cast<Bytef*>(piece);
                stream.avail_out = sizeof piece;
                status = inflate(&stream, Z_NO_FLUSH);
                x.data.append(piece, sizeof piece - stream.avail_out);
            }
            inflateEnd(&stream);
            if (status != Z_STREAM_END) out.error = "deflated data of " + e.name + " does not inflate";
        }
        // Size and CRC are those of the uncompressed data, and apply to stored entries as well. An
        // inflate error from above keeps its own message.
        if (out.error.empty() && (x.data.size() != e.uncompressed_size || zip_crc32(x.data) != e.crc))
            out.error = "data of " + e.name + " differs from its size or CRC";
        out.entries.push_back(std::move(x));
        if (!out.error.empty()) break;
    }
    return out;
}

}  // namespace vorlax::test
