#include "inspect/inspect.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/error.h"
#include "base/hex_text.h"
#include "base/printable_text.h"
#include "keys/key_codec.h"
#include "keys/pkcs11_token.h"
#include "keys/pkcs11_uri.h"
#include "keys/signing.h"
#include "os/file_io.h"
#include "package/ota_package.h"
#include "package/package_reader.h"
#include "records/bootsetting.h"
#include "records/image_facts.h"
#include "records/pack.h"
#include "records/record_view.h"

namespace vorlax {

namespace {

// dfu_setting.dat and config.txt are a few hundred bytes; more than this is
// not read, so a huge one never fills memory.
constexpr std::uint64_t SMALL_ENTRY_LIMIT = std::uint64_t{64} * 1024;
// Names listed in one detail before the rest is only counted.
constexpr std::size_t LISTED_NAMES = 8;

constexpr std::array<std::uint8_t, 4> ZIP_LOCAL_HEADER = {'P', 'K', 3, 4};
constexpr std::array<std::uint8_t, 4> ZIP_END_RECORD = {'P', 'K', 5, 6};

// Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a
// character literal prepended to a temporary string.
std::string quoted(std::string_view name) {
    std::string text = "'";
    text += printable_text(name);
    text += '\'';
    return text;
}

std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < LISTED_NAMES; ++i)
        out += (i == 0 ? "" : ", ") + quoted(names[i]);
    if (names.size() > LISTED_NAMES) out += " and " + std::to_string(names.size() - LISTED_NAMES) + " more";
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts)
        out += (out.empty() ? "" : "; ") + part;
    return out;
}

std::string content_text(std::uint64_t size, std::uint64_t crc) {
    return std::to_string(size) + " bytes with CRC " + hex_word(crc);
}

