/*
 * Helpers for names, identifiers and error wording. The context functions only format sentences.
 * The channel functions all rest on bare_channel_name, so comparing, normalising and collecting
 * names agree on what counts as the same channel. random_hex_string draws bytes from a per-thread
 * generator and has build_string_telemetry turn them into text.
 */
#include "broker/protocol/record_utils.hpp"

#include <fmt/format.h>

#include <random>

#include "common/platform.hpp"

namespace atb::protocol {

namespace context {
std::string failed_writing_frame(std::string_view worker) {
  return fmt::format("failed writing frame to worker '{}'", worker);
}
std::string failed_writing_newline(std::string_view worker) {
  return fmt::format("failed writing newline to worker '{}'", worker);
}
std::string failed_flushing_stdin(std::string_view worker) {
  return fmt::format("failed flushing worker '{}' stdin", worker);
}
std::string failed_writing_model_command(std::string_view worker) {
  return fmt::format("failed writing model command to worker '{}'", worker);
}
std::string invalid_cli_command(std::string_view command) {
  return fmt::format("invalid CLI command '{}'", command);
}
std::string invalid_harness_command(std::string_view command) {
  return fmt::format("invalid harness command '{}'", command);
}
std::string failed_create_runtime_dir(std::string_view path) {
  return fmt::format("failed to create broker runtime dir {}", path);
}
std::string failed_start_broker_binary(std::string_view program) {
  return fmt::format("failed to start broker binary '{}'", program);
}
std::string failed_bind_api(std::string_view address) {
  return fmt::format("failed to bind API on {}", address);
}
std::string failed_reaching_broker(std::string_view url) {
  return fmt::format("failed reaching broker at {}", url);
}
std::string failed_registering_agent(std::string_view key_kind) {
  return fmt::format("failed registering agent with {} workspace key", key_kind);
}
}  // namespace context

std::string file_name_form(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    const size_t start = pos;
    const char32_t c = unicode::next_char(name, pos);
    if (unicode::is_alphanumeric(c)) {
      // Copies the character's original bytes, so a multi-byte letter stays whole. Runs of other
      // characters are not merged: "a  b" becomes "a--b". Different names can share a form, as "a
      // b" and "a/b" do.
      out.append(name.substr(start, pos - start));
    } else {
      out += '-';
    }
  }
  return out;
}

void build_string_telemetry(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half comes first and a leading zero is kept, so 0x0a gives "0a" and the length is
    // exactly twice the byte count.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
}

std::string random_hex_string(size_t n) {
  // Seeded once per thread from the platform's random bytes, then reused by later calls on that
  // thread; being thread-local, it needs no lock.
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed[4];
    platform::random_bytes(seed, sizeof(seed));
    std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
    return std::mt19937_64(seq);
  }();
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator() & 0xff);
  std::string out;
  build_string_telemetry(bytes, out);
  return out;
}

namespace {
// The name trimmed, without the one "#" it may start with: its normalised
// form is "#" and this.
std::string_view bare_channel_name(std::string_view name) {
  std::string_view trimmed = unicode::trim(name);
  // Removes a single "#" after trimming, so " #dev " gives "dev" but "##dev" gives "#dev". An
  // empty name stays empty and normalises to "#".
  if (!trimmed.empty() && trimmed.front() == '#') trimmed.remove_prefix(1);
  return trimmed;
}
}  // namespace

std::string normalize_channel_name(std::string_view name) {
  return "#" + std::string(bare_channel_name(name));
}

bool same_channel_name(std::string_view a, std::string_view b) {
  return bare_channel_name(a) == bare_channel_name(b);
}

std::set<std::string> normalize_channel_list(std::span<const std::string> names) {
  // The set merges spellings that normalise alike, so "dev" and "#dev" leave one entry, and the
  // result is in byte order.
  std::set<std::string> out;
  for (const auto& name : names) out.insert(normalize_channel_name(name));
  return out;
}

std::vector<std::string> swarm_worker_names(std::string_view prefix, std::string_view suffix,
                                            std::uint64_t first, std::uint64_t last) {
  std::vector<std::string> out;
  for (std::uint64_t i = first; i <= last; ++i) {
    out.push_back(fmt::format("{}-{}-{}", prefix, i, suffix));
    // Without this stop, a last of UINT64_MAX would never end the loop, since ++i wraps to 0 and
    // the condition stays true. When first is greater than last the list is empty.
    if (i == UINT64_MAX) break;
  }
  return out;
}

}  // namespace atb::protocol
