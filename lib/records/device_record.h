#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/record_view.h"

// The boot settings record a device was configured with, read from a file as
// the reference a package is held against: the banks its images belong in,
// their versions, and the public key the device verifies signatures with.
namespace vorlax {

// The record in `path`: exactly 192 bytes whose first word is the CRC of the
// rest. Anything else is refused with one line naming the path.
BootRecordView read_device_record(const std::string& path);

// The raw public key X||Y that `path` gives to verify a signature with: a key
// file as read_public_key reads it, or a boot settings record (192 bytes with
// a valid CRC), whose public_key field is the key the device verifies with. A
// 192-byte file that is no PEM text and whose CRC is wrong is refused as a
// damaged record; a record whose field is erased or no point on P-256 is
// refused as holding no key.
std::vector<std::uint8_t> read_verifying_key(const std::string& path);

}  // namespace vorlax
