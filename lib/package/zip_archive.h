#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/image_facts.h"

struct zip;

namespace vorlax {

// libzip's text for one of its error codes, as zip_open reports them.
std::string zip_error_text(int code);

// Lets a stop the user asks for (see interruption.h) cancel zip_close of
// `archive` at its next piece; zip_close then removes its temporary file and
// fails, and the caller's throw_if_interrupted() turns that into Interrupted.
void cancel_on_interruption(struct zip* archive);

// What an entry's bytes must be: their length and their CRC-32/MPEG-2.
struct ExpectedContent {
    std::uint64_t size = 0;
    std::uint32_t crc = 0xFFFFFFFF;
};

struct EntryReading;

// An image file's entry that starts deflating before its archive is written:
// its first blocks are read and handed to the workers at once, so that they
// deflate while the caller does other work, such as measuring the file for a
// record stored ahead of it. Only the size the file must have is known yet;
// the CRC it must have comes with ZipArchive::add_file. Memory stays bounded
// by the blocks in flight, and the entry's bytes are add_file's own.
class DeflatingFile {
public:
    // `file` must stay open until the archive is closed; `threads` as for
    // ZipArchive (0: one for each processor this process may run on).
    DeflatingFile(const ImageFile& file, std::uint64_t size, unsigned threads = 0);
    ~DeflatingFile();
    DeflatingFile(DeflatingFile&& other) noexcept;
    DeflatingFile& operator=(DeflatingFile&& other) noexcept;
    DeflatingFile(const DeflatingFile&) = delete;
    DeflatingFile& operator=(const DeflatingFile&) = delete;

    // The file this entry reads.
    const ImageFile& file() const;

private:
    friend class ZipArchive;
    std::unique_ptr<EntryReading> reading_;
};

// Writes a new ZIP archive whose entries are deflated files. Every entry is
// streamed from its file at close(), deflated in blocks on worker threads
// (see ParallelDeflate) with bounded memory, and checked against the content
// it was added with: a file that changed after it was measured fails the
// archive instead of landing in it. The archive's bytes do not depend on the
// number of threads. Nothing exists at `path` until close() succeeds; an
// archive that is never closed is discarded.
class ZipArchive {
public:
    // zlib level 6, the level `zip` uses by default: nearly the size of level
    // 9 on firmware images at a fraction of its time.
    static constexpr int DEFLATE_LEVEL = 6;

    // How an entry's date is stored: an entry holds a calendar date and time
    // of day without a time zone, in the zone the archive is written for.
    enum class DateZone {
        local,  // the local time of the system that writes the archive
        utc,    // the same archive whatever time zone the writer is in
    };
    // The dates an entry holds, 1980-01-01 00:00:00 to 2107-12-31 23:59:58
    // (in 2-second steps), as seconds since 1970 in UTC.
    static constexpr std::time_t EARLIEST_DATE = 315532800;
    static constexpr std::time_t LATEST_DATE = 4354819198;

    // Messages name the archive as `shown_as` (default: `path`), for an
    // archive written under a temporary name. `threads` deflate each entry
    // (0: one for each processor this process may run on).
    explicit ZipArchive(const std::string& path, const std::string& shown_as = {},
                        DateZone zone = DateZone::local, unsigned threads = 0);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Adds the file at `source_path` as the root entry `entry_name`, dated
    // `mtime` in the archive's zone, as a regular file readable by all.
    void add_file(const std::string& entry_name, const std::string& source_path,
                  const ExpectedContent& expected, std::time_t mtime);
    // The same for a file already open, read through its descriptor and never
    // by its path again; `file` must stay open until the archive is closed.
    void add_file(const std::string& entry_name, const ImageFile& file, const ExpectedContent& expected,
                  std::time_t mtime);
    // The same for a file whose deflating has started: its entry is `started`'s bytes.
    void add_file(const std::string& entry_name, DeflatingFile started, const ExpectedContent& expected,
                  std::time_t mtime);
    // The same for bytes held in memory (a record, a configuration text),
    // which are copied.
    void add_bytes(const std::string& entry_name, std::span<const std::uint8_t> bytes,
                   const ExpectedContent& expected, std::time_t mtime);
    // Makes close() put the archive in place as replace_file does: its data
    // flushed before the rename, its folder entry after, so that after a
    // crash `path` holds the older file or the whole archive. A stop asked
    // for before the rename leaves the older file.
    void place_durably();
    // Compresses and writes every entry, then renames the archive into place.
    void close();

private:
    struct Source;
    struct Output;
    // `opened` (or else the file at `source_path`) is read at close().
    void add_source(const std::string& entry_name, const std::string& source_path, const ImageFile* opened,
                    const ExpectedContent& expected, std::time_t mtime,
                    std::optional<std::vector<std::uint8_t>> held = std::nullopt,
                    std::unique_ptr<EntryReading> started = nullptr);
    struct Discard {
        void operator()(struct zip* archive) const;
    };

    std::string shown_as_;
    DateZone zone_;
    unsigned threads_;
    // Declared before the handle: discarding the handle still calls into them.
    std::unique_ptr<Output> output_;
    std::vector<std::unique_ptr<Source>> sources_;
    std::unique_ptr<struct zip, Discard> zip_;
};

}  // namespace vorlax
