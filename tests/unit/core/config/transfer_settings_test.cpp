/*
 * Checks how transfer settings are parsed from JSON text, normalised into limits, and read from a
 * settings file in a directory. A table of texts goes through `parse_transfer_settings`; each row
 * states whether the text is accepted, then normalises the parsed value, or an empty
 * `TransferSettings` if the text is rejected, and compares the result. Separate tests show that
 * parsing keeps the file's raw numbers until normalisation, and that decode errors name the value
 * kind, the expected type and the position. File tests run `read_transfer_settings` on a per-test
 * temporary directory and expect `kDefaults` whenever the file is missing, unreadable or invalid.
 */
#include "core/config/transfer_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/json/decode.hpp"

namespace tovrel::config {
namespace {

// Five concurrent downloads, three concurrent uploads and no bandwidth limit either way. Every
// rejected row expects this value, because normalising an empty `TransferSettings` gives it.
constexpr TransferSettings kDefaults{5, 3, std::nullopt, std::nullopt};

// One table row, named by `name` in test names.
struct Case {
  const char* name;
  std::string text;
  bool valid;               // the file counts at all
  TransferSettings normal;  // what the limits keep
};

// Builds an expected value in field order: downloads, uploads, then the download and upload
// byte-per-second limits, both absent unless given.
TransferSettings with(std::uint64_t downloads, std::uint64_t uploads,
                      std::optional<std::uint64_t> down_bps = std::nullopt,
                      std::optional<std::uint64_t> up_bps = std::nullopt) {
  return TransferSettings{downloads, uploads, down_bps, up_bps};
}

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class TransferSettingsParse : public ::testing::TestWithParam<Case> {};

// The row's `valid` is checked apart from its normalised result, so a rejected text must still
// normalise to the row's expectation through the empty fallback.
TEST_P(TransferSettingsParse, GivesNormalisedSettings) {
  const Case& c = GetParam();
  auto parsed = parse_transfer_settings(c.text);
  EXPECT_EQ(parsed.has_value(), c.valid);
  EXPECT_EQ(normalize_transfer_settings(parsed.value_or(TransferSettings{})), c.normal);
}

// The rows set these rules. Concurrency values must be plain non-negative JSON integers that fit
// in 64 bits, so `2.0`, `1e0`, `-0`, strings, `null` and `2^64` are all refused. Only an object or
// an array is accepted at the top level, with nothing after it and no BOM or comments. A known key
// given twice is refused, while duplicates inside unknown keys are skipped. Normalising raises 0
// downloads to 1 and caps them at 64, maps 0 uploads to 1 and 10 to 3, and treats a bandwidth of 0
// or `null` as no limit. The byte rate 20000000000 is capped to 10485760000. The array form is
// read positionally and holds at most four elements.
INSTANTIATE_TEST_SUITE_P(
    Table, TransferSettingsParse,
    ::testing::Values(
        Case{"Empty", "", false, kDefaults}, Case{"OnlyWhiteSpace", " \t\r\n ", false, kDefaults},
        Case{"InvalidJson", "{\"maxConcurrentUploads\": 2", false, kDefaults},
        Case{"DuplicateKnownKey", R"({"maxConcurrentUploads":1,"maxConcurrentUploads":2})", false,
             kDefaults},
        Case{"UploadsAsString", R"({"maxConcurrentUploads":"2","maxConcurrentDownloads":9})", false,
             kDefaults},
        Case{"UploadsWithFraction", R"({"maxConcurrentUploads":2.5})", false, kDefaults},
        Case{"UploadsWholeFloat", R"({"maxConcurrentUploads":2.0})", false, kDefaults},
        Case{"UploadsExponent", R"({"maxConcurrentUploads":1e0})", false, kDefaults},
        Case{"UploadsNegative", R"({"maxConcurrentUploads":-1})", false, kDefaults},
        Case{"UploadsMinusZero", R"({"maxConcurrentUploads":-0})", false, kDefaults},
        Case{"UploadsNull", R"({"maxConcurrentUploads":null})", false, kDefaults},
        Case{"UploadsBoolean", R"({"maxConcurrentUploads":true})", false, kDefaults},
        Case{"UploadsObject", R"({"maxConcurrentUploads":{}})", false, kDefaults},
        Case{"BeyondSixtyFourBits", R"({"maxConcurrentDownloads":18446744073709551616})", false,
             kDefaults},
        Case{"BandwidthAsString", R"({"uploadBandwidthLimitBps":"100","maxConcurrentUploads":1})",
             false, kDefaults},
        Case{"TopLevelNumber", "5", false, kDefaults},
        Case{"TopLevelNull", "null", false, kDefaults},
        Case{"TopLevelString", R"("x")", false, kDefaults},
        Case{"TrailingCharacters", R"({"maxConcurrentDownloads":7} x)", false, kDefaults},
        Case{"TwoValues", R"({"maxConcurrentDownloads":7}{})", false, kDefaults},
        Case{"ByteOrderMark", "\xEF\xBB\xBF{\"maxConcurrentDownloads\":7}", false, kDefaults},
        Case{"Comment", "{\"maxConcurrentDownloads\":7 /* x */}", false, kDefaults},
        Case{"EmptyObject", "{}", true, kDefaults},
        Case{"SurroundingWhiteSpace", "\r\n\t {\"maxConcurrentDownloads\":7}\n", true, with(7, 3)},
        Case{"TenUploadsZeroDownloads", R"({"maxConcurrentUploads":10,"maxConcurrentDownloads":0})",
             true, with(1, 3)},
        Case{"ZeroUploads", R"({"maxConcurrentUploads":0})", true, with(5, 1)},
        Case{"HundredDownloads", R"({"maxConcurrentDownloads":100})", true, with(64, 3)},
        Case{"MaximumDownloads", R"({"maxConcurrentDownloads":18446744073709551615})", true,
             with(64, 3)},
        Case{"UnknownKeysSkipped",
             R"({"a":{"b":[1,-2.5,{"c":null,"c":"dup"}]},"maxConcurrentDownloads":7,"z":[true]})",
             true, with(7, 3)},
        Case{"KeysAreCaseSensitive", R"({"MaxConcurrentDownloads":9})", true, kDefaults},
        Case{"BandwidthZeroAndNull",
             R"({"downloadBandwidthLimitBps":0,"uploadBandwidthLimitBps":null})", true, kDefaults},
        Case{"BandwidthValues",
             R"({"downloadBandwidthLimitBps":1000,"uploadBandwidthLimitBps":20000000000})", true,
             with(5, 3, 1000, 10485760000ULL)},
        Case{"ArrayForm", "[10, 2, 100, null]", true, with(10, 2, 100)},
        Case{"ArrayFormShort", "[7]", true, with(7, 3)},
        Case{"ArrayFormEmpty", "[]", true, kDefaults},
        Case{"ArrayFormFiveElements", "[1, 1, 1, 1, 1]", false, kDefaults},
        Case{"ArrayFormNullConcurrency", "[null]", false, kDefaults},
        Case{"ArrayFormNested", "[[1]]", false, kDefaults}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Parsing alone keeps 0 downloads, 10 uploads and an upload limit of 0; the table row
// `TenUploadsZeroDownloads` shows normalisation turning the first two into 1 and 3.
TEST(TransferSettingsParse, KeepsTheFileValuesUntilNormalised) {
  auto parsed = parse_transfer_settings(
      R"({"maxConcurrentUploads":10,"maxConcurrentDownloads":0,"uploadBandwidthLimitBps":0})");
  ASSERT_TRUE(parsed);
  // An absent download limit stays absent, while the explicit 0 upload limit is kept as 0 rather
  // than being dropped.
  EXPECT_EQ(*parsed, with(0, 10, std::nullopt, 0));
}

// Errors give the value's kind, the expected type and a 1-based line and column.
TEST(TransferSettingsParse, FailuresNameTheRecord) {
  EXPECT_EQ(json::decode<TransferSettings>("5").error().text,
            "invalid type: integer `5`, expected struct TransferSettings at line 1 column 1");
  // In `{"maxConcurrentUploads":-0}` the `-` is at column 25 and the `0` at column 26, so the
  // reported column is that of the number's last character. `-0` is reported as a floating point
  // `-0.0`, which is why it is refused as a `u64`.
  EXPECT_EQ(json::decode<TransferSettings>(R"({"maxConcurrentUploads":-0})").error().text,
            "invalid type: floating point `-0.0`, expected u64 at line 1 column 26");
}

// Each test gets its own directory, named from the process id and the test name, so tests and
// concurrent runs do not share files.
class TransferSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tovrel-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left under the same name before creating the directory afresh.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // `read_transfer_settings` is given the directory; this is the file name inside it that
  // `ReadsTheFile` shows it picks up.
  std::filesystem::path file() const { return dir_ / "transfer-settings.json"; }

  std::filesystem::path dir_;
};

TEST_F(TransferSettingsFile, ReadsTheFile) {
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the read.
  std::ofstream(file()) << R"({"maxConcurrentDownloads": 12, "uploadBandwidthLimitBps": 5})";
  // Uploads fall back to the default 3, and the upload limit of 5 survives normalisation.
  EXPECT_EQ(read_transfer_settings(dir_), with(12, 3, std::nullopt, 5));
}

// Each failure below yields the defaults rather than an error.
TEST_F(TransferSettingsFile, UnreadableOrInvalidGivesDefaults) {
  EXPECT_EQ(read_transfer_settings(dir_ / "missing"), kDefaults);
  EXPECT_EQ(read_transfer_settings(dir_), kDefaults);  // no file

  // `create_directory` makes a directory under the file's name, so the path exists but cannot be
  // read as a file.
  std::filesystem::create_directory(file());  // a directory in the file's place
  EXPECT_EQ(read_transfer_settings(dir_), kDefaults);
  std::filesystem::remove(file());

  // A trailing comma with no closing brace makes truncated JSON.
  std::ofstream(file()) << R"({"maxConcurrentDownloads": 12,)";
  EXPECT_EQ(read_transfer_settings(dir_), kDefaults);
}

// A FIFO with no writer: a plain blocking open for reading would wait for a writer, but the read
// is expected to return the defaults.
TEST_F(TransferSettingsFile, FifoDoesNotBlock) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(read_transfer_settings(dir_), kDefaults);
}

}  // namespace
}  // namespace tovrel::config
