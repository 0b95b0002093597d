// Reading a package's entries back: whatever an entry's data inflates to,
// no reader goes further than one byte past the size the archive states.
#include "package/package_reader.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "package/zip_layout.h"
#include "support/archive_oracle.h"
#include "support/test_support.h"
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

// CRC-32/MPEG-2 bit by bit: polynomial 0x04C11DB7, no reflection, from all ones.
std::uint32_t mpeg2_crc(std::string_view bytes) {
    std::uint32_t reg = 0xFFFFFFFF;
    for (const char c : bytes) {
        reg ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) != 0 ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return reg;
}

Sha256 openssl_sha256(std::string_view bytes) {
    Sha256 digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest");
    return digest;
}

std::string noise(std::size_t size, std::uint32_t seed) {
    const std::vector<std::uint8_t> bytes = test::pseudo_random_bytes(size, seed);
    return {bytes.begin(), bytes.end()};
}

// Bytes in memory that count every byte read from them.
class CountedBytes final : public MemoryRandomAccess {
public:
    explicit CountedBytes(const std::string& bytes) : MemoryRandomAccess(view_of(bytes)) {}
    void read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
        MemoryRandomAccess::read_at(offset, buffer);
        read += buffer.size();
    }
    mutable std::uint64_t read = 0;
};

test::ZipEntryPlan plan_of(std::string name, std::string content, bool deflate = true) {
    test::ZipEntryPlan plan;
    plan.name = std::move(name);
    plan.content = std::move(content);
    plan.deflate = deflate;
    return plan;
}

