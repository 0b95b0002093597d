#include "package/ota_package.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/printable_text.h"
#include "console/console.h"
#include "crc/crc32_2.h"
#include "keys/key_source.h"
#include "keys/pkcs11_uri.h"
#include "os/cpu_count.h"
#include "os/file_io.h"
#include "os/interruption.h"
#include "os/source_date.h"
#include "package/entry_name.h"
#include "package/zip_archive.h"

namespace vorlax {

namespace {

// Each image is stored under its base name at the archive's root.
std::string entry_name_of(const std::string& image_path) {
    return std::filesystem::u8path(image_path).filename().string();
}

// A flat image read from an ELF, Intel HEX or S-record file is stored as the
// .bin it is: the file's base name with its extension replaced.
std::string entry_name_of(const ImageFile& image) {
    if (image.format() == ImageFormat::Bin) return entry_name_of(image.path());
    return std::filesystem::u8path(image.path()).filename().replace_extension(".bin").string();
}

struct ImageEntry {
    std::string path;
    std::string entry;
};

// Two files on one entry would silently lose one, so such input is refused;
// names are compared as a case-insensitive file system would see them.
void check_image_entries(const std::vector<ImageEntry>& images) {
    std::vector<std::string> entries;
    for (const ImageEntry& image : images) {
        const std::string& entry = entries.emplace_back(image.entry);
        if (entry.empty()) continue;  // not a file name: measuring it fails with the system's word
        // A line feed would forge lines in a listing, a backslash is a folder
        // separator to Windows extractors, and an entry name is UTF-8 text:
        // what printing would have to escape cannot be an entry name.
        const std::optional<NameFault> fault = portable_name_fault(entry);
        if (fault && (fault->rule == NameRule::text || entry.find('\\') != std::string::npos)) {
            throw Error("Image " + printable_text(image.path) + ": its name " + printable_text(entry) +
                        " holds a control character, a backslash or bytes that are not UTF-8, which no entry "
                        "of the package may hold; rename the image");
        }
        // Every platform must extract the image as the file the record names.
        if (fault) {
            throw Error("Image " + printable_text(image.path) + ": its name " + printable_text(entry) + " " +
                        fault->text +
                        ", so the package would not extract as written everywhere; rename the image");
        }
        if (const std::optional<std::string_view> own = own_entry_clash(entry)) {
            throw Error("Image " + image.path + " would be stored as " + entry +
                        ", the name of the package's own " + std::string(*own) + "; rename the image");
        }
        for (std::size_t j = 0; j + 1 < entries.size(); ++j) {
            if (entry_names_clash(entries[j], entry)) {
                throw Error("Images " + images[j].path + " and " + image.path + " would both be stored as " +
                            entry + " in the package; give them different file names");
            }
        }
    }
}

// By the names the paths give, before anything is read.
void check_image_entries(const PackTexts& t) {
    const std::vector<SlotImagePath> paths = PACK::image_paths(t);
    std::vector<ImageEntry> images;
    std::transform(paths.begin(), paths.end(), std::back_inserter(images), [](const SlotImagePath& image) {
        return ImageEntry{image.path, entry_name_of(image.path)};
    });
    check_image_entries(images);
}

// Again by the names the images are stored under, which their formats give,
// before anything is written.
void check_image_entries(const PackResult& built) {
    std::vector<ImageEntry> images;
    std::transform(built.images.begin(), built.images.end(), std::back_inserter(images),
                   [](const PackedImage& image) {
                       return ImageEntry{image.file.path(), entry_name_of(image.file)};
                   });
    check_image_entries(images);
}

// The argument names the archive without its ".zip". An empty name, or one
// ending in a slash, would leave a hidden ".zip" file that nobody asked for.
void check_package_name(const std::string& ota_zip) {
    if (std::filesystem::path(ota_zip).filename().empty()) {
        throw Error("Package name '" + ota_zip +
                    "' has no file name; give the archive's path without .zip, e.g. out/firmware");
    }
}

std::string platform_text(std::string_view text) {
    const std::string_view line_end = text_line_end();
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += line_end;
        else
            out += c;
    }
    return out;
}

ExpectedContent content_of(std::span<const std::uint8_t> bytes) {
    return {bytes.size(), CRC32_2().from_array(bytes)};
}

// The date of every entry: SOURCE_DATE_EPOCH in UTC, so that identical input
// gives an identical archive in any time zone, or else the local time of the
// run. An epoch outside what an entry holds is stored as the nearest date.
struct PackageDate {
    std::time_t time;
    ZipArchive::DateZone zone;
};

PackageDate package_date(Warnings& warnings) {
    const std::optional<std::time_t> epoch = source_date_epoch();
    if (!epoch) return {std::time(nullptr), ZipArchive::DateZone::local};
    const auto stored = [&](std::time_t date, const char* when, const char* shown) {
        warnings.warn("SOURCE_DATE_EPOCH '" + std::to_string(*epoch) + "' is " + when +
                      " date a ZIP entry holds, so the entries are dated " + shown + " UTC");
        return PackageDate{date, ZipArchive::DateZone::utc};
    };
    if (*epoch < ZipArchive::EARLIEST_DATE)
        return stored(ZipArchive::EARLIEST_DATE, "before 1980, the earliest", "1980-01-01 00:00");
    if (*epoch > ZipArchive::LATEST_DATE)
        return stored(ZipArchive::LATEST_DATE, "after 2107, the latest", "2107-12-31 23:59:58");
    return {*epoch, ZipArchive::DateZone::utc};
}

// From this size on, an image is measured for the record on a thread of its
// own while the first one starts deflating; a smaller one is measured at once,
// since a thread would cost more than its CRC.
constexpr std::uint64_t DEFLATE_AHEAD_FROM = std::uint64_t{2} * 1024 * 1024;

// Measures the images for the record. The record is the archive's first
// entry, so every byte of the archive waits for the CRCs; the deflaters need
// not: while the images are measured, the first one's first blocks are read
// and deflated for its entry (`first`), as many as may be in flight.
PACK::MeasureImages measure_while_deflating(std::optional<DeflatingFile>& first) {
    return [&first](const std::vector<PackedImage>& images) {
        std::vector<std::uint32_t> crcs(images.size());
        const auto measure_all = [&images, &crcs] {
            for (std::size_t i = 0; i < images.size(); ++i)
                crcs[i] = images[i].file.measure().crc;
        };
        if (images.empty() || images.front().size < DEFLATE_AHEAD_FROM || usable_cpu_count() < 2) {
            measure_all();
            return crcs;
        }
        std::exception_ptr failure;
        std::optional<std::thread> measuring;
        try {
            measuring.emplace([&measure_all, &failure] {
                try {
                    measure_all();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had: the images are measured before anything is deflated.
            measure_all();
            return crcs;
        }
        try {
            first.emplace(images.front().file, images.front().size);
        } catch (...) {
            measuring->join();
            throw;
        }
        measuring->join();
        if (failure) {
            first.reset();
            std::rethrow_exception(failure);
        }
        return crcs;
    };
}

// Writes the package from a record that is already final. The record and
// config.txt are held in memory, the images read from the files held open,
// and the archive is written under a temporary name beside `ota_zip`, so
// whatever the user keeps at that path is never touched until the finished
// archive replaces it in one step: a failure leaves the older one intact.
void write_package(const std::string& ota_zip, const PackResult& built, const PackageDate& date,
                   std::ostream& out, const std::string& key_file, std::optional<DeflatingFile> first) {
    check_image_entries(built);
    const std::string archive = ota_zip + ".zip";
    // Through a trusted link the archive replaces the link's target, so its
    // temporary file lies beside that target, on its file system.
    const std::string target = output_target(archive);
    std::vector<std::string> inputs{key_file};
    std::transform(built.images.begin(), built.images.end(), std::back_inserter(inputs),
                   [](const PackedImage& image) { return image.file.path(); });
    check_not_an_input(archive, inputs);
    const std::filesystem::path parent = std::filesystem::u8path(target).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) throw_system_error(parent.string(), ec.value());
    }

    remove_leftovers_beside(target);
    print_banner(out, RECORD_ENTRY);
    out << hex_dump(built.record);
    const std::string config_bytes = platform_text(built.config);
    const std::span<const std::uint8_t> config(reinterpret_cast<const std::uint8_t*>(config_bytes.data()),
                                               config_bytes.size());

    ZipArchive zip(target, archive, date.zone);
    zip.place_durably();
    zip.add_bytes(RECORD_ENTRY, built.record, content_of(built.record), date.time);
    // The archive must carry exactly the bytes the record describes.
    for (const PackedImage& image : built.images) {
        if (first && &first->file() == &image.file) {
            zip.add_file(entry_name_of(image.file), *std::exchange(first, std::nullopt),
                         {image.size, image.crc}, date.time);
        } else {
            zip.add_file(entry_name_of(image.file), image.file, {image.size, image.crc}, date.time);
        }
    }
    zip.add_bytes(CONFIG_ENTRY, config, content_of(config), date.time);
    zip.close();

    print_banner(out, CONFIG_ENTRY);
    out << built.config << '\n';
}

}  // namespace

bool entry_names_clash(std::string_view a, std::string_view b) {
    return same_file(a, b).has_value();
}

std::optional<std::string_view> own_entry_clash(std::string_view image_entry) {
    const std::initializer_list<const char*> own_entries = {RECORD_ENTRY, CONFIG_ENTRY};
    const auto* const own = std::find_if(own_entries.begin(), own_entries.end(), [&](const char* entry) {
        return entry_names_clash(image_entry, entry);
    });
    if (own == own_entries.end()) return std::nullopt;
    return *own;
}

void write_ota_package(const std::string& ota_zip, const PackTexts& texts, std::ostream& out,
                       Warnings& warnings) {
    const PackageDate date = package_date(warnings);
    check_package_name(ota_zip);
    check_image_entries(texts);
    std::optional<DeflatingFile> first;
    const PackResult built = PACK().measure_with(measure_while_deflating(first)).ota(texts, warnings);
    write_package(ota_zip, built, date, out, {}, std::move(first));
}

void write_signed_ota_package(const std::string& ota_zip, const std::string& private_key_file,
                              const PackTexts& texts, std::ostream& out, Warnings& warnings) {
    if (!names_token_key(private_key_file) && !is_regular_file(private_key_file)) {
        // The second line says what the system found at the path given.
        std::string reason;
        try {
            open_regular_file(private_key_file);
        } catch (const Error& e) {
            reason = e.what();
        }
        throw UsageError("Key file must be given when 'VALIDATE_ECDSA_P256_SHA256' boot validation is used" +
                         (reason.empty() ? std::string() : "\n" + reason));
    }
    const PackageDate date = package_date(warnings);
    check_package_name(ota_zip);
    // The key is loaded, and found good, before any image is read.
    const std::unique_ptr<Signer> signer = open_signer(private_key_file, out, warnings);
    check_image_entries(texts);
    std::optional<DeflatingFile> first;
    const PackResult built =
        PACK().measure_with(measure_while_deflating(first)).otaWithSigning(*signer, texts, warnings);
    write_package(ota_zip, built, date, out, names_token_key(private_key_file) ? "" : private_key_file,
                  std::move(first));
}

}  // namespace vorlax
