// The strict layout reader against libarchive. An input that starts with "PK"
// is an archive as it is (seeded with real packages); any other input is a
// recipe for one, decoded field by field: entries duplicated, hidden, moved,
// renamed, local headers and central entries that disagree, descriptors,
// ZIP64 records, comments, a second directory. Whenever the reader passes an
// archive, libarchive from the file and as a stream extracts exactly the
// entries it lists, with the bytes our own reading gives; else it aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/zip_layout.h"
#include "private_files.h"
#include "support/archive_oracle.h"
#include "support/zip_bytes.h"

namespace {

using vorlax::test::CentralRecord;
using vorlax::test::LocalRecord;
using vorlax::test::WrittenEntry;
using vorlax::test::ZipBytes;
using vorlax::test::ZipEntrySpec;

const char* const NAMES[] = {
    "slot.bin",           "Slot.bin", "app1.bin", "\x8e.bin", "\xc3\x84.bin", "A\xcc\x88.bin",
    "\xef\xac\x81le.bin", "file.bin", "dir/",     "a\\b",     "\xff.bin",     "config.txt",
};

std::string pick_name(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(12);
    return NAMES[in.ConsumeIntegralInRange<std::size_t>(0, std::size(NAMES) - 1)];
}

std::string pick_content(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(64);
    // Long enough for deflate to matter, from a short pattern.
    const std::string pattern = in.ConsumeRandomLengthString(8) + "x";
    std::string content;
    const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 5000);
    while (content.size() < length)
        content += pattern;
    return content;
}

std::string pick_extra(FuzzedDataProvider& in, const std::string& name) {
    using vorlax::test::extra_field;
    switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
            return extra_field(0x5455, std::string("\1\0\0\0\0", 5));
        case 1:
            return extra_field(0x7875, std::string("\1\4\0\0\0\0\4\0\0\0\0", 11));
        case 2:
        case 3: {
            std::string data(1, '\1');
            vorlax::test::put32(data, vorlax::test::zip_crc32(name));
            return extra_field(0x7075, data + (in.ConsumeBool() ? name : pick_name(in)));
        }
        case 4:
            return extra_field(in.ConsumeIntegral<std::uint16_t>(), in.ConsumeRandomLengthString(8));
        case 5:
            return in.ConsumeRandomLengthString(6);
        default:
            return "";
    }
}

// One entry's spec, and what to do to its local header and central entry.
struct Planned {
    ZipEntrySpec spec;
    int local_change = 0;
    int central_change = 0;
    std::uint32_t delta = 0;
    bool listed = true;
    bool listed_twice = false;
    std::string before;  // bytes written before its local entry
};

Planned plan_entry(FuzzedDataProvider& in) {
    Planned p;
    p.spec.name = pick_name(in);
    p.spec.content = pick_content(in);
    p.spec.deflate = in.ConsumeBool();
    p.spec.descriptor = in.ConsumeBool();
    p.spec.descriptor_signature = in.ConsumeBool();
    p.spec.zip64 = in.ConsumeProbability<float>() < 0.2f;
    const std::uint16_t flags[] = {0, 0x0800, 0x0800, 0x0001, 0x0002, 0x0020, 0x2000};
    p.spec.flags = flags[in.ConsumeIntegralInRange<std::size_t>(0, std::size(flags) - 1)];
    const std::uint32_t modes[] = {0100644, 0100755, 0644, 0120777, 040755, 010600, 0};
    const std::uint32_t mode = modes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(modes) - 1)];
    const std::uint32_t dos[] = {0, 0, 0x01, 0x10, 0x08, 0x20, 0x8000};
    p.spec.external_attributes =
        mode << 16 | dos[in.ConsumeIntegralInRange<std::size_t>(0, std::size(dos) - 1)];
    p.spec.version_made_by = in.ConsumeBool() ? 0x031E : 0x0014;
    p.spec.local_extra = pick_extra(in, p.spec.name);
    p.spec.central_extra = in.ConsumeBool() ? p.spec.local_extra : pick_extra(in, p.spec.name);
    if (p.spec.deflate && in.ConsumeProbability<float>() < 0.1f) {
        // Deflated data that ends early, with something behind it.
        p.spec.data = vorlax::test::deflate_raw(p.spec.content) + in.ConsumeRandomLengthString(40);
    }
    p.local_change = in.ConsumeIntegralInRange(0, 12);
    p.central_change = in.ConsumeIntegralInRange(0, 14);
    p.delta = in.ConsumeIntegralInRange<std::uint32_t>(1, 64);
    p.listed = in.ConsumeProbability<float>() > 0.1f;
    p.listed_twice = in.ConsumeProbability<float>() < 0.05f;
    if (in.ConsumeProbability<float>() < 0.1f) p.before = in.ConsumeRandomLengthString(24);
    return p;
}

