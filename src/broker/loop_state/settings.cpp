/*
 * Turns environment text into typed settings with fallbacks, and also reads the terminal size and
 * the clock. Parsing is kept in functions that take the raw text, with thin wrappers that fetch
 * the variable. Nothing is cached, so each call reads the environment again.
 */
#include "broker/loop_state/settings.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::runtime {

// Unset, blank, malformed or overflowing text gives the fallback, which is not raised to the
// minimum. A valid number below the minimum is raised: with a minimum of 50, " +20 " gives 50,
// while "-5" and "1.5" give the fallback.
std::chrono::milliseconds parse_millis_setting(std::optional<std::string_view> raw, std::uint64_t fallback,
                                               std::uint64_t minimum) {
  auto value = [&]() -> std::uint64_t {
    if (!raw) return fallback;
    std::string_view text = unicode::trim(*raw);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fallback;
    std::uint64_t out = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return fallback;
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, as unsigned overflow would wrap silently. For
      // 18446744073709551615 the last step compares 1844674407370955161 with the same number and
      // passes; a final 6 lowers the bound by one and gives the fallback.
      if (out > (UINT64_MAX - digit) / 10) return fallback;
      out = out * 10 + digit;
    }
    return out < minimum ? minimum : out;
  }();
  // Durations beyond the clock's range are clamped to its largest value.
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(value > kMax ? kMax : value));
}

namespace {
std::chrono::milliseconds millis_env(const char* name, std::uint64_t fallback, std::uint64_t minimum) {
  auto raw = platform::env_var(name);
  return parse_millis_setting(raw ? std::optional<std::string_view>(*raw) : std::nullopt, fallback, minimum);
}
// The view borrows the string. A temporary passed here lives until the end of the calling
// expression, so use the result within that expression and do not store it.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}
}  // namespace

std::chrono::milliseconds delivery_retry_interval() {
  return millis_env("AGENT_TRELLAN_DELIVERY_RETRY_MS", 1000, 50);
}
std::chrono::milliseconds http_api_event_emit_timeout() {
  return millis_env("AGENT_TRELLAN_HTTP_API_EVENT_EMIT_TIMEOUT_MS", 200, 25);
}
std::chrono::milliseconds http_api_local_delivery_timeout() {
  return millis_env("AGENT_TRELLAN_HTTP_API_LOCAL_DELIVERY_TIMEOUT_MS", 3000, 100);
}
std::chrono::milliseconds http_api_vossmere_send_timeout() {
  return millis_env("AGENT_TRELLAN_HTTP_API_VOSSMERE_SEND_TIMEOUT_MS", 20000, 500);
}

bool startup_switch_value(std::optional<std::string_view> raw) {
  if (!raw) return false;
  std::string_view text = unicode::trim(*raw);
  // Anything but blank, "0" or "false" switches this on, so "no" and "off" do too.
  // general_switch_value works the other way and accepts just four words.
  return !(text.empty() || text == "0" || unicode::equals_ignore_ascii_case(text, "false"));
}
bool startup_debug_enabled() {
  return startup_switch_value(view(platform::env_var("AGENT_TRELLAN_STARTUP_DEBUG")));
}

bool general_switch_value(std::optional<std::string_view> raw) {
  if (!raw) return false;
  std::string text = unicode::to_ascii_lower(unicode::trim(*raw));
  return text == "1" || text == "on" || text == "yes" || text == "true";
}
bool env_flag_enabled(const char* name) {
  return general_switch_value(view(platform::env_var(name)));
}

std::vector<std::string> split_on_comma(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Without a further comma the length is npos, which takes the rest of the text. Blank pieces
    // are dropped, so "a, ,b," gives "a" and "b".
    auto piece = unicode::trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> default_channels_from_env() {
  std::vector<std::string> out;
  if (auto raw = platform::env_var("TRELLAN_DEFAULT_CHANNELS")) out = split_on_comma(*raw);
  // Also covers a variable that is set but holds only commas and spaces.
  if (out.empty()) out = {"general", "engineering"};
  return out;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> terminal_size() {
  // Asks the controlling terminal itself, so redirected standard streams do not matter.
  int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  winsize ws{};
  int rc = ::ioctl(fd, TIOCGWINSZ, &ws);
  ::close(fd);
  // A terminal may report a size of zero, which is treated as unknown. The result has rows first,
  // then columns.
  if (rc != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint16_t>(ws.ws_row), static_cast<std::uint16_t>(ws.ws_col));
}

std::uint64_t system_time_unix() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace atb::runtime
