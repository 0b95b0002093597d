// The strict layout reader against libarchive. An input that starts with "PK"
// is an archive as it is (seeded with real packages); any other input is a
// recipe for one, decoded field by field: entries duplicated, hidden, moved,
// renamed, local headers and central entries that disagree, descriptors,
// ZIP64 records, comments, a second directory, names that Windows writes as
// other files. Whenever the reader passes an archive, libarchive from the
// file and as a stream extracts exactly the entries it lists, with the bytes
// our own reading gives, and every name is one Windows writes as it is;
// else it aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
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
using vorlax::test::ZipEntryPlan;

const char* const NAMES[] = {
    "slot.bin",
    "Slot.bin",
    "app1.bin",
    "\x8e.bin",
    "\xc3\x84.bin",
    "A\xcc\x88.bin",
    "\xef\xac\x81le.bin",
    "file.bin",
    "dir/",
    "a\\b",
    "\xff.bin",
    "config.txt",
    // Names that Windows writes as another file, or not as a file.
    "slot.bin.",
    "SLOT.BIN ",
    "config.txt.",
    "DFU_SE~1.DAT",
    "a?.bin",
    "a_.bin",
    "app.bin:hidden",
    "C:app.bin",
    "COM1",
    "nul.tar.gz",
    "lpt\xc2\xb9.bin",
    "CONOUT$",
    "dir/a.bin",
    // NOLINTNEXTLINE(misc-misleading-bidirectional): the control is the case under test
    "\xe2\x80\xaenib.exe",
    "a\x1b.bin",
    "\xc2\x85.bin",
    "i.bin",
    "\xc4\xb1.bin",
    "COM10.bin",
    "a~b.bin",
};

// Most choices are the plain ones, so that most archives pass and the
// oracle has its say; each hostile form comes now and then (and never once
// the input is used up).
bool rarely(FuzzedDataProvider& in) {
    return in.ConsumeProbability<float>() > 0.94f;
}

bool seldom(FuzzedDataProvider& in) {
    return in.ConsumeProbability<float>() > 0.996f;
}

template <typename T, std::size_t N>
T pick(FuzzedDataProvider& in, const T (&choices)[N]) {
    return rarely(in) ? choices[in.ConsumeIntegralInRange<std::size_t>(1, N - 1)] : choices[0];
}

std::string pick_name(FuzzedDataProvider& in, int index = 0) {
    if (!rarely(in)) return "image" + std::to_string(index) + ".bin";
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(12);
    return NAMES[in.ConsumeIntegralInRange<std::size_t>(0, std::size(NAMES) - 1)];
}

std::string pick_content(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(64);
    // Long enough for deflate to matter, from a short pattern.
    const std::string pattern = in.ConsumeRandomLengthString(8) + "x";
    std::string content;
    const auto length = in.ConsumeIntegralInRange<std::size_t>(0, 5000);
    while (content.size() < length)
        content += pattern;
    return content;
}

