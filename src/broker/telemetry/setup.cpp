/*
 * Turns raw inputs (environment values, a clock reading, a host name, the home folder) into the
 * checked texts and paths telemetry set-up works with. The functions keep no state between calls
 * and can run in any order. Loading the preferences is the one that reads the disk: it takes its
 * path from the home folder and reports problems as a state beside default preferences, never as
 * an error.
 */
#include "broker/telemetry/setup.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "broker/protocol/record_utils.hpp"
#include "broker/telemetry/settings.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::telemetry {

std::string capture_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/capture/";
}

bool switch_value_disables(std::string_view value) {
  return value == "1" || (value.size() == 4 && unicode::equals_ignore_ascii_case(value, "true"));
}

std::optional<std::string> harness_label_from(std::string_view value) {
  std::string_view t = unicode::trim(value);
  if (t.empty()) return std::nullopt;
  // The whole trimmed text is checked before the cut, so one unfit character at position 200 still
  // rejects the value. Accepted characters are all single-byte ASCII, so cutting at 120 can't
  // split one.
  for (unsigned char c : t) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view(" ()+,-./:;=_").find(static_cast<char>(c)) != std::string_view::npos;
    if (!fits) return std::nullopt;
  }
  return unicode::to_ascii_lower(t.substr(0, 120));
}

std::string notified_at_text(types::UtcTime time) {
  using namespace std::chrono;
  // Flooring, not truncating, keeps the time of day non-negative before 1970: one second before
  // the epoch gives 1969-12-31T23:59:59.
  auto day = floor<days>(time);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{time - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto ns = hms.subseconds().count();
  // Tries the coarsest unit first: 120000000 ns gives ".120", 1500000 ns gives ".001500" and 1500
  // ns gives ".000001500".
  if (ns != 0) {
    if (ns % 1000000 == 0) {
      out += fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  return out + "+00:00";
}

std::string sha256_hex(std::string_view text) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  protocol::build_string_telemetry(std::span<const std::uint8_t>(digest.data(), len), out);
  return out;
}

std::string new_machine_id(const std::optional<std::string>& host_name) {
  return (host_name ? *host_name : std::string("unknown")) + "-" + protocol::random_hex_string(16);
}

std::filesystem::path telemetry_prefs_path(const std::filesystem::path& home) {
  return home / ".orlimbe/trellan" / "telemetry.json";
}

std::filesystem::path machine_id_path(const std::filesystem::path& home) {
  return home / ".local" / "share" / "orlimbe" / "trellan" / "machine-id";
}

LoadedPrefs load_telemetry_prefs(const std::optional<std::filesystem::path>& home) {
  LoadedPrefs loaded;
  if (!home) return loaded;
  auto path = telemetry_prefs_path(*home);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return loaded;
  // Set before reading, so each early return below reports Unusable with default preferences; only
  // a full parse replaces it. A failed existence check counts as Missing, because the error_code
  // overload then returns false.
  loaded.state = LoadedPrefs::State::Unusable;
  // A folder in its place, or any file that can't be read, gives the defaults.
  auto bytes = platform::read_regular_file(path);
  if (!bytes.ok() || !unicode::is_valid_utf8(*bytes)) return loaded;
  auto parsed = types::telemetry_prefs_from_slice(*bytes);
  if (!parsed.ok()) return loaded;
  loaded.state = LoadedPrefs::State::Parsed;
  loaded.prefs = std::move(parsed).value();
  return loaded;
}

std::string telemetry_prefs_file_text(const types::TelemetryPrefs& prefs) {
  return types::telemetry_prefs_to_text(prefs);
}

}  // namespace atb::telemetry
