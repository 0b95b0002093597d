#include "serial/serial_package.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/printable_text.h"
#include "package/ota_package.h"
#include "package/package_reader.h"

namespace vorlax {

namespace {

// A package entry's bytes as the update sends them, inflated from the held
// file block by block. Whatever stops them from reading as they did for the
// checks means the file changed since.
class EntryImageSource final : public ImageSource {
public:
    EntryImageSource(const RandomAccess& file, const ZipLayoutEntry& entry, std::string package)
        : stream_(open_entry_stream(file, entry)),
          package_(std::move(package)),
          entry_(printable_text(entry.name)) {}

    const std::string& name() const override { return package_; }

    std::size_t read(std::span<std::uint8_t> block) override {
        try {
            return stream_->read(block);
        } catch (const Error& e) {
            throw Error(package_ + ": the file changed while the image was sent (its entry '" + entry_ +
                        "' no longer reads: " + e.what() + ")");
        }
    }

    bool goes_on() override {
        std::uint8_t next = 0;
        return read(std::span(&next, 1)) == 1;
    }

private:
    std::unique_ptr<EntryStream> stream_;
    std::string package_;
    std::string entry_;
};

// "app1", "app1 and app2", "app1, app2 and image_update".
std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

// The slot to send: the one named, or the only one the record describes.
const DecodedSlot& chosen_slot(const Inspection& inspection, const SerialPackageTexts& texts) {
    std::vector<std::string> described;
    for (const DecodedSlot& s : inspection.slots)
        if (s.present()) described.push_back(s.name);
    if (described.empty()) throw Error(texts.package + ": the package's record describes no image to send");
    const std::string wanted = given(texts.slot) ? *texts.slot : described.size() == 1 ? described[0] : "";
    if (wanted.empty())
        throw UsageError("--slot is needed: the package's record describes " + listed(described));
    const auto found =
        std::find_if(inspection.slots.begin(), inspection.slots.end(),
                     [&wanted](const DecodedSlot& s) { return s.present() && s.name == wanted; });
    if (found != inspection.slots.end()) return *found;
    throw UsageError("--slot " + wanted + ": the package's record describes no image there; it describes " +
                     listed(described));
}

// Refuses a package that fails a check, or whose signature is required and
// not verified; tells each check that warns.
void require_checks_passed(const Inspection& inspection, const SerialPackageTexts& texts,
                           Warnings& warnings) {
    const std::string& package = texts.package;
    if (inspection.kind != InspectedKind::OtaPackage) throw Error(package + ": not an OTA package");
    std::string failed;
    for (const Check& c : inspection.checks) {
        if (c.result == CheckResult::Failed) failed += (failed.empty() ? "" : ", ") + c.check;
        if (c.result == CheckResult::Warning) warnings.warn(package + ": " + c.check + ": " + c.detail);
    }
    if (!failed.empty() || !inspection.layout || !inspection.has_record)
        throw Error(package + ": the package fails its checks, not sent: " + failed);
    if (!texts.require_signature) return;
    const auto signature = std::find_if(inspection.checks.begin(), inspection.checks.end(),
                                        [](const Check& c) { return c.check == "signature"; });
    if (signature == inspection.checks.end() || signature->result != CheckResult::Ok)
        throw Error(package + ": the package's signature is not verified, not sent (--require_signature): " +
                    (signature == inspection.checks.end() ? "no signature check" : signature->detail));
}

// The entry that holds the image of `chosen`, as the checks found it in
// their one pass: the one in the record's order when it holds the record's
// size and CRC, and otherwise the one that does. What is sent is measured
// again as it is read, so a file changed since fails the update.
std::size_t image_entry(const Inspection& inspection, const DecodedSlot& chosen, const std::string& package) {
    const auto slot = static_cast<std::size_t>(&chosen - inspection.slots.data());
    if (slot < inspection.image_entries.size() && inspection.image_entries[slot])
        return *inspection.image_entries[slot];
    throw Error(package + ": the file changed since its checks: no entry holds the " + chosen.name +
                " image the record gives");
}

}  // namespace

PackageImage::PackageImage(const SerialPackageTexts& texts, Warnings& warnings)
    : package_(texts.package), held_(open_regular_file(texts.package)) {
    InspectRequest request;
    request.file = package_;
    request.public_key = texts.public_key;
    request.device_record = texts.device_record;
    request.allow_downgrade = texts.allow_downgrade;
    inspection_ = inspect(request, held_);
    require_checks_passed(inspection_, texts, warnings);
    const DecodedSlot& chosen = chosen_slot(inspection_, texts);
    slot_ = chosen.name;
    image_ = chosen.image;
    file_ = std::make_unique<FdRandomAccess>(held_.fd.get(), held_.size, package_);
    entry_index_ = image_entry(inspection_, chosen, package_);
    const ZipLayoutEntry& picked = inspection_.layout->entries[entry_index_];
    entry_ = picked.name;
    source_ = open_source();
}

std::unique_ptr<ImageSource> PackageImage::open_source() const {
    return std::make_unique<EntryImageSource>(*file_, inspection_.layout->entries[entry_index_], package_);
}

std::optional<Sha256> PackageImage::entry_sha256() const {
    if (entry_index_ >= inspection_.entry_sha256.size()) return std::nullopt;
    return inspection_.entry_sha256[entry_index_];
}

PackageImage::~PackageImage() = default;

}  // namespace vorlax
