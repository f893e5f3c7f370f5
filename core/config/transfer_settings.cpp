#include "core/config/transfer_settings.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "core/platform/whole_file.hpp"

namespace tovrel::config {
namespace {

constexpr const char* kSettingsFileName = "transfer-settings.json";
// Far more than any real settings file; a larger one is treated as invalid rather than read.
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

enum class Field : std::uint8_t {
  Downloads,
  Uploads,
  DownloadBandwidth,
  UploadBandwidth,
  Unknown,  // a key the program does not know: its value is skipped
  Excess,   // a fifth element of the array form: the file is invalid
};

Field field_of_key(std::string_view key) {
  if (key == "maxConcurrentDownloads") return Field::Downloads;
  if (key == "maxConcurrentUploads") return Field::Uploads;
  if (key == "downloadBandwidthLimitBps") return Field::DownloadBandwidth;
  if (key == "uploadBandwidthLimitBps") return Field::UploadBandwidth;
  return Field::Unknown;
}

// Event-driven reading, because the DOM parser would keep the last of two equal keys and would
// not tell "-0" (a negative number, refused) from "0". Values below the top level belong to
// unknown keys and are skipped whatever they hold.
class SettingsReader {
 public:
  using json = nlohmann::json;

  TransferSettings settings;

  bool null() {
    if (depth_ != 1) return true;
    switch (Field f = next_field()) {
      case Field::Unknown:
        return true;
      case Field::DownloadBandwidth:
      case Field::UploadBandwidth:
        bandwidth_of(f).reset();
        return true;
      default:
        return false;
    }
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (depth_ != 1) return true;
    switch (Field f = next_field()) {
      case Field::Unknown:
        return true;
      case Field::Downloads:
        settings.maxConcurrentDownloads = v;
        return true;
      case Field::Uploads:
        settings.maxConcurrentUploads = v;
        return true;
      case Field::DownloadBandwidth:
      case Field::UploadBandwidth:
        bandwidth_of(f) = v;
        return true;
      case Field::Excess:
        return false;
    }
    return false;
  }
  bool boolean(bool) { return other_value(); }
  // Only numbers written with a minus sign arrive here.
  bool number_integer(json::number_integer_t) { return other_value(); }
  // Fractions, exponents and integers beyond 64 bits.
  bool number_float(json::number_float_t, const json::string_t&) { return other_value(); }
  bool string(json::string_t&) { return other_value(); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open_container(/*is_array=*/false); }
  bool start_array(std::size_t) { return open_container(/*is_array=*/true); }
  bool end_object() { return close_container(); }
  bool end_array() { return close_container(); }

  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    key_field_ = field_of_key(k);
    if (key_field_ == Field::Unknown) return true;
    bool& seen = seen_[static_cast<std::size_t>(key_field_)];
    if (seen) return false;  // a known key twice
    seen = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  int depth_ = 0;
  bool top_is_array_ = false;
  std::size_t array_index_ = 0;
  Field key_field_ = Field::Unknown;
  std::array<bool, 4> seen_{};

  // The field of the value now arriving at the top level.
  Field next_field() {
    if (!top_is_array_) return key_field_;
    if (array_index_ >= 4) return Field::Excess;
    return static_cast<Field>(array_index_++);
  }

  std::optional<std::uint64_t>& bandwidth_of(Field f) {
    return f == Field::DownloadBandwidth ? settings.downloadBandwidthLimitBps
                                         : settings.uploadBandwidthLimitBps;
  }

  // A value of a type that no known field accepts.
  bool other_value() { return depth_ != 1 || next_field() == Field::Unknown; }

  bool open_container(bool is_array) {
    if (depth_ == 0) {
      top_is_array_ = is_array;
    } else if (depth_ == 1 && next_field() != Field::Unknown) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool close_container() {
    --depth_;
    return true;
  }
};

}  // namespace

std::optional<TransferSettings> parse_transfer_settings(std::string_view text) {
  // The parser would skip a byte-order mark; the file must be bare JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Only an object or an array may stand at the top; the reader sees the first token.
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) {
    return std::nullopt;
  }
  SettingsReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return reader.settings;
}

TransferSettings read_transfer_settings(const std::filesystem::path& config_dir) {
  auto text = platform::read_regular_file(config_dir / kSettingsFileName, kMaxSettingsFileBytes);
  if (!text) return TransferSettings{};
  return parse_transfer_settings(*text).value_or(TransferSettings{});
}

TransferSettings normalize_transfer_settings(const TransferSettings& settings) {
  auto concurrency = [](std::uint64_t v, std::uint64_t cap) {
    return std::clamp<std::uint64_t>(v, 1, cap);
  };
  auto bandwidth = [](std::optional<std::uint64_t> v) -> std::optional<std::uint64_t> {
    if (!v || *v == 0) return std::nullopt;
    return std::min(*v, kMaxBandwidthLimitBps);
  };
  TransferSettings out;
  out.maxConcurrentDownloads =
      concurrency(settings.maxConcurrentDownloads, kMaxConcurrentDownloadsCap);
  out.maxConcurrentUploads = concurrency(settings.maxConcurrentUploads, kMaxConcurrentUploadsCap);
  out.downloadBandwidthLimitBps = bandwidth(settings.downloadBandwidthLimitBps);
  out.uploadBandwidthLimitBps = bandwidth(settings.uploadBandwidthLimitBps);
  return out;
}

}  // namespace tovrel::config