std::string plural(std::size_t n, const std::string& word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The first bytes of a key, enough to tell two apart in a line.
std::string key_prefix(std::span<const std::uint8_t> key) {
    return hex_bytes(key.first(std::min<std::size_t>(key.size(), 8))) + "...";
}

void add_check(Inspection& result, std::string check, CheckResult outcome, std::string detail) {
    result.checks.push_back({std::move(check), outcome, std::move(detail)});
}

// The keys the checks hold records against.
struct Keys {
    std::vector<std::uint8_t> given;  // from --public_key; empty when none was given
    std::string given_from;
    std::vector<std::uint8_t> known_default;  // empty when the build knows no default key
};

// Builds one Inspection: tells the file's kind, loads the keys, and runs the
// checks of that kind in the order the report lists them.
class Inspector {
public:
    Inspector(const InspectRequest& request, Inspection& result) : request_(request), result_(result) {}

    void run();

private:
    void add(std::string check, CheckResult outcome, std::string detail) {
        add_check(result_, std::move(check), outcome, std::move(detail));
    }

    std::vector<std::uint8_t> read_record_or_tell_package();
    void refuse_image_options() const;
    void load_keys();

    void check_record_crc(std::span<const std::uint8_t> record, std::uint32_t stored);
    void inspect_boot_record(std::span<const std::uint8_t, Bootsettings::RECORD_SIZE> record);
    void check_activation(const DecodedSlot& slot);
    void check_public_key(std::span<const std::uint8_t> field);
    void check_boot_image(const DecodedSlot& slot, const OptionText& image);
    void take_ota_record(std::span<const std::uint8_t, PACK::RECORD_SIZE> record);
    void check_signature(std::span<const std::uint8_t, PACK::RECORD_SIZE> record);
    void inspect_package();

    const InspectRequest& request_;
    Inspection& result_;
    Keys keys_;
};

void Inspector::run() {
    const std::vector<std::uint8_t> record = read_record_or_tell_package();
    refuse_image_options();
    load_keys();
    switch (result_.kind) {
        case InspectedKind::BootSettings:
            inspect_boot_record(std::span(record).first<Bootsettings::RECORD_SIZE>());
            break;
        case InspectedKind::OtaRecord: {
            const auto ota = std::span(record).first<PACK::RECORD_SIZE>();
            take_ota_record(ota);
            check_record_crc(ota, result_.stored_crc);
            check_signature(ota);
            break;
        }
        case InspectedKind::OtaPackage:
            inspect_package();
            break;
    }
}

// The kind is told by the content: the size is taken before anything is read,
// so a huge file costs four bytes of reading.
std::vector<std::uint8_t> Inspector::read_record_or_tell_package() {
    const std::string& path = request_.file;
    const OpenedFile file = open_regular_file(path);
    if (file.size == Bootsettings::RECORD_SIZE || file.size == PACK::RECORD_SIZE) {
        std::vector<std::uint8_t> record(static_cast<std::size_t>(file.size) + 1);
        const std::size_t got = read_up_to(file.fd.get(), record, path);
        if (got != file.size) throw Error(path + ": the file changed while it was read");
        record.resize(got);
        result_.kind =
            got == Bootsettings::RECORD_SIZE ? InspectedKind::BootSettings : InspectedKind::OtaRecord;
        return record;
    }
    std::array<std::uint8_t, 4> head{};
    if (read_up_to(file.fd.get(), head, path) == head.size() &&
        (head == ZIP_LOCAL_HEADER || head == ZIP_END_RECORD)) {
        result_.kind = InspectedKind::OtaPackage;
        return {};
    }
    throw Error(path + " is " + std::to_string(file.size) +
                " bytes long and not a ZIP archive: expected an OTA package (a ZIP archive), a 116-byte OTA "
                "settings record or a 192-byte boot settings record");
}

void Inspector::refuse_image_options() const {
    if (result_.kind == InspectedKind::BootSettings) return;
    const std::pair<const char*, const OptionText*> options[] = {
        {"--bank1_bin", &request_.bank1_bin},
        {"--bank2_bin", &request_.bank2_bin},
        {"--image_update_bin", &request_.image_update_bin},
    };
    for (const auto& [option, text] : options) {
        if (given(*text)) {
            throw UsageError(std::string(option) + " applies to boot settings records only; " +
                             request_.file +
                             (result_.kind == InspectedKind::OtaPackage ? " is an OTA package"
                                                                        : " is an OTA settings record"));
        }
    }
}

void Inspector::load_keys() {
    if (given(request_.public_key)) {
        keys_.given = names_token_key(*request_.public_key) ? token_public_key(*request_.public_key)
                                                            : read_public_key(*request_.public_key);
        keys_.given_from = *request_.public_key;
    }
    keys_.known_default = default_public_key();
}

void Inspector::check_record_crc(std::span<const std::uint8_t> record, std::uint32_t stored) {
    const std::uint32_t computed = record_crc_of(record);
    const std::string bytes = "bytes 4 to " + std::to_string(record.size() - 1);
    if (computed == stored)
        add("record_crc", CheckResult::Ok, hex_word(stored) + ", the CRC of " + bytes);
    else
        add("record_crc", CheckResult::Failed,
            "stored " + hex_word(stored) + ", but " + bytes + " give " + hex_word(computed));
}

void Inspector::inspect_boot_record(std::span<const std::uint8_t, Bootsettings::RECORD_SIZE> record) {
    const BootRecordView view = decode_boot_record(record);
    result_.has_record = true;
    result_.stored_crc = view.crc;
    result_.master_boot_force_update = view.master_boot_force_update;
    for (std::size_t i = 0; i < view.slots.size(); ++i)
        result_.slots.push_back(
            {std::string(BOOT_SLOT_NAMES[i]), view.slots[i].image, view.slots[i].activation});
    result_.key_or_signature.assign(view.public_key.begin(), view.public_key.end());

    check_record_crc(record, view.crc);
    for (const DecodedSlot& slot : result_.slots)
        check_activation(slot);
    check_public_key(view.public_key);
    const OptionText* images[] = {&request_.bank1_bin, &request_.bank2_bin, &request_.image_update_bin};
    for (std::size_t i = 0; i < result_.slots.size(); ++i)
        check_boot_image(result_.slots[i], *images[i]);
}

void Inspector::check_activation(const DecodedSlot& slot) {
    const std::uint32_t word = slot.activation.value_or(ERASED);
    const std::string check = slot.name + "_activation";
    if (word == 1)
        add(check, CheckResult::Ok, "1: activated");
    else if (word == ERASED)
        add(check, CheckResult::Ok, "erased: not activated");
    else
        add(check, CheckResult::Warning,
            hex_word(word) + ": the boot loader expects 1 (activated) or 0xffffffff (not activated)");
}

void Inspector::check_public_key(std::span<const std::uint8_t> field) {
    const bool erased = all_erased(field);
    if (erased)
        add("public_key_field", CheckResult::Warning, "erased: the device will not check signatures");
    else if (public_key_from_raw(field))
        add("public_key_field", CheckResult::Ok, "a P-256 public key");
    else
        add("public_key_field", CheckResult::Failed,
            "not a point on P-256: the device can verify no signature with it");

    const bool is_default = !keys_.known_default.empty() && std::ranges::equal(field, keys_.known_default);
    if (keys_.known_default.empty())
        add("default_public_key", CheckResult::Skipped, "this build knows no default key");
    else if (erased)
        add("default_public_key", CheckResult::Skipped, "the public key field is erased");
    else if (is_default)
        add("default_public_key", CheckResult::Warning,
            "the known default key's public key: anyone can sign images this device accepts");
    else
        add("default_public_key", CheckResult::Ok, "not the known default key's");

    if (keys_.given.empty())
        add("public_key_match", CheckResult::Skipped, "no --public_key given");
    else if (std::ranges::equal(field, keys_.given))
        add("public_key_match", CheckResult::Ok, "equals the public key of " + keys_.given_from);
    else
        add("public_key_match", CheckResult::Failed,
            "expected the public key of " + keys_.given_from + " (" + key_prefix(keys_.given) + "), found " +
                (erased ? std::string("an erased field") : key_prefix(field)));
}

void Inspector::check_boot_image(const DecodedSlot& slot, const OptionText& image) {
    const std::string check = slot.name + "_image";
    const std::string option = "--" + slot.name + "_bin";
    if (!given(image)) {
        add(check, CheckResult::Skipped, "no " + option + " given");
        return;
    }
    const ImageFacts facts = measure(*image);
    const std::string found = *image + " has " + content_text(facts.size, facts.crc);
    if (!slot.present())
        add(check, CheckResult::Failed, "the record holds no image here (its size is erased); " + found);
    else if (facts.size == slot.image.size && facts.crc == slot.image.crc)
        add(check, CheckResult::Ok, found + ", as the record holds");
    else
        add(check, CheckResult::Failed,
            "the record holds " + content_text(slot.image.size, slot.image.crc) + "; " + found);
}

void Inspector::take_ota_record(std::span<const std::uint8_t, PACK::RECORD_SIZE> record) {
    const OtaRecordView view = decode_ota_record(record);
    result_.has_record = true;
    result_.stored_crc = view.crc;
    for (std::size_t i = 0; i < view.images.size(); ++i)
        result_.slots.push_back({std::string(OTA_SLOT_NAMES[i]), view.images[i], std::nullopt});
    result_.key_or_signature.assign(view.signature.begin(), view.signature.end());
}

void Inspector::check_signature(std::span<const std::uint8_t, PACK::RECORD_SIZE> record) {
    const std::span<const std::uint8_t> signature =
        record.subspan<PACK::SIGNATURE_OFFSET, PACK::SIGNATURE_SIZE>();
    if (all_erased(signature)) {
        if (keys_.given.empty())
            add("signature", CheckResult::Skipped, "unsigned: the signature field is erased");
        else
            add("signature", CheckResult::Warning,
                "unsigned: the signature field is erased, so there is nothing to verify with " +
                    keys_.given_from);
        add("default_key_signature", CheckResult::Skipped, "unsigned");
        return;
    }
    const std::span<const std::uint8_t> message = ota_signed_message(record);
    if (keys_.given.empty())
        add("signature", CheckResult::Skipped, "signed; give --public_key to verify the signature");
    else if (verify_signature(keys_.given, message, signature))
        add("signature", CheckResult::Ok, "verifies with the public key of " + keys_.given_from);
    else
        add("signature", CheckResult::Failed,
            "does not verify over bytes 4 to 51 with the public key of " + keys_.given_from);

    if (keys_.known_default.empty())
        add("default_key_signature", CheckResult::Skipped, "this build knows no default key");
    else if (verify_signature(keys_.known_default, message, signature))
        add("default_key_signature", CheckResult::Warning,
            "made with the known default key: anyone can sign images this device accepts");
    else
        add("default_key_signature", CheckResult::Ok, "not made with the known default key");
}

// Why a stored name is not one the pack commands would write: they store each
// image under its plain file name at the archive's root.
std::string name_fault(std::string_view name) {
    if (name.empty()) return "an empty name";
    if (name.back() == '/') return "a folder entry";
    if (name.front() == '/') return "an absolute name";
    for (std::size_t begin = 0; begin <= name.size();) {
        const std::size_t end = std::min(name.find_first_of("/\\", begin), name.size());
        if (name.substr(begin, end - begin) == "..") return "a name with '..'";
        begin = end + 1;
    }
    if (name.find('/') != std::string_view::npos) return "not at the archive's root";
    if (name.find('\\') != std::string_view::npos) return "a name with a backslash";
    if (std::any_of(name.begin(), name.end(), [](char c) {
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
    // Opens the archive and lists its entries in the result.
    PackageInspector(const std::string& file, Inspection& result);

    // Reads dfu_setting.dat and returns its bytes when it is a usable record.
    std::optional<std::array<std::uint8_t, PACK::RECORD_SIZE>> read_record();
    // Reads every other entry, as far as the slots in the result make sense.
    void read_rest();

    void check_entries() const;
    void check_entry_names() const;
    void check_images() const;
    void check_config() const;
    void check_archive() const;

private:
    void add(std::string check, CheckResult outcome, std::string detail) const {
        add_check(result_, std::move(check), outcome, std::move(detail));
    }
    // Which entry holds each slot's image (an index into `candidates`).
    std::vector<std::optional<std::size_t>> match_images(const std::vector<std::size_t>& candidates) const;
    std::string describe(std::size_t index) const;

    PackageReader reader_;
    Inspection& result_;
    std::optional<std::size_t> record_at_, config_at_;
    std::vector<std::size_t> others_;  // entries of other names than the record's and config.txt's
    std::vector<EntryContent> contents_;
    std::vector<std::uint8_t> config_;
    std::uint64_t image_limit_ = SMALL_ENTRY_LIMIT;
};

PackageInspector::PackageInspector(const std::string& file, Inspection& result)
    : reader_(file), result_(result) {
    const std::vector<PackageEntry>& entries = reader_.entries();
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
    contents_.resize(entries.size());
}

std::optional<std::array<std::uint8_t, PACK::RECORD_SIZE>> PackageInspector::read_record() {
    if (!record_at_) {
        add("record_entry", CheckResult::Failed, std::string("no ") + RECORD_ENTRY + " in the package");
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    const EntryContent& content = contents_[*record_at_] =
        reader_.read(*record_at_, SMALL_ENTRY_LIMIT, &bytes);
    const std::string shown = std::string(RECORD_ENTRY) + " is ";
    if (!content.whole && !content.failure.empty()) {
        add("record_entry", CheckResult::Failed, shown + "unreadable (" + content.failure + ")");
        return std::nullopt;
    }
    if (bytes.size() != PACK::RECORD_SIZE) {
        add("record_entry", CheckResult::Failed,
            shown + (content.whole ? std::to_string(bytes.size()) + " bytes long" : "longer than 64 KiB") +
                "; an OTA settings record is 116 bytes");
        return std::nullopt;
    }
    add("record_entry", CheckResult::Ok, shown + "116 bytes long");
    std::array<std::uint8_t, PACK::RECORD_SIZE> record{};
    std::copy(bytes.begin(), bytes.end(), record.begin());
    return record;
}

void PackageInspector::read_rest() {
    // An image is read one byte past the longest image the record describes:
    // enough to tell any of them, and no further, whatever the entry inflates to.
    for (const DecodedSlot& slot : result_.slots) {
        if (slot.present()) image_limit_ = std::max(image_limit_, slot.image.size);
    }
    for (std::size_t i = 0; i < contents_.size(); ++i) {
        if (i == record_at_) continue;
        contents_[i] =
            i == config_at_ ? reader_.read(i, SMALL_ENTRY_LIMIT, &config_) : reader_.read(i, image_limit_);
    }
}

void PackageInspector::check_entries() const {
    std::vector<std::string> problems;
    for (const char* own : {RECORD_ENTRY, CONFIG_ENTRY}) {
        const auto n = std::count(result_.entries.begin(), result_.entries.end(), own);
        if (n == 0) problems.push_back(std::string("no ") + own);
        if (n > 1) problems.push_back(std::string(own) + " " + std::to_string(n) + " times");
    }
    const auto images = static_cast<std::size_t>(std::count_if(
        result_.slots.begin(), result_.slots.end(), [](const DecodedSlot& s) { return s.present(); }));
    if (result_.has_record && others_.size() != images) {
        std::vector<std::string> names(others_.size());
        std::transform(others_.begin(), others_.end(), names.begin(),
                       [this](std::size_t i) { return result_.entries[i]; });
        problems.push_back(plural(others_.size(), "other entry") + " for the " + plural(images, "image") +
                           " the record describes" + (names.empty() ? "" : ": " + listed(names)));
    }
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
    std::vector<std::string> faults;
    std::unordered_map<std::string, std::size_t> exact;
    std::unordered_map<std::string, std::size_t> folded;
    for (std::size_t i = 0; i < result_.entries.size(); ++i) {
        const std::string& name = result_.entries[i];
        const bool first = exact.emplace(name, i).second;
        const auto [earlier, unfolded] = folded.emplace(ascii_lower(name), i);
        const std::optional<std::string_view> own = own_entry_clash(name);
        std::string fault = name_fault(name);
        if (fault.empty() && !first) fault = "a second entry of this name";
        if (fault.empty() && !unfolded)
            fault =
                "clashes with " + quoted(result_.entries[earlier->second]) + " where case is not told apart";
        if (fault.empty() && own && name != *own)
            fault = "clashes with the package's own " + std::string(*own) + " where case is not told apart";
        if (!fault.empty()) faults.push_back(quoted(name) + ": " + fault);
    }
    if (faults.empty())
        add("entry_names", CheckResult::Ok, "plain file names at the archive's root");
    else
        add("entry_names", CheckResult::Failed, joined(faults));
}

std::string PackageInspector::describe(std::size_t index) const {
    const EntryContent& c = contents_[index];
    const std::string name = quoted(result_.entries[index]);
    if (c.whole) return name + " holds " + content_text(c.size, c.crc);
    if (!c.failure.empty()) return name + " is unreadable (" + c.failure + ")";
    return name + " holds more than " + std::to_string(image_limit_) + " bytes";
}

// Images are matched to slots in archive order first; an image found out of
// that order is matched by its size and CRC.
std::vector<std::optional<std::size_t>> PackageInspector::match_images(
    const std::vector<std::size_t>& candidates) const {
    const auto holds = [this, &candidates](std::size_t k, const ImageDescriptor& image) {
        const EntryContent& c = contents_[candidates[k]];
        return c.whole && c.size == image.size && c.crc == image.crc;
    };
    std::vector<bool> taken(candidates.size(), false);
    std::vector<std::optional<std::size_t>> matched(result_.slots.size());
    std::size_t order = 0;
    for (std::size_t s = 0; s < result_.slots.size(); ++s) {
        if (!result_.slots[s].present()) continue;
        if (order < candidates.size() && holds(order, result_.slots[s].image)) {
            matched[s] = order;
            taken[order] = true;
        }
        ++order;
    }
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

void PackageInspector::check_images() const {
    // A folder entry holds no image, whatever else is wrong with it.
    std::vector<std::size_t> candidates;
    std::copy_if(others_.begin(), others_.end(), std::back_inserter(candidates),
                 [this](std::size_t i) { return !result_.entries[i].ends_with('/'); });
    const std::vector<std::optional<std::size_t>> matched = match_images(candidates);
    std::size_t order = 0;
    for (std::size_t s = 0; s < result_.slots.size(); ++s) {
        const DecodedSlot& slot = result_.slots[s];
        const std::string check = slot.name + "_image";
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
        order += slot.present() ? 1 : 0;
    }
}

void PackageInspector::check_config() const {
    if (!config_at_) {
        add("config_txt", CheckResult::Skipped, std::string("no ") + CONFIG_ENTRY + " in the package");
        return;
    }
    const EntryContent& c = contents_[*config_at_];
    if (!c.whole) {
        add("config_txt", CheckResult::Failed,
            std::string(CONFIG_ENTRY) +
                (c.failure.empty() ? " is longer than 64 KiB" : " is unreadable (" + c.failure + ")"));
        return;
    }
    if (!result_.has_record) {
        add("config_txt", CheckResult::Skipped, "no usable record to hold it against");
        return;
    }
    const auto& s = result_.slots;
    const std::string expected = PACK::config_text(s[0].image, s[1].image, s[2].image);
    // Lines end in "\n" or, from a package made on Windows, "\r\n".
    const auto lines_of = [](std::string_view text) {
        std::vector<std::string_view> lines;
        while (!text.empty()) {
            const std::size_t end = std::min(text.find('\n'), text.size());
            std::string_view line = text.substr(0, end);
            if (line.ends_with('\r')) line.remove_suffix(1);
            lines.push_back(line);
            text.remove_prefix(std::min(end + 1, text.size()));
        }
        return lines;
    };
    const std::vector<std::string_view> want = lines_of(expected);
    const std::vector<std::string_view> have =
        lines_of({reinterpret_cast<const char*>(config_.data()), config_.size()});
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
    std::vector<std::string> unchecked;
    for (std::size_t i = 0; i < contents_.size(); ++i) {
        const EntryContent& c = contents_[i];
        const std::uint64_t stated = reader_.entries()[i].stated_size;
        const std::string name = quoted(result_.entries[i]);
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

void Inspector::inspect_package() {
    PackageInspector package(request_.file, result_);
    const auto record = package.read_record();
    if (record) {
        take_ota_record(*record);
        check_record_crc(*record, result_.stored_crc);
    } else {
        add("record_crc", CheckResult::Skipped, "no usable record");
    }
    package.read_rest();
    package.check_entries();
    package.check_entry_names();
    if (record) {
        package.check_images();
    } else {
        for (const std::string_view slot : OTA_SLOT_NAMES)
            add(std::string(slot) + "_image", CheckResult::Skipped, "no usable record");
    }
    package.check_config();
    package.check_archive();
    if (record) {
        check_signature(*record);
    } else {
        add("signature", CheckResult::Skipped, "no usable record");
        add("default_key_signature", CheckResult::Skipped, "no usable record");
    }
}

}  // namespace

std::size_t Inspection::failed_count() const {
    return static_cast<std::size_t>(std::count_if(
        checks.begin(), checks.end(), [](const Check& c) { return c.result == CheckResult::Failed; }));
}

Inspection inspect(const InspectRequest& request) {
    Inspection result;
    result.file = request.file;
    Inspector(request, result).run();
    return result;
}

}  // namespace vorlax
