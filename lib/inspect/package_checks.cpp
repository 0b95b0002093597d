/*
 * Checks an OTA package and adds the outcomes to an Inspection: the zip layout, the record entry,
 * the images, given build outputs, config.txt and the CRCs of the entries. check_package drives
 * the steps in a fixed order. The record is read and decoded into the result's slots first,
 * because those slots set how far the other entries are read and what they are held against. What
 * was learned of an entry stays in contents_, indexed as the result's entry list is, and later
 * checks work from it; the build output comparison reads its entry again. The whole file's digest
 * is computed on a second thread meanwhile.
 */
#include "inspect/package_checks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hex_text.h"
#include "base/printable_text.h"
#include "os/file_io.h"
#include "package/entry_name.h"
#include "package/ota_package.h"
#include "package/package_reader.h"
#include "package/zip_layout.h"
#include "records/image_facts.h"
#include "records/pack.h"
#include "records/record_view.h"

namespace vorlax {

namespace {

// dfu_setting.dat and config.txt are a few hundred bytes; more than this is
// not read, so a huge one never fills memory.
constexpr std::uint64_t SMALL_ENTRY_LIMIT = std::uint64_t{64} * 1024;
// An image can be no larger than a record's 32-bit size word tells.
constexpr std::uint64_t IMAGE_ENTRY_LIMIT = std::uint64_t{4} << 30;

// The most an entry may state before its data is read at all: the record's
// size, for config.txt the bound it is read to, for an image 4 GiB.
std::uint64_t package_entry_limit(std::string_view name) {
    // Names are compared exactly, so "Config.txt" falls under the image limit and not under the 64
    // KiB one.
    if (name == RECORD_ENTRY) return PACK::RECORD_SIZE;
    if (name == CONFIG_ENTRY) return SMALL_ENTRY_LIMIT;
    return IMAGE_ENTRY_LIMIT;
}

// Names listed in one detail before the rest is only counted.
constexpr std::size_t LISTED_NAMES = 8;

// Appended to, since GCC 12 misreads a literal put before a temporary string
// as an overlapping copy (-Wrestrict).
std::string quoted(std::string_view name) {
    // The name comes from the package, so it goes through printable_text before it reaches a
    // report line.
    return std::string("'").append(printable_text(name)).append("'");
}

std::string listed(const std::vector<std::string>& names) {
    std::string out;
    // Ten names give the first eight, separated by commas, then " and 2 more"; eight names are
    // listed without a tail.
    for (std::size_t i = 0; i < names.size() && i < LISTED_NAMES; ++i)
        out += (i == 0 ? "" : ", ") + quoted(names[i]);
    if (names.size() > LISTED_NAMES) out += " and " + std::to_string(names.size() - LISTED_NAMES) + " more";
    return out;
}

// Puts the problems one check found into a single detail, as "a; b", so that several faults still
// make one report line.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts)
        out += (out.empty() ? "" : "; ") + part;
    return out;
}

// Of an entry read up to one byte past its read limit or its stated size,
// whichever came first.
std::string longer_text(const EntryContent& c) {
    // The read stopped one byte past its limit, so size - 1 is that limit: 65537 gives 65536, the
    // 64 KiB bound, while an entry that states 200 bytes and goes on stops at 201 and is told as
    // longer than 200.
    if (c.size - 1 == SMALL_ENTRY_LIMIT) return "longer than 64 KiB";
    return "longer than the " + std::to_string(c.size - 1) + " bytes it states";
}

std::string plural(std::size_t n, const std::string& word) {
    // Zero takes the plural too. "other entry" with 3 becomes "3 other entries"; a word ending in
    // a vowel and y would come out wrong, so pass none.
    if (n == 1) return "1 " + word;
    if (word.ends_with('y')) return std::to_string(n) + " " + word.substr(0, word.size() - 1) + "ies";
    return std::to_string(n) + " " + word + "s";
}

// Why a stored name is not one the pack commands would write: they store each
// image under its plain file name at the archive's root.
std::string name_fault(std::string_view name) {
    // The order decides which fault is told when several apply: "../x" is told for its '..' and
    // not for lying below the root. The empty name must go first, since back() and front() need a
    // character.
    if (name.empty()) return "an empty name";
    if (name.back() == '/') return "a folder entry";
    if (name.front() == '/') return "an absolute name";
    // Walks the parts between slashes of either kind. Whole parts are compared, so "a\..\b" is
    // caught and "a..b" is not. Without a further slash, end is the name's size, and begin then
    // moves past it, which ends the loop after the last part.
    for (std::size_t begin = 0; begin <= name.size();) {
        const std::size_t end = std::min(name.find_first_of("/\\", begin), name.size());
        if (name.substr(begin, end - begin) == "..") return "a name with '..'";
        begin = end + 1;
    }
    if (name.find('/') != std::string_view::npos) return "not at the archive's root";
    if (name.find('\\') != std::string_view::npos) return "a name with a backslash";
    if (std::any_of(name.begin(), name.end(), [](char c) {
            // char may be signed; without the cast a byte of 0x80 or more, as in a UTF-8 name,
            // would be negative and count as a control character.
            const auto b = static_cast<unsigned char>(c);
            return b < 0x20 || b == 0x7F;
        }))
        return "a name with a control character";
    return {};
}

// The entries of one package: each is read once, the record first, since
// the images it describes set how far the others are read.
class PackageInspector {
public:
    // Lists the entries of the archive `reader` reads in the result.
    PackageInspector(PackageReader& reader, Inspection& result);

