// The portable-name rule and the comparisons under which two names are one
// file. Under Wine (the Windows test build) the rows that Wine implements as
// Windows does are shown on the file system itself.
#include "package/entry_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#endif

namespace vorlax {
namespace {

// Names that every platform writes as they are, each near a rule's edge.
TEST(EntryName, PortableNamesPass) {
    for (const char* name : {
             "app.bin", "v1.2.3-rc.bin", "a b.bin", ".bin",
             "\xc3\x84pfel \xe7\x94\xbb.bin",  // Äpfel 画.bin
             "a~b.bin",                        // a tilde before no digit
             "app~",
             "COM10.bin",  // two digits: no device
             "COM", "LPTX.bin", "CONSOLE.bin", "nul_.bin", "aux-data.bin", "xCOM1.bin",
             "CON\xc2\xb9.bin",   // CON takes no digit
             "\xe2\x80\x8b.bin",  // U+200B, a zero-width space, is no bidirectional control
             "\xc2\xa0.bin",      // U+00A0, the first character past the C1 controls
         }) {
        const auto fault = portable_name_fault(name);
        EXPECT_FALSE(fault) << name << ": " << fault->text;
    }
}

// Each rule, with the names seen in packages that extract otherwise on
// Windows. The rows Wine does not implement as Windows does rest on
// Microsoft's "Naming Files, Paths, and Namespaces": the reserved device
// names "CON, PRN, AUX, NUL, COM0 to COM9, COM¹ COM² COM³, LPT0 to LPT9,
// LPT¹ LPT² LPT³ ... also avoid these names followed immediately by an
// extension; for example, NUL.txt and NUL.tar.gz are both equivalent to
// NUL", CONIN$ and CONOUT$ among the console's names; its 8.3 short names
// ("~" and a digit, DFU_SE~1.DAT for dfu_setting.dat) that open the same
// file; and ':' naming an NTFS stream (app.bin:hidden) or a drive (C:app.bin).
TEST(EntryName, EachRuleNamesWhatItRefuses) {
    struct Case {
        std::string name;
        NameRule rule;
        std::string text;
    };
    const std::string control = "holds a control character";
    const std::string dot = "ends in a dot, which Windows drops";
    const std::string device = "is a device name on Windows, which opens the device and writes no file";
    const std::string short_name =
        "holds '~' and a digit, the form of the 8.3 short name Windows gives a long name";
    const std::string other = ", which Windows does not allow in a file name";
    const Case cases[] = {
        {"", NameRule::text, "is empty"},
        {"\xff.bin", NameRule::text, "is not UTF-8"},
        {"a\x1b[2J.bin", NameRule::text, control},
        {"a\x7f.bin", NameRule::text, control},
        {"\xc2\x85.bin", NameRule::text, control},  // U+0085, a C1 control
        // NOLINTNEXTLINE(misc-misleading-bidirectional): the control is the case under test
        {"\xe2\x80\xaenib.exe", NameRule::bidi,
         "holds the bidirectional control U+202E, which shows it in another order than it is stored"},
        {"a\xd8\x9c.bin", NameRule::bidi,
         "holds the bidirectional control U+061C, which shows it in another order than it is stored"},
        {"a\xe2\x81\xa9.bin", NameRule::bidi,
         "holds the bidirectional control U+2069, which shows it in another order than it is stored"},
        {"a\xe2\x80\x8f.bin", NameRule::bidi,
         "holds the bidirectional control U+200F, which shows it in another order than it is stored"},
        {"app.bin:hidden", NameRule::character,
         "holds ':', which Windows takes for a drive or an NTFS stream"},
        {"C:app.bin", NameRule::character, "holds ':', which Windows takes for a drive or an NTFS stream"},
        {"a?.bin", NameRule::character, "holds '?'" + other},
        {"a*.bin", NameRule::character, "holds '*'" + other},
        {"a<b>.bin", NameRule::character, "holds '<'" + other},
        {"a\"b.bin", NameRule::character, "holds '\"'" + other},
        {"a|b.bin", NameRule::character, "holds '|'" + other},
        {"dir/a.bin", NameRule::character, "holds '/', a folder separator"},
        {"dir\\a.bin", NameRule::character, "holds '\\', a folder separator on Windows"},
        {"dfu_setting.dat.", NameRule::trailing, dot},
        {"config.txt.", NameRule::trailing, dot},
        {"a.bin..", NameRule::trailing, dot},
        {"A.BIN ", NameRule::trailing, "ends in a space, which Windows drops"},
        {"COM1", NameRule::device, device},
        {"con", NameRule::device, device},
        {"Prn.txt", NameRule::device, device},
        {"aux.tar.gz", NameRule::device, device},
        {"NUL .bin", NameRule::device, device},
        {"com0.bin", NameRule::device, device},
        {"LPT9", NameRule::device, device},
        {"lpt0.bin", NameRule::device, device},
        {"COM\xc2\xb9", NameRule::device, device},      // COM¹
        {"lpt\xc2\xb2.bin", NameRule::device, device},  // lpt²
        {"LPT\xc2\xb3.hex", NameRule::device, device},  // LPT³
        {"CONIN$", NameRule::device, device},
        {"conout$.txt", NameRule::device, device},
        {"DFU_SE~1.DAT", NameRule::short_name, short_name},
        {"app~12.bin", NameRule::short_name, short_name},
    };
    for (const Case& c : cases) {
        const auto fault = portable_name_fault(c.name);
        ASSERT_TRUE(fault) << c.name;
        EXPECT_EQ(fault->rule, c.rule) << c.name;
        EXPECT_EQ(fault->text, c.text) << c.name;
    }
}

// Names that land on one file, and by which comparison; names that do not.
TEST(EntryName, NamesThatAreOneFileSomewhere) {
    const std::string case_blind = "where case is not told apart";
    const std::string folded = "once case and Unicode forms are folded";
    const std::string windows = "on Windows, which ignores case and drops trailing dots and spaces";
    struct Case {
        std::string a, b;
        std::optional<std::string> same;
    };
    const Case cases[] = {
        {"a.bin", "a.bin", case_blind},
        {"a.bin", "A.BIN", case_blind},
        {"\xef\xac\x81le.bin", "FILE.bin", folded},  // the ligature ﬁ
        {"\xc3\x84.bin", "\xc3\xa4.bin", folded},    // Ä and ä
        {"a.bin", "a.bin.", windows},
        {"a.bin", "A.BIN ", windows},
        {"dfu_setting.dat", "DFU_SETTING.DAT. .", windows},
        {"i.bin", "\xc4\xb1.bin", windows},  // the dotless ı, upper-cased to I
        {"a.bin", "a_.bin", std::nullopt},
        {"a.bin", "a.bin_", std::nullopt},
        {"a.bin", ".a.bin", std::nullopt},
        {"stra\xc3\x9f"
         "e.bin",
         "STRASSE.bin", folded},  // ß folds to ss
        {"ss.bin", "s.bin", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_file(c.a, c.b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(same_file(c.b, c.a), c.same) << c.b << " " << c.a;
    }
    // The keys the directory checks compare.
    EXPECT_EQ(windows_name_key("a.Bin. "), "A.BIN");
    EXPECT_EQ(windows_name_key("\xc3\xa4\xff."), "\xc3\x84\xff");  // a stray byte stands for itself
    EXPECT_EQ(folded_name_key("\xef\xac\x81le.BIN"), "file.bin");
    EXPECT_EQ(folded_name_key("\xff.bin"), std::nullopt);
    EXPECT_EQ(folded_name_key(std::string("a\0b", 3)), std::nullopt);
}

#ifdef _WIN32
// The file system's own word on the rows Wine implements: the spellings of a
// row open one file (the same volume and file index), and a device name
// creates no file in the folder, whatever is written to it.
class EntryNameOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
        folder_ =
            std::filesystem::path(temp) / ("vorlax-names-" + std::to_string(GetCurrentProcessId()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        ASSERT_TRUE(std::filesystem::create_directory(folder_));
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // The name's path in the folder, built as a string so that nothing in
    // between drops what Win32 itself is to see.
    std::wstring in_folder(const std::wstring& name) const { return folder_.wstring() + L"\\" + name; }

    HANDLE open(const std::wstring& name, DWORD disposition) const {
        return CreateFileW(in_folder(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    std::vector<std::wstring> files() const {
        std::vector<std::wstring> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            names.push_back(entry.path().filename().wstring());
        return names;
    }

    std::filesystem::path folder_;
};

// Which file a handle has open.
struct FileIdentity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return {};
    return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

TEST_F(EntryNameOnWindows, TheSpellingsOfARowOpenOneFile) {
    const std::vector<std::vector<std::wstring>> rows = {
        {L"a.bin", L"a.bin.", L"a.bin ", L"A.BIN", L"A.bin. .", L"a.BIN  "},
        {L"dfu_setting.dat", L"dfu_setting.dat.", L"DFU_SETTING.DAT ", L"Dfu_Setting.Dat..."},
        {L"config.txt", L"config.txt.", L"CONFIG.TXT"},
    };
    for (const auto& row : rows) {
        const HANDLE made = open(row.front(), CREATE_NEW);
        ASSERT_NE(made, INVALID_HANDLE_VALUE) << "cannot create the first spelling";
        const FileIdentity first = identity_of(made);
        EXPECT_NE(first, FileIdentity{});
        for (const std::wstring& spelling : row) {
            const HANDLE again = open(spelling, OPEN_EXISTING);
            EXPECT_NE(again, INVALID_HANDLE_VALUE) << spelling.size();
            if (again == INVALID_HANDLE_VALUE) continue;
            EXPECT_EQ(identity_of(again), first) << spelling.size();
            CloseHandle(again);
        }
        CloseHandle(made);
    }
    // One file per row, under the first spelling.
    EXPECT_EQ(files().size(), rows.size());
    // What the rule refuses is what Windows would write otherwise: each
    // spelling but the first breaks it.
    for (const char* name : {"a.bin.", "a.bin ", "dfu_setting.dat.", "DFU_SETTING.DAT ", "config.txt."})
        EXPECT_TRUE(portable_name_fault(name)) << name;
}

TEST_F(EntryNameOnWindows, ADeviceNameWritesNoFileInTheFolder) {
    for (const std::wstring name : {L"NUL", L"nul.txt", L"NuL.tar.gz"}) {
        const HANDLE device = open(name, CREATE_ALWAYS);
        ASSERT_NE(device, INVALID_HANDLE_VALUE) << "the device opens";
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(device, "firmware", 8, &written, nullptr));
        CloseHandle(device);
    }
    EXPECT_EQ(files(), std::vector<std::wstring>{});
    for (const char* name : {"NUL", "nul.txt", "NuL.tar.gz"})
        EXPECT_TRUE(portable_name_fault(name)) << name;
}
#endif

}  // namespace
}  // namespace vorlax
