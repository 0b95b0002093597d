#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/option_text.h"
#include "base/warnings.h"
#include "inspect/inspect.h"
#include "os/file_io.h"
#include "package/zip_layout.h"
#include "records/image_descriptor.h"
#include "serial/ius_serial.h"

namespace vorlax {

// The option texts of `ius serial-package`, unread.
struct SerialPackageTexts {
    std::string package;
    std::string serial_port;
    OptionText slot;  // app1, app2 or image_update
    OptionText public_key;
    bool require_signature = false;
    // The boot settings record the device holds (see InspectRequest).
    OptionText device_record;
    bool allow_downgrade = false;
};

// One image of an OTA package, checked and ready to be sent: the record's
// start address, size, CRC and version for it, and its entry read from the
// package file that was checked, held open from the checks to the last block.
// Nothing is extracted: the entry is inflated block by block as it is sent.
class PackageImage {
public:
    // Opens the package once and runs inspect's checks over it (the signature
    // too when a public key is given, the device record when one is). Fails when the file is no package,
    // when any check fails ("<package>: the package fails its checks, not
    // sent: <checks>"), and with --require_signature when the signature does
    // not verify with the key given. A slot the record does not describe, or
    // no slot when it describes several images, is a usage error naming the
    // slots it describes. Inspect's warnings go to `warnings`.
    PackageImage(const SerialPackageTexts& texts, Warnings& warnings);
    ~PackageImage();
    PackageImage(const PackageImage&) = delete;
    PackageImage& operator=(const PackageImage&) = delete;

    // As the record gives it.
    const ImageDescriptor& descriptor() const { return image_; }
    // The slot's name and its entry's name in the package.
    const std::string& slot() const { return slot_; }
    const std::string& entry() const { return entry_; }
    // The entry's bytes from its start; read once, as the update sends them.
    ImageSource& source() { return *source_; }
    // Another reading of the entry's bytes from its start, for one more
    // device: its own inflation over the held file (positioned reads).
    std::unique_ptr<ImageSource> open_source() const;
    // The SHA-256 of the package file and of the entry's bytes, as the checks read them.
    std::optional<Sha256> package_sha256() const { return inspection_.file_sha256; }
    std::optional<Sha256> entry_sha256() const;

private:
    std::string package_;
    OpenedFile held_;
    std::unique_ptr<FdRandomAccess> file_;
    Inspection inspection_;
    std::string slot_;
    ImageDescriptor image_;
    std::string entry_;
    std::size_t entry_index_ = 0;
    std::unique_ptr<ImageSource> source_;
};

}  // namespace vorlax