    // Reads dfu_setting.dat and returns its bytes when it is a usable record.
    std::optional<std::array<std::uint8_t, PACK::RECORD_SIZE>> read_record();
    // Reads every other entry, as far as the slots in the result make sense.
    void read_rest();

    // Needs the slots of the record, if there is one, but not the contents of the entries.
    void check_entries() const;
    void check_entry_names() const;
    // Needs read_rest first, for the sizes and CRCs, and fills image_entries_.
    void check_images();
    // Call after check_images: it indexes image_entries_, which is empty until then.
    void check_build_outputs(const std::array<const OptionText*, 3>& builds) const;
    void check_config() const;
    void check_archive() const;

    // One per archive entry, in archive order. Complete once read_record and read_rest have both
    // run; until then an entry not yet read has a default value here.
    const std::vector<EntryContent>& contents() const { return contents_; }

private:
    // Can be const, and so serve the const checks, because result_ is a reference: the object it
    // refers to may still change.
    void add(std::string check, CheckResult outcome, std::string detail) const {
        result_.add(std::move(check), outcome, std::move(detail));
    }
    // Which entry holds each slot's image (an index into `candidates`).
    std::vector<std::optional<std::size_t>> match_images(const std::vector<std::size_t>& candidates) const;
    // `index` counts all entries of the archive, not the candidates of match_images.
    std::string describe(std::size_t index) const;
    void check_build_output(const DecodedSlot& slot, std::optional<std::size_t> entry,
                            const std::string& build) const;

    // Neither is owned; both must outlive the inspector.
    PackageReader& reader_;
    Inspection& result_;
    // The first entry of each of these names. A repeat is kept neither here nor in others_;
    // check_entries finds it by counting names.
    std::optional<std::size_t> record_at_, config_at_;
    std::vector<std::size_t> others_;  // entries of other names than the record's and config.txt's
    // Same index as result_.entries and reader_.entries().
    std::vector<EntryContent> contents_;
    // The bytes of config.txt as far as they were read; check_config looks at them once it knows
    // the entry is whole.
    std::vector<std::uint8_t> config_;
    // Holds as it stands when no usable record was found, so the other entries are still read up
    // to 64 KiB. read_rest raises it to the longest described image.
    std::uint64_t image_limit_ = SMALL_ENTRY_LIMIT;
    // The entry each slot's image check held against the slot: the one that
    // matched it, else the one in its place in archive order.
    std::vector<std::optional<std::size_t>> image_entries_;
};

PackageInspector::PackageInspector(PackageReader& reader, Inspection& result)
    : reader_(reader), result_(result) {
    const std::vector<PackageEntry>& entries = reader_.entries();
    // The index i is used for the reader's entries, the result's names and contents_ alike, so the
    // result's list must be empty beforehand and take a name for every entry, repeats included.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& name = entries[i].name;
        result_.entries.push_back(name);
        if (name == RECORD_ENTRY) {
            if (!record_at_) record_at_ = i;
        } else if (name == CONFIG_ENTRY) {
            if (!config_at_) config_at_ = i;
        } else {
            others_.push_back(i);
        }
    }
    // Sized once here, so that entries can be filled in by index in whatever order they are read.
    contents_.resize(entries.size());
}