// The layout check's pass is the only one: it reads the file through once
// (and its directory and end records again), and what it inflated answers
// every whole read after it, on the caller's thread for small entries and on
// the measuring thread for one of 9 MiB, kept or not, empty or not.
TEST(PackageReader, TheLayoutChecksOnePassAnswersEveryWholeRead) {
    const std::vector<test::ZipEntryPlan> plans = {
        plan_of("dfu_setting.dat", noise(116, 1)),       plan_of("empty.bin", "", false),
        plan_of("stored.bin", noise(100'000, 2), false), plan_of("large.bin", noise(9 << 20, 3)),
        plan_of("config.txt", "app1 0x1000\n"),          plan_of("after.bin", noise(70'000, 4)),
    };
    const std::string archive = test::zip_of(plans);
    const CountedBytes file(archive);
    DigestingAccess reading(file);
    EntryMeasures measures(
        [](const ZipLayoutEntry& e) { return e.name.ends_with(".dat") || e.name == "config.txt"; });
    const ZipLayoutResult result = read_zip_layout(reading, {}, &measures);
    ASSERT_TRUE(result.layout) << result.finding->text();
    const std::vector<MeasuredEntry> measured = measures.finish(*result.layout);
    EXPECT_EQ(reading.finish(), openssl_sha256(archive));
    // The tail searched for the end record (the last 64 KiB and 22 bytes),
    // the directory, where a ZIP64 locator would be and 16 bytes past each
    // stored piece are read twice, every other byte once.
    const std::uint64_t directory = result.layout->central_directory_size;
    EXPECT_LE(file.read, archive.size() + 0xFFFF + 22 + directory + 4 + std::uint64_t{2} * 16);

    const std::uint64_t read_by_the_check = file.read;
    const std::unique_ptr<PackageReader> reader = open_package_reader(file, *result.layout, measured);
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const std::string& content = plans[i].content;
        std::vector<std::uint8_t> kept;
        const bool keeps = i == 0 || i == 4;
        const EntryContent c = reader->read(i, std::uint64_t{1} << 30, keeps ? &kept : nullptr);
        EXPECT_TRUE(c.whole) << plans[i].name;
        EXPECT_TRUE(c.failure.empty()) << plans[i].name << ": " << c.failure;
        EXPECT_EQ(c.size, content.size()) << plans[i].name;
        EXPECT_EQ(c.crc, mpeg2_crc(content)) << plans[i].name;
        EXPECT_EQ(c.sha256, openssl_sha256(content)) << plans[i].name;
        if (keeps) {
            EXPECT_EQ(std::string(kept.begin(), kept.end()), content) << plans[i].name;
        }
    }
    EXPECT_EQ(file.read, read_by_the_check);

    // What the measures cannot answer is read again, as before: a limit
    // below the entry's size, and bytes asked for that were not kept.
    const EntryContent cut = reader->read(3, 1000);
    EXPECT_FALSE(cut.whole);
    EXPECT_EQ(cut.size, 1001u);
    std::vector<std::uint8_t> asked;
    EXPECT_EQ(reader->read(2, std::uint64_t{1} << 30, &asked).size, plans[2].content.size());
    EXPECT_EQ(std::string(asked.begin(), asked.end()), plans[2].content);
    EXPECT_GT(file.read, read_by_the_check);
}

// The check holds a deflated entry to its CRC-32 through the measures it
// handed the data to, whichever thread took them.
TEST(PackageReader, ACrcMismatchIsTheCheckFindingOnEitherThread) {
    for (const std::size_t size : {std::size_t{5000}, std::size_t{9} << 20}) {
        test::ZipEntryPlan plan = plan_of("a.bin", noise(size, 5));
        plan.stated_crc = test::zip_crc32(plan.content) ^ 1;
        const std::string archive = test::zip_of({plan, plan_of("b.bin", "b")});
        const MemoryRandomAccess file(view_of(archive));
        EntryMeasures measures({});
        const ZipLayoutResult result = read_zip_layout(file, {}, &measures);
        ASSERT_TRUE(result.finding) << size;
        EXPECT_EQ(result.finding->what, "data of 'a.bin' does not match its CRC-32") << size;
        EXPECT_EQ(result.finding->text(), read_zip_layout(file).finding->text()) << size;
    }
}

// Zeros deflate to a few bits for every 258 bytes, so zlib takes in the last
// bytes of such a stream long before it has written all they stand for; where
// a reader's room fills then, the rest still comes out. Sizes a little past
// multiples of 64 KiB (a few in each stretch are such sizes for every room
// here), read whole by the check, the reader and a stream read in small blocks.
TEST(PackageReader, AnEntryWhoseLastInputIsTakenInBeforeItsLastBytesComeOutIsReadWhole) {
    std::vector<std::uint8_t> block(1000);
    for (const std::size_t k : {1, 4}) {
        for (std::size_t size = k * 65536 - 40; size < k * 65536 + 1300; size += 23) {
            const std::string content(size, '\0');
            const std::string archive = test::zip_of({plan_of("zeros.bin", content)});
            const MemoryRandomAccess file(view_of(archive));
            const ZipLayoutResult result = read_zip_layout(file);
            ASSERT_TRUE(result.layout) << size << ": " << result.finding->text();
            const EntryContent c = open_package_reader(file, *result.layout)->read(0, std::uint64_t{1} << 30);
            EXPECT_TRUE(c.whole && c.failure.empty()) << size << ": " << c.failure;
            EXPECT_EQ(c.size, size);
            const std::unique_ptr<EntryStream> stream = open_entry_stream(file, result.layout->entries[0]);
            std::size_t total = 0;
            for (std::size_t got = 1; got != 0; total += got)
                got = stream->read(block);
            EXPECT_EQ(total, size);
            // An independent reader takes the archive as it is, whole.
            if (size == k * 65536 + 6) {
                const test::TempDir dir;
                test::write_text(dir / "zeros.zip", archive);
                const test::Extraction extracted = test::libarchive_read_file(dir / "zeros.zip");
                EXPECT_EQ(extracted.error, "") << size;
                EXPECT_EQ(extracted.entries, (std::vector<test::ExtractedEntry>{{"zeros.bin", content}}))
                    << size;
            }
        }
    }
}

}  // namespace
}  // namespace vorlax