void change_local(LocalRecord& l, const Planned& p, FuzzedDataProvider& in) {
    switch (p.local_change) {
        case 1:
            l.name = pick_name(in);
            break;
        case 2:
            l.method ^= 8;
            break;
        case 3:
            l.flags ^= static_cast<std::uint16_t>(1u << in.ConsumeIntegralInRange(0, 15));
            break;
        case 4:
            l.crc ^= p.delta;
            break;
        case 5:
            l.compressed_size += p.delta;
            break;
        case 6:
            l.uncompressed_size -= p.delta;
            break;
        case 7:
            l.version_needed = 63;
            break;
        case 8:
            l.crc = l.compressed_size = l.uncompressed_size = 0;
            break;
        default:
            break;
    }
}

void change_central(CentralRecord& c, const Planned& p, FuzzedDataProvider& in) {
    switch (p.central_change) {
        case 1:
            c.name = pick_name(in);
            break;
        case 2:
            c.method ^= 8;
            break;
        case 3:
            c.flags ^= static_cast<std::uint16_t>(1u << in.ConsumeIntegralInRange(0, 15));
            break;
        case 4:
            c.crc ^= p.delta;
            break;
        case 5:
            c.compressed_size += p.delta;
            break;
        case 6:
            c.uncompressed_size -= p.delta;
            break;
        case 7:
            c.local_offset += p.delta;
            break;
        case 8:
            c.local_offset -= p.delta;
            break;
        case 9:
            c.disk = 1;
            break;
        case 10:
            c.comment = in.ConsumeRandomLengthString(16);
            break;
        case 11:
            c.compressed_size = 0xFFFFFFFF;
            break;
        default:
            break;
    }
}

std::string build(FuzzedDataProvider& in) {
    ZipBytes zip;
    std::vector<CentralRecord> listed;
    const int count = in.ConsumeIntegralInRange(1, 5);
    for (int i = 0; i < count; ++i) {
        Planned p = plan_entry(in);
        zip.append(p.before);
        WrittenEntry w = zip.add(p.spec, [&](LocalRecord& l) { change_local(l, p, in); });
        change_central(w.central, p, in);
        if (p.listed) listed.push_back(w.central);
        if (p.listed_twice) listed.push_back(w.central);
    }
    if (listed.size() > 1 && in.ConsumeProbability<float>() < 0.1f) std::swap(listed.front(), listed.back());
    if (in.ConsumeProbability<float>() < 0.05f) zip.append(in.ConsumeRandomLengthString(16));

    const auto directory = zip.add_directory(listed);
    auto end = ZipBytes::end_for(directory);
    switch (in.ConsumeIntegralInRange(0, 9)) {
        case 1:
        case 2: {  // a ZIP64 end record, agreeing or not
            vorlax::test::Zip64EndRecord end64;
            end64.disk_entries = end64.entries = directory.entries;
            end64.directory_offset = directory.offset;
            end64.directory_size = directory.size;
            switch (in.ConsumeIntegralInRange(0, 5)) {
                case 1:
                    end64.entries += 1;
                    break;
                case 2:
                    end64.directory_offset += 1;
                    break;
                case 3:
                    end64.record_size = 48;
                    break;
                case 4:
                    end.directory_offset = end.directory_size = 0xFFFFFFFF;
                    break;
                default:
                    break;
            }
            const std::uint64_t at = zip.size();
            zip.add_zip64_end(end64);
            zip.add_zip64_locator({0, at + (in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(0, 8)), 1});
            break;
        }
        case 3: {  // a second directory and end record in the comment
            ZipBytes inner;
            auto second =
                inner.add_directory(listed.empty() ? listed : std::vector<CentralRecord>{listed.back()});
            second.offset = zip.size() + 22;
            inner.add_end(ZipBytes::end_for(second));
            end.comment = inner.bytes();
            break;
        }
        case 4:
            end.comment = in.ConsumeRandomLengthString(40);
            break;
        case 5:
            end.entries = static_cast<std::uint16_t>(end.entries + 1);
            break;
        case 6:
            end.directory_offset -= 1;
            break;
        default:
            break;
    }
    zip.add_end(end);
    if (in.ConsumeProbability<float>() < 0.05f) zip.append(in.ConsumeRandomLengthString(8));
    return zip.bytes();
}