std::optional<std::array<std::uint8_t, PACK::RECORD_SIZE>> PackageInspector::read_record() {
    if (!record_at_) {
        add("record_entry", CheckResult::Failed, std::string("no ") + RECORD_ENTRY + " in the package");
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    // Read up to 64 KiB and not just 116 bytes, so that an overlong record can be told by its real
    // length. The content is stored in contents_, where check_archive and the list of digests find
    // it.
    const EntryContent& content = contents_[*record_at_] =
        reader_.read(*record_at_, SMALL_ENTRY_LIMIT, &bytes);
    const std::string shown = std::string(RECORD_ENTRY) + " is ";
    // Not whole and yet without a failure text means the read stopped at a limit; that case is
    // left to the size test, which words it with longer_text.
    if (!content.whole && !content.failure.empty()) {
        add("record_entry", CheckResult::Failed, shown + "unreadable (" + content.failure + ")");
        return std::nullopt;
    }
    if (bytes.size() != PACK::RECORD_SIZE) {
        add("record_entry", CheckResult::Failed,
            shown + (content.whole ? std::to_string(bytes.size()) + " bytes long" : longer_text(content)) +
                "; an OTA settings record is 116 bytes");
        return std::nullopt;
    }
    add("record_entry", CheckResult::Ok, shown + "116 bytes long");
    // The size test above guarantees that the copy fills the array exactly; the decoders take a
    // record of fixed size.
    std::array<std::uint8_t, PACK::RECORD_SIZE> record{};
    std::copy(bytes.begin(), bytes.end(), record.begin());
    return record;
}

void PackageInspector::read_rest() {
    // An image is read one byte past the longest image the record describes:
    // enough to tell any of them, and no further, whatever the entry inflates to.
    for (const DecodedSlot& slot : result_.slots) {
        // Images of 32768 and 196608 bytes give a limit of 196608. An erased slot is passed over,
        // since its size word is no length and would lift the limit close to 4 GiB. The limit does
        // not fall below its starting 64 KiB.
        if (slot.present()) image_limit_ = std::max(image_limit_, slot.image.size);
    }
    for (std::size_t i = 0; i < contents_.size(); ++i) {
        // record_at_ is optional, and an empty one equals no index, so without a record entry the
        // loop reads everything. The same holds for config_at_ below.
        if (i == record_at_) continue;
        // The bytes of config.txt are kept for the line comparison. Of an image just the size, CRC
        // and digest in its EntryContent are needed, so its bytes are not kept.
        contents_[i] =
            i == config_at_ ? reader_.read(i, SMALL_ENTRY_LIMIT, &config_) : reader_.read(i, image_limit_);
    }
}

void PackageInspector::check_entries() const {
    std::vector<std::string> problems;
    for (const char* own : {RECORD_ENTRY, CONFIG_ENTRY}) {
        // Counts the names in the result and not the stored indices, since the constructor keeps
        // the first of several equal names and drops the rest.
        const auto n = std::count(result_.entries.begin(), result_.entries.end(), own);
        if (n == 0) problems.push_back(std::string("no ") + own);
        if (n > 1) problems.push_back(std::string(own) + " " + std::to_string(n) + " times");
    }
    const auto images = static_cast<std::size_t>(std::count_if(
        result_.slots.begin(), result_.slots.end(), [](const DecodedSlot& s) { return s.present(); }));
    // How many images belong here is known from the record alone. Folder entries count as others
    // too, though check_images sets them aside. Three other entries against two present slots read
    // "3 other entries for the 2 images the record describes", with the names after it.
    if (result_.has_record && others_.size() != images) {
        std::vector<std::string> names(others_.size());
        std::transform(others_.begin(), others_.end(), names.begin(),
                       [this](std::size_t i) { return result_.entries[i]; });
        problems.push_back(plural(others_.size(), "other entry") + " for the " + plural(images, "image") +
                           " the record describes" + (names.empty() ? "" : ": " + listed(names)));
    }
    // A missing or repeated record or config.txt fails even without a usable record; the check is
    // skipped when the image count is the one thing left open.
    if (!problems.empty())
        add("entries", CheckResult::Failed, joined(problems));
    else if (!result_.has_record)
        add("entries", CheckResult::Skipped,
            "without a usable record the image entries cannot be told from extra ones");
    else
        add("entries", CheckResult::Ok,
            std::string(RECORD_ENTRY) + ", " + CONFIG_ENTRY + " and " + plural(images, "image"));
}

void PackageInspector::check_entry_names() const {
    // At most one fault per entry: each later test runs or counts when fault is still empty, so
    // the tests go from the name's own form, through repeats and clashes, to mere portability.
    std::vector<std::string> faults;
    std::unordered_map<std::string, std::size_t> exact;
    std::unordered_map<std::string, std::size_t> folded;
    std::unordered_map<std::string, std::size_t> on_windows;
    for (std::size_t i = 0; i < result_.entries.size(); ++i) {
        const std::string& name = result_.entries[i];
        // emplace leaves an existing key alone, so the maps keep the first entry of a name and a
        // later clash is told against that one.
        const bool first = exact.emplace(name, i).second;
        // The earlier entry that some platform would write onto the same file.
        std::optional<std::size_t> earlier;
        // A name without a folded key takes no part in this map, but still goes into the Windows
        // one below.
        if (const std::optional<std::string> key = folded_name_key(name)) {
            const auto [found, fresh] = folded.emplace(*key, i);
            if (!fresh) earlier = found->second;
        }
        // Entered even when a folded clash was already found, so that later names can still meet
        // this one. The folded clash is the one told when both are found.
        const auto [found, fresh] = on_windows.emplace(windows_name_key(name), i);
        if (!fresh && !earlier) earlier = found->second;
        const std::optional<std::string_view> own = own_entry_clash(name);
        std::string fault = name_fault(name);
        if (fault.empty() && !first) fault = "a second entry of this name";
        // The package's own entry names match themselves here, hence the second condition: a name
        // is faulted when it is spelt differently from the one it clashes with.
        if (fault.empty() && own && name != *own)
            fault = "clashes with the package's own " + std::string(*own) + " " +
                    same_file(name, *own).value_or("");
        if (fault.empty() && earlier)
            fault = "clashes with " + quoted(result_.entries[*earlier]) + " " +
                    same_file(name, result_.entries[*earlier]).value_or("");
        if (const std::optional<NameFault> portable = portable_name_fault(name); fault.empty() && portable)
            fault = portable->text;
        if (!fault.empty()) faults.push_back(quoted(name) + ": " + fault);
    }
    if (faults.empty())
        add("entry_names", CheckResult::Ok, "plain file names at the archive's root");
    else
        add("entry_names", CheckResult::Failed, joined(faults));
}

std::string PackageInspector::describe(std::size_t index) const {
    // Three outcomes: read whole, failed, or stopped at a limit. In the last, size is one past the
    // limit, so 65537 is told as "more than 65536 bytes".
    const EntryContent& c = contents_[index];
    const std::string name = quoted(result_.entries[index]);
    if (c.whole) return name + " holds " + content_text(c.size, c.crc);
    if (!c.failure.empty()) return name + " is unreadable (" + c.failure + ")";
    return name + " holds more than " + std::to_string(c.size - 1) + " bytes";
}

// Images are matched to slots in archive order first; an image found out of
// that order is matched by its size and CRC.
std::vector<std::optional<std::size_t>> PackageInspector::match_images(
    const std::vector<std::size_t>& candidates) const {
    // An entry not read whole cannot match, because its size and CRC cover just the part that was
    // read. Here k is a position in `candidates`, not an entry index.
    const auto holds = [this, &candidates](std::size_t k, const ImageDescriptor& image) {
        const EntryContent& c = contents_[candidates[k]];
        return c.whole && c.size == image.size && c.crc == image.crc;
    };
    // A candidate serves one slot at a time, so two slots with identical images need two entries.
    std::vector<bool> taken(candidates.size(), false);
    std::vector<std::optional<std::size_t>> matched(result_.slots.size());
    std::size_t order = 0;
    // `order` counts present slots, not s: with the middle of three slots erased, the first and
    // third are held against candidates 0 and 1. It moves on after a mismatch too, so one bad
    // image does not shift the places of those after it.
    for (std::size_t s = 0; s < result_.slots.size(); ++s) {
        if (!result_.slots[s].present()) continue;
        if (order < candidates.size() && holds(order, result_.slots[s].image)) {
            matched[s] = order;
            taken[order] = true;
        }
        ++order;
    }
    // Runs after the first pass is complete, so a misplaced image cannot take an entry that is
    // right for another slot in its own place. For slots A, B and entries B, A the first pass
    // matches nothing and this one gives A candidate 1 and B candidate 0.
    for (std::size_t s = 0; s < result_.slots.size(); ++s) {
        if (!result_.slots[s].present() || matched[s]) continue;
        for (std::size_t k = 0; k < candidates.size() && !matched[s]; ++k) {
            if (taken[k] || !holds(k, result_.slots[s].image)) continue;
            matched[s] = k;
            taken[k] = true;
        }
    }
    return matched;
}

void PackageInspector::check_images() {
    // A folder entry holds no image, whatever else is wrong with it.
    std::vector<std::size_t> candidates;
    std::copy_if(others_.begin(), others_.end(), std::back_inserter(candidates),
                 [this](std::size_t i) { return !result_.entries[i].ends_with('/'); });
    const std::vector<std::optional<std::size_t>> matched = match_images(candidates);
    image_entries_.assign(result_.slots.size(), std::nullopt);
    // Counts present slots just as match_images does, so comparing it with matched[s] tells
    // whether an image was found in its place.
    std::size_t order = 0;
    for (std::size_t s = 0; s < result_.slots.size(); ++s) {
        const DecodedSlot& slot = result_.slots[s];
        const std::string check = slot.name + "_image";
        // A slot without a match still gets the entry in its place, so that check_build_outputs
        // can say where that entry departs from the build. The candidate position is turned into
        // an entry index here.
        if (slot.present() && (matched[s] || order < candidates.size()))
            image_entries_[s] = candidates[matched[s].value_or(order)];
        if (!slot.present()) {
            add(check, CheckResult::Skipped, "the record describes no image here (its size is erased)");
        } else if (matched[s]) {
            const std::string how =
                *matched[s] == order ? "" : " (found out of archive order by its size and CRC)";
            add(check, CheckResult::Ok, describe(candidates[*matched[s]]) + how);
        } else {
            add(check, CheckResult::Failed,
                "the record gives " + content_text(slot.image.size, slot.image.crc) + "; " +
                    (order < candidates.size() ? describe(candidates[order])
                                               : "no image entry is left for it"));
        }
        // Advanced last, since the steps above use the position of the current slot.
        order += slot.present() ? 1 : 0;
    }
}

void PackageInspector::check_build_outputs(const std::array<const OptionText*, 3>& builds) const {
    for (std::size_t s = 0; s < result_.slots.size() && s < builds.size(); ++s) {
        // The pointers in `builds` must not be null; an option that was left out is an OptionText
        // for which given() is false, and it adds no check at all.
        if (given(*builds[s])) check_build_output(result_.slots[s], image_entries_[s], **builds[s]);
    }
}

// The entry is read again, its pieces compared as they come with the same
// stretch of the file, so neither is ever held whole.
void PackageInspector::check_build_output(const DecodedSlot& slot, std::optional<std::size_t> entry,
                                          const std::string& build) const {
    const std::string check = slot.name + "_bin";
    const std::string output = "the build output " + build;
    // Fails and is not skipped: a file was named for a slot the record leaves empty.
    if (!slot.present()) {
        add(check, CheckResult::Failed,
            "the record describes no image here (its size is erased); " + build + " was given");
        return;
    }
    if (!entry) {
        add(check, CheckResult::Failed, "no image entry is left to compare with " + output);
        return;
    }
    const ImageFile file(build);
    // Asked before the contents, so an image linked for another address fails on that without a
    // comparison. A file that tells no load address goes straight on to the bytes.
    if (const std::optional<std::uint32_t> linked = file.load_address();
        linked && *linked != slot.image.start_address) {
        add(check, CheckResult::Failed,
            build + " is linked for " + hex_word(*linked) + ", not " + hex_word(slot.image.start_address) +
                ", where the record starts " + slot.name);
        return;
    }
    std::vector<std::uint8_t> piece(PackageReader::PIECE_SIZE);
    std::uint64_t at = 0;
    struct Difference {
        std::uint64_t offset;
        std::uint8_t in_entry, in_file;
    };
    std::optional<Difference> difference;
    bool file_ended = false;
    const auto compare = [&](std::span<const std::uint8_t> bytes) {
        // compare returns nothing and so cannot end the read; once the outcome is settled, the
        // remaining pieces just pass through.
        if (difference || file_ended) return;
        if (piece.size() < bytes.size()) piece.resize(bytes.size());
        // `at` is the offset in both the entry and the file, and advances by what the file gave.
        const std::size_t got = file.read(std::span(piece.data(), bytes.size()), at);
        // Compares just the `got` bytes the file still had. If 60 bytes are left for a piece of
        // 100, those 60 are compared, `at` grows by 60 and file_ended is set, which shows the
        // entry to be the longer one.
        const auto [in_entry, in_file] =
            std::mismatch(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(got), piece.begin());
        if (in_entry != bytes.begin() + static_cast<std::ptrdiff_t>(got))
            difference =
                Difference{at + static_cast<std::uint64_t>(in_entry - bytes.begin()), *in_entry, *in_file};
        file_ended = got < bytes.size();
        at += got;
    };
    // With the file's size as limit, a longer entry is read no more than one byte past it, enough
    // to tell that it goes on.
    const EntryContent c = reader_.read(*entry, file.size(), nullptr, compare);
    const std::string name = quoted(result_.entries[*entry]);
    // A CRC mismatch alone does not end the check: the bytes did come out, and the place where
    // they differ from the build tells more. check_archive reports the mismatch itself.
    if (!c.failure.empty() && !c.crc_mismatch) {
        add(check, CheckResult::Failed, name + " is unreadable (" + c.failure + ")");
        return;
    }
    if (difference) {
        add(check, CheckResult::Failed,
            name + " differs from " + output + " first at offset " + std::to_string(difference->offset) +
                " (" + hex_word(difference->offset) + "): " + hex_word(difference->in_entry, 2) +
                " in the entry, " + hex_word(difference->in_file, 2) + " in " + build);
        return;
    }
    // Every byte both hold agrees: only their lengths can differ.
    std::uint8_t more = 0;
    // Tries one byte where the comparison stopped. An entry of 100 bytes against a file of 120
    // leaves `at` at 100, and the byte read there shows that the file goes on.
    const bool file_longer = !file_ended && file.read(std::span(&more, 1), at) == 1;
    if (!c.whole || file_ended)
        add(check, CheckResult::Failed,
            name + " holds more than the " + std::to_string(at) + " bytes of " + output +
                ", which it begins with");
    else if (file_longer)
        add(check, CheckResult::Failed,
            name + " holds " + std::to_string(c.size) + " bytes, which begin the " +
                std::to_string(file.size()) + " bytes of " + output);
    else
        add(check, CheckResult::Ok, name + " is byte for byte " + output);
}

void PackageInspector::check_config() const {
    // Skipped here because check_entries already fails a package without this entry.
    if (!config_at_) {
        add("config_txt", CheckResult::Skipped, std::string("no ") + CONFIG_ENTRY + " in the package");
        return;
    }
    const EntryContent& c = contents_[*config_at_];
    // Asked before the record is, so an unreadable or overlong config.txt fails even where there
    // is nothing to compare it with.
    if (!c.whole) {
        add("config_txt", CheckResult::Failed,
            std::string(CONFIG_ENTRY) +
                (c.failure.empty() ? " is " + longer_text(c) : " is unreadable (" + c.failure + ")"));
        return;
    }
    if (!result_.has_record) {
        add("config_txt", CheckResult::Skipped, "no usable record to hold it against");
        return;
    }
    const auto& s = result_.slots;
    // The expected text is rebuilt from the slots, which take_ota_record has filled whenever
    // has_record is set.
    const std::string expected = PACK::config_text(s[0].image, s[1].image, s[2].image);
    // Lines end in "\n" or, from a package made on Windows, "\r\n".
    const auto lines_of = [](std::string_view text) {
        // The lines are views into the text given, so `expected` and config_ must stay unchanged
        // while they are in use.
        std::vector<std::string_view> lines;
        while (!text.empty()) {
            const std::size_t end = std::min(text.find('\n'), text.size());
            std::string_view line = text.substr(0, end);
            if (line.ends_with('\r')) line.remove_suffix(1);
            lines.push_back(line);
            // Without the bound a last line lacking its "\n" would be cut one past its end. A
            // final "\n" starts no further line, so "a" and "a\n" both give one line and compare
            // equal.
            text.remove_prefix(std::min(end + 1, text.size()));
        }
        return lines;
    };
    const std::vector<std::string_view> want = lines_of(expected);
    const std::vector<std::string_view> have =
        lines_of({reinterpret_cast<const char*>(config_.data()), config_.size()});
    // Runs to the longer of the two, so missing and surplus lines are both found. The first
    // difference is told and ends the check; lines are numbered from 1.
    for (std::size_t i = 0; i < std::max(want.size(), have.size()); ++i) {
        if (i < want.size() && i < have.size() && want[i] == have[i]) continue;
        const std::string line = "line " + std::to_string(i + 1);
        std::string detail;
        if (i >= have.size())
            detail = "ends before " + line + "; the record gives " + quoted(want[i]);
        else if (i >= want.size())
            detail = line + " " + quoted(have[i]) + " is more than the record gives";
        else
            detail = line + " reads " + quoted(have[i]) + "; the record gives " + quoted(want[i]);
        add("config_txt", CheckResult::Failed, detail);
        return;
    }
    add("config_txt", CheckResult::Ok, "agrees with the record on every slot");
}

void PackageInspector::check_archive() const {
    std::vector<std::string> problems;
    // Entries left unread at the limit with nothing found wrong so far; they make the check a
    // warning, not a failure.
    std::vector<std::string> unchecked;
    for (std::size_t i = 0; i < contents_.size(); ++i) {
        const EntryContent& c = contents_[i];
        const std::uint64_t stated = reader_.entries()[i].stated_size;
        const std::string name = quoted(result_.entries[i]);
        // The mismatch is asked first, since it may come with a failure text and would then be
        // called unreadable. An entry stating 100 bytes and stopped at 101 holds more than it
        // states; one stating 200000 and stopped at 65537 was cut by the read limit and counts as
        // unchecked.
        if (c.crc_mismatch)
            problems.push_back(name + " does not match its CRC-32");
        else if (!c.failure.empty())
            problems.push_back(name + " is unreadable (" + c.failure + ")");
        else if (c.whole && c.size != stated)
            problems.push_back(name + " states " + std::to_string(stated) + " bytes but holds " +
                               std::to_string(c.size));
        else if (!c.whole && stated < c.size)
            problems.push_back(name + " states " + std::to_string(stated) + " bytes but holds more than " +
                               std::to_string(c.size - 1));
        else if (!c.whole)
            unchecked.push_back(result_.entries[i]);
    }
    // Added to the detail whatever the outcome, so that even a good result tells which checks of
    // the archive were not made.
    const std::string lenient = reader_.strictly_checked()
                                    ? ""
                                    : " (two entries share a name, so libzip's strict checks were left out)";
    if (!problems.empty())
        add("archive_crc", CheckResult::Failed, joined(problems) + lenient);
    else if (!unchecked.empty())
        add("archive_crc", CheckResult::Warning,
            "not read to the end, being longer than any image the record describes: " + listed(unchecked) +
                lenient);
    else
        add("archive_crc", CheckResult::Ok, "every entry reads back whole and matches its CRC-32" + lenient);
}

// Sets a flag when the scope ends, however it ends.
class StopOnExit {
public:
    explicit StopOnExit(std::atomic<bool>& stop) : stop_(stop) {}
    // Also sets the flag on the ordinary way out, where the digest has already been collected and
    // nothing is left to stop.
    ~StopOnExit() { stop_ = true; }
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;
    StopOnExit(StopOnExit&&) = delete;
    StopOnExit& operator=(StopOnExit&&) = delete;

private:
    // Not owned: the flag must outlive this object.
    std::atomic<bool>& stop_;
};

}  // namespace