std::string pick_extra(FuzzedDataProvider& in, const std::string& name) {
    using vorlax::test::extra_field;
    switch (in.ConsumeIntegralInRange(0, 15)) {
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

// One entry's plan, and what to do to its local header and central entry.
struct Planned {
    ZipEntryPlan plan;
    int local_change = 0;
    int central_change = 0;
    std::uint32_t delta = 0;
    bool listed = true;
    bool listed_twice = false;
    std::string before;  // bytes written before its local entry
};

Planned plan_entry(FuzzedDataProvider& in, int index) {
    Planned p;
    p.plan.name = pick_name(in, index);
    p.plan.content = pick_content(in);
    p.plan.deflate = in.ConsumeBool();
    p.plan.descriptor = in.ConsumeBool();
    p.plan.descriptor_signature = !rarely(in);
    p.plan.zip64 = rarely(in);
    const std::uint16_t flags[] = {0, 0x0800, 0x0001, 0x0002, 0x0020, 0x2000, 0x4000};
    p.plan.flags = pick(in, flags);
    const std::uint32_t modes[] = {0100644, 0100755, 0644, 0120777, 040755, 010600, 0};
    const std::uint32_t dos[] = {0, 0x01, 0x20, 0x10, 0x08, 0x8000};
    p.plan.external_attributes = pick(in, modes) << 16 | pick(in, dos);
    p.plan.version_made_by = rarely(in) ? 0x0014 : 0x031E;
    p.plan.local_extra = pick_extra(in, p.plan.name);
    p.plan.central_extra = in.ConsumeBool() ? p.plan.local_extra : pick_extra(in, p.plan.name);
    if (p.plan.deflate && rarely(in)) {
        // Deflated data that ends early, with something behind it.
        p.plan.data = vorlax::test::deflate_raw(p.plan.content) + in.ConsumeRandomLengthString(40);
    }
    p.local_change = rarely(in) ? in.ConsumeIntegralInRange(1, 8) : 0;
    p.central_change = rarely(in) ? in.ConsumeIntegralInRange(1, 11) : 0;
    p.delta = in.ConsumeIntegralInRange<std::uint32_t>(1, 64);
    p.listed = !rarely(in);
    p.listed_twice = seldom(in);
    if (seldom(in)) p.before = in.ConsumeRandomLengthString(24);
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
        Planned p = plan_entry(in, i);
        zip.append(p.before);
        WrittenEntry w = zip.add(p.plan, [&](LocalRecord& l) { change_local(l, p, in); });
        change_central(w.central, p, in);
        if (p.listed) listed.push_back(w.central);
        if (p.listed_twice) listed.push_back(w.central);
    }
    if (listed.size() > 1 && rarely(in)) std::swap(listed.front(), listed.back());
    if (seldom(in)) zip.append(in.ConsumeRandomLengthString(16));

    const auto directory = zip.add_directory(listed);
    auto end = ZipBytes::end_for(directory);
    switch (rarely(in) ? in.ConsumeIntegralInRange(1, 6) : in.ConsumeIntegralInRange(0, 2)) {
        case 1:
        case 2: {  // a ZIP64 end record, agreeing or not
            vorlax::test::Zip64EndRecord end64;
            end64.disk_entries = end64.entries = directory.entries;
            end64.directory_offset = directory.offset;
            end64.directory_size = directory.size;
            switch (rarely(in) ? in.ConsumeIntegralInRange(1, 4) : 0) {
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
            zip.add_zip64_locator({0, at + (rarely(in) ? in.ConsumeIntegralInRange(1, 8) : 0), 1});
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
    if (seldom(in)) zip.append(in.ConsumeRandomLengthString(8));
    return zip.bytes();
}

std::string ascii_upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return text;
}

// What an extractor on Windows writes otherwise, spelled out here again: a
// control character, a character it refuses or maps, a trailing dot or
// space, a device name, an 8.3 short name.
bool windows_writes_otherwise(const std::string& name) {
    if (name.empty() || name.back() == '.' || name.back() == ' ' ||
        name.find_first_of("<>:\"/\\|?*") != std::string::npos)
        return true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool short_name = c == '~' && i + 1 < name.size() && name[i + 1] >= '0' && name[i + 1] <= '9';
        if (c < 0x20 || c == 0x7F || short_name) return true;
    }
    const std::string base = ascii_upper(name.substr(0, name.find('.')));
    const std::array<std::string_view, 6> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::find(devices.begin(), devices.end(), base) != devices.end()) return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' &&
           base[3] <= '9';
}

// A layout that passes holds only names Windows writes as they are, no two of
// them one file once trailing dots and spaces are dropped and case folded.
void expect_windows_writes_the_names(const vorlax::ZipLayout& layout) {
    std::map<std::string, std::string> files;
    for (const auto& e : layout.entries) {
        if (windows_writes_otherwise(e.name)) {
            std::fprintf(stderr, "the layout passes a name Windows writes otherwise: '%s'\n", e.name.c_str());
            std::abort();
        }
        std::string key = e.name;
        while (!key.empty() && (key.back() == '.' || key.back() == ' '))
            key.pop_back();
        if (const auto [earlier, fresh] = files.emplace(ascii_upper(key), e.name); !fresh) {
            std::fprintf(stderr, "the layout passes '%s' and '%s', one file on Windows\n",
                         earlier->second.c_str(), e.name.c_str());
            std::abort();
        }
    }
}

// Keeps the archive where ZIP_LAYOUT_ARCHIVE names a file, to be read again
// by other readers when a crash is reproduced.
void keep(const std::string& bytes) {
    if (const char* path = std::getenv("ZIP_LAYOUT_ARCHIVE")) {  // NOLINT(concurrency-mt-unsafe): one thread
        std::FILE* out = std::fopen(path, "wb");
        if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0)
            std::abort();
    }
}

// Tells how the readings differ.
[[noreturn]] void disagree(const char* reader, const vorlax::test::Extraction& theirs,
                           const vorlax::test::Extraction& ours) {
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

// How many inputs the reader passed, and by which finding it refused the
// others, printed at exit when ZIP_LAYOUT_STATS is set: the oracle only
// speaks on inputs that pass.
struct Stats {
    Stats() = default;
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;
    Stats(Stats&&) = delete;
    Stats& operator=(Stats&&) = delete;
    ~Stats() {
        if (!std::getenv("ZIP_LAYOUT_STATS")) return;  // NOLINT(concurrency-mt-unsafe): at exit, one thread
        std::fprintf(stderr, "passed: %zu\n", passed);
        for (const auto& [what, count] : refused)
            std::fprintf(stderr, "%8zu %s\n", count, what.c_str());
    }
    std::size_t passed = 0;
    std::map<std::string, std::size_t> refused;
};
Stats stats;

// A finding without its names and numbers, to count findings by kind.
std::string kind_of(const std::string& what) {
    std::string kind;
    bool quoted = false;
    for (char c : what) {
        if (c == '\'') quoted = !quoted;
        if (!quoted && (c < '0' || c > '9')) kind += c;
    }
    return kind;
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
    keep(bytes);
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    const vorlax::MemoryRandomAccess memory(view);
    const auto result = vorlax::read_zip_layout(memory);
    if (result.finding) {
        if (result.finding->what.empty() || result.layout) std::abort();
        ++stats.refused[kind_of(result.finding->what)];
        return 0;
    }
    ++stats.passed;
    expect_windows_writes_the_names(*result.layout);
    // A layout that passes holds data that is what its sizes and CRC say.
    const auto ours = vorlax::test::layout_contents(memory, *result.layout);
    if (!ours.error.empty()) {
        std::fprintf(stderr, "the layout passes data that is not what it says: %s\n", ours.error.c_str());
        std::abort();
    }
    const auto streamed = vorlax::test::libarchive_read_stream(view);
    if (!streamed.error.empty() || streamed.entries != ours.entries)
        disagree("libarchive as a stream", streamed, ours);
    static const vorlax::fuzz::PrivateFiles files;
    files.write_input(view);
    const auto seekable = vorlax::test::libarchive_read_file(files.input());
    if (!seekable.error.empty() || seekable.entries != ours.entries)
        disagree("libarchive from the file", seekable, ours);
    return 0;
}