// Tells how the readings differ, and keeps the archive where
// ZIP_LAYOUT_ARCHIVE names a file, to be read again by other readers.
[[noreturn]] void disagree(const char* reader, const vorlax::test::Extraction& theirs,
                           const vorlax::test::Extraction& ours, const std::string& bytes) {
    if (const char* keep = std::getenv("ZIP_LAYOUT_ARCHIVE")) {
        if (std::FILE* out = std::fopen(keep, "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), out);
            std::fclose(out);
        }
    }
    std::fprintf(stderr, "%s reads the archive otherwise: error '%s', %zu entries, ours %zu\n", reader,
                 theirs.error.c_str(), theirs.entries.size(), ours.entries.size());
    for (std::size_t i = 0; i < theirs.entries.size() || i < ours.entries.size(); ++i) {
        if (i < theirs.entries.size())
            std::fprintf(stderr, "  theirs: '%s' %zu bytes%s%s\n", theirs.entries[i].name.c_str(),
                         theirs.entries[i].data.size(), theirs.entries[i].regular_file ? "" : ", not a file",
                         i < ours.entries.size() && theirs.entries[i].data != ours.entries[i].data
                             ? ", other bytes"
                             : "");
        if (i < ours.entries.size())
            std::fprintf(stderr, "  ours:   '%s' %zu bytes\n", ours.entries[i].name.c_str(),
                         ours.entries[i].data.size());
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes;
    if (size >= 2 && data[0] == 'P' && data[1] == 'K') {
        bytes.assign(reinterpret_cast<const char*>(data), size);
    } else {
        FuzzedDataProvider in(data, size);
        bytes = build(in);
    }
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    const vorlax::MemoryRandomAccess memory(view);
    const auto result = vorlax::read_zip_layout(memory);
    if (result.finding) {
        if (result.finding->what.empty() || result.layout) std::abort();
        return 0;
    }
    // A layout that passes holds data that is what its sizes and CRC say.
    const auto ours = vorlax::test::layout_contents(memory, *result.layout);
    if (!ours.error.empty()) {
        std::fprintf(stderr, "the layout passes data that is not what it says: %s\n", ours.error.c_str());
        std::abort();
    }
    const auto streamed = vorlax::test::libarchive_read_stream(view);
    if (!streamed.error.empty() || streamed.entries != ours.entries)
        disagree("libarchive as a stream", streamed, ours, bytes);
    static const vorlax::fuzz::PrivateFiles files;
    files.write_input(view);
    const auto seekable = vorlax::test::libarchive_read_file(files.input());
    if (!seekable.error.empty() || seekable.entries != ours.entries)
        disagree("libarchive from the file", seekable, ours, bytes);
    return 0;
}