void check_package(const RandomAccess& file, const std::string& path,
                   const std::array<const OptionText*, 3>& builds, RecordChecks& record_checks,
                   Inspection& result) {
    // Only an archive that every reader reads alike is read here; one with
    // more readings fails archive_layout, and libzip's reading of it is
    // reported only to show what else is wrong.
    const ZipLayoutResult layout = read_zip_layout(file, package_entry_limit);
    // A failed layout does not end the inspection; it decides which reader is opened below, and
    // the later checks still run.
    if (layout.layout)
        result.add("archive_layout", CheckResult::Ok,
                   "one reading: " + plural(layout.layout->entries.size(), "entry") +
                       " from the start of the file to the central directory, which the end record ends");
    else
        result.add("archive_layout", CheckResult::Failed, layout.finding->text());
    const std::unique_ptr<PackageReader> reader =
        layout.layout ? open_package_reader(file, *layout.layout) : open_lenient_package_reader(file, path);
    // The whole file's digest is taken alongside, by a second reader of the
    // same held file, so that it costs little time of its own. Leaving early
    // stops it; the future's end waits for it.
    std::atomic<bool> stop_digest = false;
    // launch::async puts the digest on its own thread, so `file` is read from two threads at once.
    // The lambda holds references to `file` and stop_digest, and both outlive the future.
    std::future<Sha256> file_digest =
        std::async(std::launch::async, [&file, &stop_digest] { return sha256_of(file, stop_digest); });
    // Declared after the future, so destroyed before it: on an exception the flag is set first,
    // and the future's destructor then waits for a digest that has been told to stop. In the other
    // order it would wait for the whole file.
    const StopOnExit stopping(stop_digest);
    PackageInspector package(*reader, result);
    const auto record = package.read_record();
    if (record) {
        // Fills the slots that read_rest and the image checks use, and the stored CRC that the
        // next line passes on. The signature is left for the end of the function, where the report
        // lists it.
        record_checks.take_ota_record(*record);
        record_checks.check_record_crc(*record, result.stored_crc);
    } else {
        result.add("record_crc", CheckResult::Skipped, "no usable record");
    }
    package.read_rest();
    package.check_entries();
    package.check_entry_names();
    // Without a record there are no slots to match, and the check names come from OTA_SLOT_NAMES,
    // which also names the slots of a decoded record. A report therefore has the same image checks
    // either way.
    if (record) {
        package.check_images();
        package.check_build_outputs(builds);
    } else {
        for (const std::string_view slot : OTA_SLOT_NAMES)
            result.add(std::string(slot) + "_image", CheckResult::Skipped, "no usable record");
        for (std::size_t s = 0; s < builds.size(); ++s) {
            if (given(*builds[s]))
                result.add(std::string(OTA_SLOT_NAMES[s]) + "_bin", CheckResult::Skipped, "no usable record");
        }
    }
    package.check_config();
    package.check_archive();
    // In archive order, so the digests line up with the names in result.entries. This needs
    // read_rest to have run.
    for (const EntryContent& c : package.contents())
        result.entry_sha256.push_back(c.sha256);
    // Waits for the digest, and throws on whatever the other thread threw. `stopping` is still
    // alive, so the flag has not been set and the digest covers the whole file.
    result.file_sha256 = file_digest.get();
    result.layout = layout.layout;
    if (record)
        record_checks.check_signature(*record);
    else
        record_checks.no_signature_to_check();
}

}  // namespace vorlax
