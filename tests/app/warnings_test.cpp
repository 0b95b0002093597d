/*
 * Runs vorlax as a child process on small inputs and compares its stderr, stdout, status and files
 * with a second run. The inputs are built on first use in one shared folder, then copied into a
 * fresh folder for each run, so a run that overwrites its input cannot disturb another. One table
 * pairs a run that warns with a control that lacks the cause: stderr must be the warnings followed
 * by the control's own stderr. A second table adds --strict and expects status 2, one exact
 * message and an untouched folder. A last test expects --strict to make no difference where
 * nothing warns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "keys/sec_warning.h"
#include "support/archive_oracle.h"
#include "support/test_support.h"

// The warnings of each command, end to end: what a run prints on stderr, and
// that it writes what the same run without the cause writes; --strict ends
// the run at the first warning.
namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::run_program;
using test::TempDir;
using test::write_bytes;
using test::write_text;

// Every archive of these runs is dated by one epoch, so two runs that write
// the same package write the same bytes.
constexpr const char* EPOCH = "1700000000";

// The data of entry `name` of the archive at `path`, as libarchive reads it.
std::string entry_of(const std::string& path, const std::string& name) {
    // Both failures here are non-fatal: after a read error or a missing entry the caller goes on
    // with whatever was found, or with an empty string. A caller that relies on the length has to
    // check it, as the constructor of Inputs does with the 116 bytes of the signed record.
    const test::Extraction read = test::libarchive_read_file(path);
    EXPECT_EQ(read.error, "") << path;
    for (const test::ExtractedEntry& entry : read.entries) {
        if (entry.name == name) return entry.data;
    }
    ADD_FAILURE() << path << " holds no " << name;
    return "";
}

// Runs vorlax in `cwd` with SOURCE_DATE_EPOCH set to `epoch`.
test::RunResult run_at(const std::string& epoch, const std::vector<std::string>& args,
                       const std::string& cwd) {
    // env takes the assignments that stand before the program name and passes the rest on as
    // arguments, so the assignment has to come first; after VORLAX_BINARY it would reach the tool
    // as an ordinary argument. The variable is set for this one child and the environment of the
    // test process stays as it was.
    std::vector<std::string> argv = {"SOURCE_DATE_EPOCH=" + epoch, VORLAX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program("env", argv, cwd);
}

// The inputs every case may name, made once: an image, an empty one, the
// known default key's public key as openssl derives it, an OTA package (and
// one signed with the known default key, default.zip) and
// both records this tool writes, and files of the records' sizes that are not
// records. The tool's own runs here are in this process: they make inputs,
// and the cases copy the same bytes into each folder.
class Inputs {
public:
    // The order of the steps matters, as later files are cut from earlier ones: dfu_setting.dat
    // from pkg.zip, not_record192.bin from BootSetting.bin, default.sig from default.zip. The
    // checks are EXPECT and not ASSERT because a fatal gtest assertion returns from its function
    // and cannot be used in a constructor.
    Inputs() {
        write_text(dir / "a.bin", "abc");
        write_bytes(dir / "empty.bin", {});
        const std::string key = std::string(VORLAX_SOURCE_DIR) + "/keys/default_key.pem";
        EXPECT_EQ(
            run_program("openssl", {"pkey", "-in", key, "-pubout", "-outform", "DER", "-out", "pub.der"},
                        dir.path())
                .status,
            0);
        const std::vector<std::uint8_t> der = read_bytes(dir / "pub.der");
        // The DER form of an uncompressed P-256 public key ends with the point's X and Y, 32 bytes
        // each. The last 64 bytes are therefore the raw key that --public_key_file reads, without
        // the algorithm header and the 0x04 byte in front of the point.
        write_bytes(dir / "defpub.bin", std::vector<std::uint8_t>(der.end() - 64, der.end()));
        // What is left in this folder is copied into the folder of every run, so the intermediate
        // file goes.
        fs::remove(dir / "pub.der");
        // run_cli_here is given no working folder, unlike run_at, so the inputs and outputs of
        // these runs are named by their path through dir and not by a bare file name.
        const std::string a_bin = dir / "a.bin";
        EXPECT_EQ(test::run_cli_here({"pack", "ota", dir / "pkg", "--app1_start_address", "0x1000",
                                      "--app1_version", "0x1", "--app1_bin", a_bin})
                      .status,
                  0);
        // The record is taken out of the package just built, so the case that offers it as an
        // image uses a real record whose CRC matches.
        write_text(dir / "dfu_setting.dat", entry_of(dir / "pkg.zip", "dfu_setting.dat"));
        EXPECT_EQ(test::run_cli_here({"bootsetting", "generate", dir / "BootSetting.bin",
                                      "--bank1_start_address", "0x1000", "--bank1_version", "0x1",
                                      "--bank1_activation", "yes", "--bank1_bin", a_bin})
                      .status,
                  0);
        // Record sizes with a CRC word that does not match: only size and CRC together make a record.
        std::vector<std::uint8_t> not_record = read_bytes(dir / "BootSetting.bin");
        // The record starts with its CRC word. Flipping one bit of it always gives a different
        // value, so the stored CRC no longer fits the bytes after it while the size stays 192.
        not_record[0] ^= 1;
        write_bytes(dir / "not_record192.bin", not_record);
        write_bytes(dir / "not_record116.bin", std::vector<std::uint8_t>(116, 0));
        EXPECT_EQ(test::run_cli_here({"pack", "otawithsigning", dir / "default", "--private_key", key,
                                      "--app1_start_address", "0x1000", "--app1_version", "0x1", "--app1_bin",
                                      a_bin})
                      .status,
                  0);
        // Key files of 64 bytes that hold no key: the erased field, and zeros.
        write_bytes(dir / "erased_key.bin", std::vector<std::uint8_t>(64, 0xFF));
        write_bytes(dir / "zero_key.bin", std::vector<std::uint8_t>(64, 0x00));
        // default.zip's signature: its record after the CRC and the three descriptors.
        const std::string record = entry_of(dir / "default.zip", "dfu_setting.dat");
        EXPECT_EQ(record.size(), 116U);
        // The first 52 bytes are the 4-byte CRC and three descriptors of 16 bytes (4 + 48). Of the
        // 116 bytes this leaves 64, the length of a raw P-256 signature. If the layout of the
        // record changes, this offset has to change with it.
        write_bytes(dir / "default.sig", std::vector<std::uint8_t>(record.begin() + 52, record.end()));
    }

    // Copies the entries at the top level only, which is enough because the constructor makes no
    // subfolders. fs::copy without options throws when the target exists, so the folder must not
    // yet hold a file of the same name; the tests pass a new TempDir.
    void copy_to(const std::string& folder) const {
        for (const auto& entry : fs::directory_iterator(dir.path()))
            fs::copy(entry.path(), fs::path(folder) / entry.path().filename());
    }

private:
    TempDir dir;
};

// Made once for all the cases a process runs: each case copies them.
const Inputs& inputs() {
    // Construction happens on the first call, which is inside a test body, so a failed EXPECT in
    // the constructor is reported by the test that happened to run first. Later tests use the same
    // object even then and may fail as a consequence.
    static const Inputs made;
    return made;
}

// The output name is fixed here, so a table row that uses this helper gives "out.bin" as its
// output.
std::vector<std::string> boot(std::vector<std::string> slot_options) {
    std::vector<std::string> args = {"bootsetting", "generate", "out.bin"};
    args.insert(args.end(), slot_options.begin(), slot_options.end());
    return args;
}

// The version stays 0x1, so rows differ only in the address, the activation text and the image.
// The image is a bare name that resolves in the run's folder, where copy_to has put the inputs.
std::vector<std::string> bank1(const std::string& address, const std::string& activation,
                               const std::string& image) {
    return {"--bank1_start_address", address,    "--bank1_version", "0x1",
            "--bank1_activation",    activation, "--bank1_bin",     image};
}

// The first list is taken by value and extended, so the caller's list is unchanged. It must be the
// one that starts with the command words, as the second is appended behind it.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The command is given "out" and appends .zip itself, so rows that use this helper look for
// "out.zip".
std::vector<std::string> pack(const std::string& address, const std::string& version,
                              const std::string& image) {
    return {"pack",  "ota",        "out", "--app1_start_address", address, "--app1_version",
            version, "--app1_bin", image};
}

// The port does not exist, so each update ends there, after its warnings.
std::vector<std::string> serial(const std::string& image, const std::string& address = "0x10000",
                                const std::string& version = "0x1") {
    // A run and its control both fail at the port with the same message and status, which is what
    // lets their remaining output be compared. No file is written, so these rows leave the output
    // name empty.
    return {"ius",   "serial",        image,    "--app_start_address", address, "--app_version",
            version, "--serial_port", "ttyNONE"};
}

// The table fills the fields by position, so a new field belongs at the end with a default, or
// every row must change. With a control, status and stdout must equal the control's. Without one,
// the run must succeed and print the warnings alone. An empty output name means that no file is
// checked.
struct WarningCase {
    const char* cause;
    std::vector<std::string> args;
    std::vector<std::string> warnings;  // the lines on stderr before anything else
    std::vector<std::string> control;   // the same run without the cause; empty: none, the run succeeds
    std::string output;                 // the file written, byte for byte the control's
    // The two epochs differ only in the row about dates before 1980. There the run uses 0 and the
    // control 315532800, which is 1980-01-01 00:00 UTC (3652 days of 86400 seconds), so equal
    // archives show that the early date was raised to exactly that moment.
    std::string epoch = EPOCH;
    std::string control_epoch = EPOCH;
};

// This text and those like it below start with the quote that closes the user's text; the row or
// read_as supplies the option name, the opening quote and the text itself.
const std::string PREFIX = "': its first two characters are a prefix and are skipped, so the value read is ";
const std::string WRITE_0X = "; write hex values with the 0x prefix, e.g. 0x10000";
// Builds the warning for a hex text without 0x. The value is given by the caller and not computed
// here, so the table states what the tool must read: "65536" loses "65" and the rest, 536, is hex
// 0x00000536; "zz1" loses "zz" and gives 0x00000001.
std::string read_as(const std::string& option, const std::string& text, const std::string& value) {
    return option + " '" + text + PREFIX + value + WRITE_0X;
}
const std::string EMPTY = "': the file is empty, so the image is 0 bytes long; give the built image file";
// Ends with "write " so that each row can add the corrected option, such as "--bank1_activation
// yes".
const std::string INACTIVE = "': only the exact text 'yes' activates, so the slot is left inactive; write ";
const std::string NO_KEY =
    "': nothing is at this path, so the record carries no public key and the device will not check "
    "signatures; ";
// Follows a description of what the file was recognised as, hence the leading comma.
const std::string AS_IMAGE =
    ", and its bytes are written into the device as the image; give the application image";
// A package points to the command that writes the image it holds.
const std::string AS_PACKAGE =
    ", and its bytes are written into the device as the image; for an OTA package run "
    "vorlax ius serial-package, which writes the image it holds";

// gtest finds this overload through the namespace of its argument and prints the cause for a
// failing case instead of the raw bytes of the struct. It has to stay in the same namespace as
// WarningCase.
void PrintTo(const WarningCase& c, std::ostream* os) {
    *os << c.cause;
}

// The warnings of a row stand in the order the tool prints them, since stderr is compared as one
// string. A control also checks that its own texts are silent: were "off" or "no" to warn, that
// line would be in the control's stderr, and the comparison would fail because the run itself does
// not print it.
std::vector<WarningCase> warning_cases() {
    return {
        {"hex texts without 0x: 65536 reads as 0x536, 258 as 0x8",
         pack("65536", "258", "a.bin"),
         {read_as("--app1_start_address", "65536", "0x00000536"),
          read_as("--app1_version", "258", "0x00000008")},
         pack("0x00000536", "0x00000008", "a.bin"),
         "out.zip"},
        {"whatever the two characters are, and 1000 reads as 0",
         boot(bank1("1000", "yes", "a.bin")),
         {read_as("--bank1_start_address", "1000", "0x00000000")},
         boot(bank1("0x0", "yes", "a.bin")),
         "out.bin"},
        {"the update's texts as well",
         serial("a.bin", "65536", "zz1"),
         {read_as("--app_start_address", "65536", "0x00000536"),
          read_as("--app_version", "zz1", "0x00000001")},
         serial("a.bin", "0x536", "0x1"),
         ""},
        {"other ways of saying yes leave a bank inactive",
         boot(plus(bank1("0x1000", "Yes", "a.bin"),
                   {"--bank2_activation", "y", "--image_update_activation", "ON"})),
         {"--bank1_activation 'Yes" + INACTIVE + "--bank1_activation yes",
          "--bank2_activation 'y" + INACTIVE + "--bank2_activation yes",
          "--image_update_activation 'ON" + INACTIVE + "--image_update_activation yes"},
         boot(bank1("0x1000", "no", "a.bin")),
         "out.bin"},
        {"TRUE, 1 and the typo yess: yes too; off, no: no warning",
         boot(plus(bank1("0x1000", "TRUE", "a.bin"), {"--bank2_activation", "1", "--image_update_activation",
                                                      "yess", "--bank2_version", "0x2"})),
         {"--bank1_activation 'TRUE" + INACTIVE + "--bank1_activation yes",
          "--bank2_activation '1" + INACTIVE + "--bank2_activation yes",
          "--image_update_activation 'yess" + INACTIVE + "--image_update_activation yes"},
         boot(plus(bank1("0x1000", "off", "a.bin"), {"--bank2_activation", "no", "--bank2_version", "0x2"})),
         "out.bin"},
        {"a key path where nothing is, and <path>.bin is there",
         boot(plus(bank1("0x1000", "yes", "a.bin"), {"--public_key_file", "defpub"})),
         {"--public_key_file 'defpub" + NO_KEY + "'defpub.bin' exists: write --public_key_file defpub.bin"},
         boot(bank1("0x1000", "yes", "a.bin")),
         "out.bin"},
        {"a key path where nothing is at all",
         boot(plus(bank1("0x1000", "yes", "a.bin"), {"--public_key_file", "nosuch.bin"})),
         {"--public_key_file 'nosuch.bin" + NO_KEY +
          "give the .bin file that keys generate-public-key wrote"},
         boot(bank1("0x1000", "yes", "a.bin")),
         "out.bin"},
        {"the known default key's public key",
         boot(plus(bank1("0x1000", "yes", "a.bin"), {"--public_key_file", "defpub.bin"})),
         {"--public_key_file 'defpub.bin': it holds the public key of the known default key, whose private "
          "key "
          "is widely distributed, so a device with this record accepts packages anyone can sign; generate a "
          "key "
          "of your own with keys generate-private-key"},
         {},
         "out.bin"},
        {"an empty image in a record",
         boot(bank1("0x1000", "yes", "empty.bin")),
         {"--bank1_bin 'empty.bin" + EMPTY},
         {},
         "out.bin"},
        {"an empty image in a package",
         plus(pack("0x1000", "0x1", "a.bin"), {"--image_update_bin", "empty.bin"}),
         {"--image_update_bin 'empty.bin" + EMPTY},
         {},
         "out.zip"},
        {"an empty image to write into a device",
         serial("empty.bin"),
         {"app_bin 'empty.bin" + EMPTY},
         serial("a.bin"),
         ""},
        {"an OTA package to write into a device",
         serial("pkg.zip"),
         {"app_bin 'pkg.zip': the file is a ZIP archive, such as an OTA package" + AS_PACKAGE},
         serial("a.bin"),
         ""},
        {"a boot settings record to write into a device",
         serial("BootSetting.bin"),
         {"app_bin 'BootSetting.bin': the file is a boot settings record of this tool (192 bytes headed by "
          "their "
          "CRC)" +
          AS_IMAGE},
         serial("a.bin"),
         ""},
        {"an OTA settings record to write into a device",
         serial("dfu_setting.dat"),
         {"app_bin 'dfu_setting.dat': the file is an OTA settings record (dfu_setting.dat) of this tool (116 "
          "bytes headed by their CRC)" +
          AS_IMAGE},
         serial("a.bin"),
         ""},
        {"the records' sizes alone: no warning", serial("not_record192.bin"), {}, serial("a.bin"), ""},
        {"116 bytes that are no record: no warning", serial("not_record116.bin"), {}, serial("a.bin"), ""},
        {"an epoch before 1980 dates the entries 1980-01-01",
         pack("0x1000", "0x1", "a.bin"),
         {"SOURCE_DATE_EPOCH '0' is before 1980, the earliest date a ZIP entry holds, so the entries are "
          "dated "
          "1980-01-01 00:00 UTC"},
         pack("0x1000", "0x1", "a.bin"),
         "out.zip",
         "0",
         "315532800"},
    };
}

class Warnings : public ::testing::TestWithParam<WarningCase> {};

TEST_P(Warnings, SayWhatWasMadeOfTheTextAndChangeNothingElse) {
    const WarningCase& c = GetParam();
    // The run and its control in folders of their own.
    const TempDir run_dir;
    const TempDir control_dir;
    inputs().copy_to(run_dir.path());
    inputs().copy_to(control_dir.path());
    const test::RunResult r = run_at(c.epoch, c.args, run_dir.path());
    std::string warned;
    for (const std::string& line : c.warnings)
        warned += "warning: " + line + "\n";
    std::optional<std::vector<std::uint8_t>> output;  // none: not written
    // The existence check comes first so that a missing output shows up as a failed expectation
    // below and not as an error while reading it.
    if (!c.output.empty() && fs::exists(run_dir / c.output)) output = read_bytes(run_dir / c.output);
    // Rows without a control are those where the cause itself changes what is written, or where
    // the row has nothing to compare with. Here the warnings must be all of stderr, and the output
    // only has to exist.
    if (c.control.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, warned);
        if (!c.output.empty()) {
            EXPECT_TRUE(output.has_value());
        }
        return;
    }
    const test::RunResult control = run_at(c.control_epoch, c.control, control_dir.path());
    // The warnings must come first and the rest must match the control. For the package given as
    // an image, that is the ZIP warning and then the same port failure that a.bin meets.
    EXPECT_EQ(r.err, warned + control.err);
    EXPECT_EQ(r.status, control.status);
    EXPECT_EQ(r.out, control.out);
    if (!c.output.empty()) {
        std::optional<std::vector<std::uint8_t>> control_output;
        if (fs::exists(control_dir / c.output)) control_output = read_bytes(control_dir / c.output);
        // Needed besides the comparison: two empty optionals are equal, so if neither run wrote
        // the file the next line alone would pass.
        EXPECT_TRUE(output.has_value());
        EXPECT_EQ(output, control_output);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, Warnings, ::testing::ValuesIn(warning_cases()),
                         [](const ::testing::TestParamInfo<WarningCase>& info) {
                             // gtest accepts only letters, digits and underscores in these names
                             // and refuses duplicates, so the cause goes through case_name and two
                             // causes must not end up with the same name.
                             return test::case_name(info.param.cause);
                         });

// Every file below `folder`, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> files_in(const std::string& folder) {
    // The keys are paths relative to the folder, so the maps of two different folders can be
    // compared directly. Only regular files are recorded; an added empty folder would go
    // unnoticed.
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = read_bytes(entry.path().string());
    }
    return files;
}

// A strict end: the line that says --strict made it an error, and no usage
// line, as nothing was wrong with the command line.
std::string strict_end(const std::string& what) {
    // The fixed text continues the line that `what` starts. After a warning line `what` is empty;
    // for the default key the whole line reads "the private key is the known default key: warning
    // treated as an error (--strict)".
    return what + "warning treated as an error (--strict)\n";
}

const std::string DEFAULT_KEY = std::string(VORLAX_SOURCE_DIR) + "/keys/default_key.pem";
// Signs where the key itself must not warn: in the row with an empty image the image is then the
// only cause, and in the last test there is none. Both key paths start at the source folder
// because the runs work in temporary folders.
const std::string TEST_KEY = std::string(VORLAX_SOURCE_DIR) + "/tests/fixtures/test_only_key.pem";

// Unlike in WarningCase, err is the complete stderr with its "warning: " prefix, because the ends
// caused by the default key come with the box on stdout and have no warning line before them.
struct StrictCase {
    const char* cause;
    std::vector<std::string> args;  // without --strict
    std::string err;                // with --strict: all of stderr
    bool banner = false;            // the default-key box on stdout, and nothing else there
    std::string epoch = EPOCH;
};

void PrintTo(const StrictCase& c, std::ostream* os) {
    *os << c.cause;
}

const std::string DEFAULT_KEY_WHAT = "the private key is the known default key: ";

std::vector<StrictCase> strict_cases() {
    return {
        {"a hex text without 0x: only the first of two warnings", pack("65536", "258", "a.bin"),
         "warning: " + read_as("--app1_start_address", "65536", "0x00000536") + "\n" + strict_end("")},
        {"an epoch before 1980", pack("0x1000", "0x1", "a.bin"),
         "warning: SOURCE_DATE_EPOCH '0' is before 1980, the earliest date a ZIP entry holds, so the entries "
         "are dated 1980-01-01 00:00 UTC\n" +
             strict_end(""),
         false, "0"},
        {"an empty image in a signed package",
         {"pack", "otawithsigning", "out", "--private_key", TEST_KEY, "--app1_start_address", "0x1000",
          "--app1_version", "0x1", "--app1_bin", "empty.bin"},
         "warning: --app1_bin 'empty.bin" + EMPTY + "\n" + strict_end("")},
        {"the default key signs a package",
         {"pack", "otawithsigning", "out", "--private_key", DEFAULT_KEY, "--app1_start_address", "0x1000",
          "--app1_version", "0x1", "--app1_bin", "a.bin"},
         strict_end(DEFAULT_KEY_WHAT),
         true},
        {"the default key signs a built package in place",
         {"pack", "sign", "pkg.zip", "--private_key", DEFAULT_KEY},
         strict_end(DEFAULT_KEY_WHAT),
         true},
        {"the default key signs a built package into another",
         {"pack", "sign", "pkg.zip", "--private_key", DEFAULT_KEY, "--output", "signed.zip"},
         strict_end(DEFAULT_KEY_WHAT),
         true},
        {"the default key's public key is written",
         {"keys", "generate-public-key", "pub", "--private_key", DEFAULT_KEY, "--code_file", "pub.c"},
         strict_end(DEFAULT_KEY_WHAT),
         true},
        {"an activation text meant as yes", boot(bank1("0x1000", "Yes", "a.bin")),
         "warning: --bank1_activation 'Yes" + INACTIVE + "--bank1_activation yes\n" + strict_end("")},
        {"a record with the default key's public key",
         boot(plus(bank1("0x1000", "yes", "a.bin"), {"--public_key_file", "defpub.bin"})),
         "warning: --public_key_file 'defpub.bin': it holds the public key of the known default key, whose "
         "private key is widely distributed, so a device with this record accepts packages anyone can sign; "
         "generate a key of your own with keys generate-private-key\n" +
             strict_end("")},
        // The port does not exist: a warning that came after it was opened
        // would come after the port's own failure.
        {"an OTA package to write into a device", serial("pkg.zip"),
         "warning: app_bin 'pkg.zip': the file is a ZIP archive, such as an OTA package" + AS_PACKAGE + "\n" +
             strict_end("")},
        {"a package signed with the default key to write into a device",
         {"ius", "serial-package", "default.zip", "--serial_port", "ttyNONE"},
         "warning: default.zip: default_key_signature: made with the known default key: anyone can sign "
         "images this device accepts\n" +
             strict_end("")},
        {"the default key's signature attached to a package",
         {"pack", "attach-signature", "default.zip", "--signature", "default.sig", "--public_key",
          "defpub.bin"},
         strict_end("the public key is the known default key's: "),
         true},
        {"a record key file of 64 bytes of 0xff, over the record there",
         {"bootsetting", "generate", "BootSetting.bin", "--bank1_start_address", "0x1000", "--bank1_version",
          "0x1", "--bank1_activation", "yes", "--bank1_bin", "a.bin", "--public_key_file", "erased_key.bin"},
         "warning: --public_key_file 'erased_key.bin': it holds 64 bytes of 0xff, the erased field, so the "
         "record carries no public key and the device will not check signatures; give the .bin file that "
         "keys generate-public-key wrote\n" +
             strict_end("")},
        {"a record key file of zeros",
         boot(plus(bank1("0x1000", "yes", "a.bin"), {"--public_key_file", "zero_key.bin"})),
         "warning: --public_key_file 'zero_key.bin': it holds 64 zero bytes, which are no point on P-256, so "
         "the device can verify no signature with the record; give the .bin file that keys "
         "generate-public-key wrote\n" +
             strict_end("")},
        {"the erased word as an image's start address, over the package there",
         {"pack", "ota", "pkg", "--app1_start_address", "0xFFFFFFFF", "--app1_version", "0x1", "--app1_bin",
          "a.bin"},
         "warning: --app1_start_address '0xFFFFFFFF': 0xffffffff is the erased value of a record's word, not "
         "an address, so the image has no start address; give the address the image is linked at\n" +
             strict_end("")},
        {"a package signed with the default key, inspected: the report, then the end",
         {"inspect", "default.zip"},
         strict_end("default.zip: 1 check warned: default_key_signature; ")},
    };
}

class WarningsStrict : public ::testing::TestWithParam<StrictCase> {};

TEST_P(WarningsStrict, TheFirstWarningEndsTheRunBeforeAnythingIsWritten) {
    const StrictCase& c = GetParam();
    TempDir plain_dir;
    TempDir run_dir;
    inputs().copy_to(plain_dir.path());
    inputs().copy_to(run_dir.path());
    // Without --strict the same run warns and goes on.
    const test::RunResult plain = run_at(c.epoch, c.args, plain_dir.path());
    // Status 2 also marks a usage error, so this shows that the command line is valid without
    // --strict and that the status checked below comes from the option. The plain run may still
    // end with 1, as the rows with the missing port do.
    EXPECT_NE(plain.status, 2) << plain.err;
    // Only the first line is compared, up to and including its newline, because the plain run goes
    // on and may print more. Rows whose text does not start with a warning line have nothing to
    // look for here.
    if (c.err.starts_with("warning: ")) {
        EXPECT_TRUE(plain.err.starts_with(c.err.substr(0, c.err.find('\n') + 1))) << plain.err;
    }

    // Taken after the inputs are copied and before the strict run. The plain run wrote in a folder
    // of its own, so its outputs are not part of this picture.
    const auto before = files_in(run_dir.path());
    std::vector<std::string> args = c.args;
    args.emplace_back("--strict");
    const test::RunResult r = run_at(c.epoch, args, run_dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    if (c.banner) {
        std::ostringstream box;
        // The expected box comes from the function in keys/sec_warning.h, so its wording is not
        // repeated here. The comparison is for equality: a success message after the box would
        // fail it as well.
        display_sec_warning(box);
        EXPECT_EQ(r.out, box.str());
    } else if (c.args[0] == "inspect") {
        EXPECT_EQ(r.out, plain.out);  // the whole report
    } else {
        EXPECT_EQ(r.out, "");
    }
    // The maps are compared inside EXPECT_TRUE because EXPECT_EQ would print their contents on a
    // mismatch, which for binary files says little. The comparison covers names and bytes, so a
    // changed input counts as well as a new or missing file.
    EXPECT_TRUE(files_in(run_dir.path()) == before) << "a file was written or removed";
}

INSTANTIATE_TEST_SUITE_P(Commands, WarningsStrict, ::testing::ValuesIn(strict_cases()),
                         [](const ::testing::TestParamInfo<StrictCase>& info) {
                             return test::case_name(info.param.cause);
                         });

// Without a warning --strict changes nothing: the same streams, status and files.
TEST(WarningsStrictRun, ARunWithoutWarningsIsTheSameWithStrict) {
    // A run belongs here only if it prints no warning. It need not succeed: the serial update
    // fails at the missing port, and has to fail in the same way with --strict.
    const std::vector<std::vector<std::string>> runs = {
        pack("0x1000", "0x1", "a.bin"),
        {"pack", "otawithsigning", "out", "--private_key", TEST_KEY, "--app1_start_address", "0x1000",
         "--app1_version", "0x1", "--app1_bin", "a.bin"},
        boot(bank1("0x1000", "yes", "a.bin")),
        {"keys", "generate-public-key", "pub", "--private_key", TEST_KEY},
        {"inspect", "pkg.zip"},
        serial("a.bin"),
    };
    for (const std::vector<std::string>& args : runs) {
        // Reads the first two words of the command, as do the checks for otawithsigning below, so
        // each run in the list must have at least two.
        SCOPED_TRACE(args[0] + " " + args[1]);
        TempDir plain_dir;
        TempDir strict_dir;
        inputs().copy_to(plain_dir.path());
        inputs().copy_to(strict_dir.path());
        std::vector<std::string> strict = args;
        strict.emplace_back("--strict");
        const test::RunResult plain = run_at(EPOCH, args, plain_dir.path());
        const test::RunResult r = run_at(EPOCH, strict, strict_dir.path());
        EXPECT_EQ(r.status, plain.status) << r.err;
        EXPECT_EQ(r.err, plain.err);
        // A signature differs from run to run; its length does not.
        if (args[1] == "otawithsigning") {
            EXPECT_EQ(r.out.size(), plain.out.size());
        } else {
            EXPECT_EQ(r.out, plain.out);
        }
        // The listing includes the copied inputs, so a run that altered one of them only under
        // --strict would be noticed too.
        const auto plain_files = files_in(plain_dir.path());
        const auto strict_files = files_in(strict_dir.path());
        EXPECT_EQ(plain_files.size(), strict_files.size());
        // The signed package holds a signature that differs between the two runs, so for it only
        // the number of files is compared. The other archives can be compared byte for byte
        // because both runs use the same epoch.
        if (args[1] != "otawithsigning") {
            EXPECT_TRUE(plain_files == strict_files);
        }
    }
}

}  // namespace
}  // namespace vorlax
