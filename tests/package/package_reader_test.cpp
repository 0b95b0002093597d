// Reading a package's entries back: whatever an entry's data inflates to,
// no reader goes further than one byte past the size the archive states.
#include "package/package_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "package/zip_layout.h"
#include "support/zip_bytes.h"

namespace vorlax {
namespace {

std::span<const std::uint8_t> view_of(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// 200000 zeros deflated, in an archive that states 1000 bytes (and the CRC of
// the zeros), as if the file changed after its checks or lies outright.
constexpr std::uint64_t STATED = 1000;
const std::string ZEROS(200000, '\0');

std::string archive(std::optional<std::uint64_t> stated) {
    test::ZipEntryPlan plan;
    plan.name = "a.bin";
    plan.content = ZEROS;
    plan.stated_size = stated;
    return test::zip_of({plan});
}

TEST(PackageReader, NoReaderInflatesAnEntryPastItsStatedSize) {
    const std::string honest = archive(std::nullopt);
    const MemoryRandomAccess honest_file(view_of(honest));
    ZipLayout layout = *read_zip_layout(honest_file).layout;
    layout.entries[0].uncompressed_size = STATED;
    const std::string lying = archive(STATED);
    const MemoryRandomAccess lying_file(view_of(lying));

    const std::unique_ptr<PackageReader> readers[] = {open_package_reader(honest_file, layout),
                                                      open_lenient_package_reader(lying_file, "lying.zip")};
    for (const auto& reader : readers) {
        std::uint64_t handed = 0;
        const EntryContent c =
            reader->read(0, std::uint64_t{1} << 30, nullptr,
                         [&](std::span<const std::uint8_t> piece) { handed += piece.size(); });
        EXPECT_FALSE(c.whole);
        EXPECT_EQ(c.size, STATED + 1);
        EXPECT_EQ(handed, STATED + 1);
        EXPECT_FALSE(c.sha256);
    }

    // The stream a serial update sends from fails at the first byte more.
    const std::unique_ptr<EntryStream> stream = open_entry_stream(honest_file, layout.entries[0]);
    std::vector<std::uint8_t> block(std::size_t{64} * 1024);
    try {
        const std::size_t got = stream->read(block);
        ADD_FAILURE() << "read " << got << " bytes";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "deflated data inflates to more than its stated size");
    }
    // At the stated size it reads the entry whole.
    layout.entries[0].uncompressed_size = ZEROS.size();
    const std::unique_ptr<EntryStream> whole = open_entry_stream(honest_file, layout.entries[0]);
    std::size_t total = 0;
    for (std::size_t got = 1; got != 0; total += got)
        got = whole->read(block);
    EXPECT_EQ(total, ZEROS.size());
}

}  // namespace
}  // namespace vorlax
