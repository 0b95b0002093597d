/*
 * Builds zip archives byte by byte in memory, so that a test can state headers, sizes and
 * checksums that need not agree with the data. A plan for an entry goes through ZipBytes::add,
 * which appends the local header, the data and perhaps a descriptor, and returns a central record
 * that the caller may alter. The records then go to finish, or to add_directory and the end-record
 * methods one by one, after the last entry. All of them append to the same bytes_, whose length at
 * that moment gives the offsets the records hold. Helpers deflate data and make huge runs of zeros
 * without holding them uncompressed.
 */
#include "support/zip_bytes.h"

#include <zlib.h>

#include <stdexcept>

namespace vorlax::test {

// Low byte first, the byte order of every number in a zip: 0x1234 comes out as 34 12.
void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

// The low half goes first, so the signature 0x04034b50 comes out as 50 4b 03 04, which starts with
// "PK".
void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

void put64(std::string& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t zip_crc32(std::string_view data) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Negative window bits make zlib leave out its own header and trailer: a zip entry holds the bare
// deflate stream.
std::string deflate_raw(std::string_view data) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The bound is asked for after deflateInit2, as it depends on the stream's settings; with that
    // much room a single Z_FINISH call can end the stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Ended before the status is looked at, so that zlib's state is released on the throwing path
    // too.
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

namespace {

// `count` zeros deflated by a deflater of their own, ended by `flush`.
std::string deflate_zeros_alone(std::size_t count, int flush) {
    const std::string zeros(count, '\0');
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound reckons with a Z_FINISH; the 16 bytes more leave room for the marker that a
    // full flush adds.
    std::string out(deflateBound(&stream, static_cast<uLong>(count)) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(count);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, flush);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // A finished stream reports Z_STREAM_END, a flushed one only Z_OK, so input left over is
    // checked as well.
    if (status != (flush == Z_FINISH ? Z_STREAM_END : Z_OK) || stream.avail_in != 0)
        throw std::runtime_error("deflate of zeros did not complete");
    return out;
}

constexpr std::size_t ZEROS_BLOCK = std::size_t{1} << 20;

}  // namespace

// Each piece comes from a deflater of its own, so it refers to nothing before
// it; a full flush ends each but the last on a byte, not as the final block.
std::string deflated_zeros(std::uint64_t count) {
    // One compressed block serves for every full MiB: 2.5 MiB of zeros become two copies of it and
    // a last piece made from 524288 zeros.
    const std::string block = deflate_zeros_alone(ZEROS_BLOCK, Z_FULL_FLUSH);
    std::string out;
    out.reserve(static_cast<std::size_t>(count / ZEROS_BLOCK * block.size()) + 1024);
    for (std::uint64_t i = 0; i < count / ZEROS_BLOCK; ++i)
        out += block;
    // Needed even when the remainder is 0: the pieces before it are not final, and only this one,
    // then an empty block, ends the stream.
    return out + deflate_zeros_alone(static_cast<std::size_t>(count % ZEROS_BLOCK), Z_FINISH);
}

// Joins checksums instead of reading `count` bytes: crc32_combine gives the checksum of two runs
// together from that of each and the length of the second. A remainder of 0 leaves the result as
// it was.
std::uint32_t zip_crc32_of_zeros(std::uint64_t count) {
    const std::string block(ZEROS_BLOCK, '\0');
    const uLong of_block = zip_crc32(block);
    uLong crc = 0;
    for (; count >= ZEROS_BLOCK; count -= ZEROS_BLOCK)
        crc = crc32_combine(crc, of_block, static_cast<z_off_t>(ZEROS_BLOCK));
    return static_cast<std::uint32_t>(
        crc32_combine(crc, zip_crc32(block.substr(0, count)), static_cast<z_off_t>(count)));
}

std::string record_bomb_package(std::uint64_t count) {
    ZipEntryPlan record;
    record.name = "dfu_setting.dat";
    // Already compressed, so add writes it as it is; content stays empty, and the size and
    // checksum of the zeros must therefore be stated.
    record.data = deflated_zeros(count);
    record.stated_size = count;
    record.stated_crc = zip_crc32_of_zeros(count);
    record.zip64 = true;
    ZipEntryPlan config;
    config.name = "config.txt";
    config.content = "app1_start_address=0x00010000\n";
    return zip_of({record, config});
}

// The length counts the data alone, not the four bytes of id and length: two 64-bit sizes give a
// length of 16 in a field of 20 bytes.
std::string extra_field(std::uint16_t id, std::string_view data) {
    std::string out;
    put16(out, id);
    put16(out, static_cast<std::uint16_t>(data.size()));
    out += data;
    return out;
}

// `change` sees the local header only. The central record and the descriptor are made from the
// plan, so a test can make the local header contradict them.
WrittenEntry ZipBytes::add(const ZipEntryPlan& plan, const std::function<void(LocalRecord&)>& change) {
    // Ready-made data wins over `deflate`, which then still chooses the method written in the
    // headers.
    const std::string data = plan.data ? *plan.data : plan.deflate ? deflate_raw(plan.content) : plan.content;
    const std::uint32_t crc = plan.stated_crc.value_or(zip_crc32(plan.content));
    const std::uint64_t content_size = plan.stated_size.value_or(plan.content.size());
    const auto flags = static_cast<std::uint16_t>(plan.flags | (plan.descriptor ? 0x0008 : 0));
    const std::uint16_t method = plan.deflate ? 8 : 0;
    const std::uint16_t needed = plan.zip64 ? 45 : 20;

    // With a descriptor the local header knows nothing yet: zeros, as
    // streaming writers leave it.
    LocalRecord local;
    local.version_needed = needed;
    local.flags = flags;
    local.method = method;
    local.name = plan.name;
    if (!plan.descriptor) {
        local.crc = crc;
        local.compressed_size = static_cast<std::uint32_t>(data.size());
        local.uncompressed_size = static_cast<std::uint32_t>(content_size);
    }
    // The 32-bit sizes become 0xFFFFFFFF, which sends a reader to this field, uncompressed size
    // first. It comes after the plain sizes are set, as it replaces them.
    if (plan.zip64) {
        std::string sizes;
        put64(sizes, plan.descriptor ? 0 : content_size);
        put64(sizes, plan.descriptor ? 0 : data.size());
        local.extra = extra_field(0x0001, sizes);
        local.compressed_size = local.uncompressed_size = 0xFFFFFFFF;
    }
    local.extra += plan.local_extra;
    // Called before anything is written, so the name and extra lengths below follow what it
    // changed.
    if (change) change(local);

    WrittenEntry written;
    written.local_offset = size();
    put32(bytes_, 0x04034b50);
    put16(bytes_, local.version_needed);
    put16(bytes_, local.flags);
    put16(bytes_, local.method);
    put16(bytes_, local.time);
    put16(bytes_, local.date);
    put32(bytes_, local.crc);
    put32(bytes_, local.compressed_size);
    put32(bytes_, local.uncompressed_size);
    put16(bytes_, static_cast<std::uint16_t>(local.name.size()));
    put16(bytes_, static_cast<std::uint16_t>(local.extra.size()));
    bytes_ += local.name;
    bytes_ += local.extra;
    written.data_offset = size();
    bytes_ += data;
    written.data_size = data.size();
    if (plan.descriptor) {
        if (plan.descriptor_signature) put32(bytes_, 0x08074b50);
        put32(bytes_, crc);
        if (plan.zip64) {
            put64(bytes_, data.size());
            put64(bytes_, content_size);
        } else {
            put32(bytes_, static_cast<std::uint32_t>(data.size()));
            put32(bytes_, static_cast<std::uint32_t>(content_size));
        }
        // With 32-bit sizes 16 bytes, or 12 without the signature; with zip64 24 or 20.
        written.descriptor_size = size() - written.data_offset - data.size();
    }

    // Holds the real checksum and sizes even when a descriptor left them zero in the local header.
    CentralRecord& central = written.central;
    central.version_made_by = plan.version_made_by;
    central.version_needed = needed;
    central.flags = flags;
    central.method = method;
    central.crc = crc;
    central.compressed_size = static_cast<std::uint32_t>(data.size());
    central.uncompressed_size = static_cast<std::uint32_t>(content_size);
    central.name = plan.name;
    if (plan.zip64) {
        std::string sizes;
        put64(sizes, content_size);
        put64(sizes, data.size());
        central.extra = extra_field(0x0001, sizes);
        central.compressed_size = central.uncompressed_size = 0xFFFFFFFF;
    }
    central.extra += plan.central_extra;
    central.external_attributes = plan.external_attributes;
    // The zip64 field above carries the sizes alone, so an entry has to start below 4 GiB.
    central.local_offset = static_cast<std::uint32_t>(written.local_offset);
    return written;
}

// Writes the records as they are given, altered or not; the returned offset and size are measured
// from the bytes written, ready for end_for.
ZipBytes::Directory ZipBytes::add_directory(const std::vector<CentralRecord>& entries) {
    Directory directory{size(), 0, static_cast<std::uint16_t>(entries.size())};
    for (const auto& c : entries) {
        put32(bytes_, 0x02014b50);
        put16(bytes_, c.version_made_by);
        put16(bytes_, c.version_needed);
        put16(bytes_, c.flags);
        put16(bytes_, c.method);
        put16(bytes_, c.time);
        put16(bytes_, c.date);
        put32(bytes_, c.crc);
        put32(bytes_, c.compressed_size);
        put32(bytes_, c.uncompressed_size);
        put16(bytes_, static_cast<std::uint16_t>(c.name.size()));
        put16(bytes_, static_cast<std::uint16_t>(c.extra.size()));
        put16(bytes_, static_cast<std::uint16_t>(c.comment.size()));
        put16(bytes_, c.disk);
        put16(bytes_, c.internal_attributes);
        put32(bytes_, c.external_attributes);
        put32(bytes_, c.local_offset);
        bytes_ += c.name;
        bytes_ += c.extra;
        bytes_ += c.comment;
    }
    directory.size = size() - directory.offset;
    return directory;
}

void ZipBytes::add_end(const EndRecord& end) {
    put32(bytes_, 0x06054b50);
    put16(bytes_, end.disk);
    put16(bytes_, end.directory_disk);
    put16(bytes_, end.disk_entries);
    put16(bytes_, end.entries);
    put32(bytes_, end.directory_size);
    put32(bytes_, end.directory_offset);
    // A stated comment_size replaces the length of the comment that follows.
    put16(bytes_, end.comment_size.value_or(static_cast<std::uint16_t>(end.comment.size())));
    bytes_ += end.comment;
}

void ZipBytes::add_zip64_end(const Zip64EndRecord& end) {
    put32(bytes_, 0x06064b50);
    // Written as given, not counted from extensible_data.
    put64(bytes_, end.record_size);
    put16(bytes_, end.version_made_by);
    put16(bytes_, end.version_needed);
    put32(bytes_, end.disk);
    put32(bytes_, end.directory_disk);
    put64(bytes_, end.disk_entries);
    put64(bytes_, end.entries);
    put64(bytes_, end.directory_size);
    put64(bytes_, end.directory_offset);
    bytes_ += end.extensible_data;
}

void ZipBytes::add_zip64_locator(const Zip64Locator& locator) {
    put32(bytes_, 0x07064b50);
    put32(bytes_, locator.zip64_disk);
    put64(bytes_, locator.zip64_offset);
    put32(bytes_, locator.disks);
}

EndRecord ZipBytes::end_for(const Directory& directory, std::string comment) {
    EndRecord end;
    end.disk_entries = end.entries = directory.entries;
    end.directory_size = static_cast<std::uint32_t>(directory.size);
    end.directory_offset = static_cast<std::uint32_t>(directory.offset);
    end.comment = std::move(comment);
    return end;
}

// Call it once, after the last add. The order matters: readers find the end record from the back
// of the file, the locator just before it, and through that the zip64 record.
void ZipBytes::finish(const std::vector<CentralRecord>& entries, const std::string& comment, bool zip64) {
    const Directory directory = add_directory(entries);
    if (zip64) {
        Zip64EndRecord end64;
        end64.disk_entries = end64.entries = directory.entries;
        end64.directory_size = directory.size;
        end64.directory_offset = directory.offset;
        // Taken before the record is appended, since the locator must point at its first byte.
        const std::uint64_t at = size();
        add_zip64_end(end64);
        add_zip64_locator({0, at, 1});
    }
    add_end(end_for(directory, comment));
}

// The central records are gathered while the entries are written, because they hold offsets known
// only then and the directory follows all the data.
std::string zip_of(const std::vector<ZipEntryPlan>& plans, const std::string& comment) {
    ZipBytes zip;
    std::vector<CentralRecord> central;
    central.reserve(plans.size());
    for (const auto& plan : plans)
        central.push_back(zip.add(plan).central);
    zip.finish(central, comment);
    return zip.bytes();
}

}  // namespace vorlax::test
