/*
 * Stateless helpers for names, clock and provider text, plus one that changes its argument by
 * moving a worker's deliveries out of the pending table.
 */
#include "broker/loop_state/runtime_utils.hpp"

#include <chrono>

#include "broker/loop_state/pending_order.hpp"
#include "common/unicode.hpp"

namespace atb::runtime {

bool is_human_name(std::string_view name, std::optional<bool> explicit_answer) {
  // A given answer wins over the name, even when it is false.
  if (explicit_answer) return *explicit_answer;
  std::string n = unicode::to_ascii_lower(unicode::trim(name));
  // The colon matters: " Human:ops " passes after trimming and lowering, "humanoid" does not.
  return n == "human" || n.rfind("human:", 0) == 0;
}

bool contains_ignore_ascii_case(std::span<const std::string> list, std::string_view text) {
  for (const auto& item : list)
    if (unicode::equals_ignore_ascii_case(item, text)) return true;
  return false;
}

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<PendingDelivery> collect_map_entries_matching(PendingDeliveries& pending,
                                                          std::string_view worker) {
  // The ids are copies made before the table changes, so removing entries below cannot invalidate
  // them. Worker names are compared exactly, case included.
  auto ids = ids_in_queue_order(pending, [worker](const PendingDelivery& p) { return p.worker_name == worker; });
  std::vector<PendingDelivery> out;
  for (const auto& id : ids) {
    auto node = pending.extract(id);
    out.push_back(std::move(node.mapped()));
  }
  return out;
}

std::optional<protocol::HeadlessProvider> parse_headless_provider(std::string_view text) {
  // Case and outer spaces are ignored, but the rest must match whole.
  std::string t = unicode::to_ascii_lower(unicode::trim(text));
  if (t == "claude") return protocol::HeadlessProvider::Claude;
  if (t == "opencode") return protocol::HeadlessProvider::Opencode;
  return std::nullopt;
}

}  // namespace atb::runtime
