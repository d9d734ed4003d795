/*
 * Folds loosely shaped message records into one summary per conversation, and turns summaries and
 * pending deliveries into JSON. For each record summarize_threads derives a key, a name, a time, a
 * text and an unread state by probing lists of JSON pointers, then merges them into the summary
 * held under that key. A record without a key is dropped. The merged summaries leave the map
 * sorted by their newest time. Nothing is kept between calls, and the records are only read.
 */
#include "broker/loop_state/thread_summaries.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "broker/loop_state/payload_text.hpp"
#include "broker/loop_state/runtime_utils.hpp"
#include "broker/types/utc_time.hpp"
#include "common/unicode.hpp"

namespace atb::runtime {

namespace {

using List = std::vector<std::string_view>;

// Parent ids count as thread ids, so a reply is grouped under the message it answers.
const List kThreadId = {"/thread_id",
                        "/threadId",
                        "/parent_id",
                        "/conversation_id",
                        "/conversationId",
                        "/message/thread_id",
                        "/message/threadId",
                        "/message/parent_id",
                        "/message/conversation_id",
                        "/message/conversationId",
                        "/payload/thread_id",
                        "/payload/threadId",
                        "/payload/parent_id",
                        "/payload/conversation_id",
                        "/payload/conversationId",
                        "/payload/message/thread_id",
                        "/payload/message/threadId",
                        "/payload/message/parent_id",
                        "/payload/message/conversation_id",
                        "/payload/message/conversationId"};
// Conversation ids stand here as well as in kThreadId, so record_name can get the thread's own key
// back as a target and has to compare the two.
const List kTarget = {"/target",
                      "/to",
                      "/recipient",
                      "/channel",
                      "/conversation_id",
                      "/conversationId",
                      "/message/target",
                      "/message/to",
                      "/message/recipient",
                      "/message/channel",
                      "/message/conversation_id",
                      "/message/conversationId",
                      "/payload/target",
                      "/payload/to",
                      "/payload/recipient",
                      "/payload/channel",
                      "/payload/conversation_id",
                      "/payload/conversationId",
                      "/payload/message/target",
                      "/payload/message/to",
                      "/payload/message/recipient",
                      "/payload/message/channel",
                      "/payload/message/conversation_id",
                      "/payload/message/conversationId"};
const List kSender = {"/from",
                      "/sender",
                      "/author",
                      "/agent_name",
                      "/message/from",
                      "/message/sender",
                      "/message/author",
                      "/payload/from",
                      "/payload/sender",
                      "/payload/author",
                      "/payload/message/from",
                      "/payload/message/sender",
                      "/payload/message/author"};
const List kThreadName = {"/thread_name", "/threadName",        "/title",
                          "/subject",     "/conversation_name", "/conversationName"};
const List kCreatedAt = {"/created_at",
                         "/createdAt",
                         "/timestamp",
                         "/ts",
                         "/message/created_at",
                         "/message/createdAt",
                         "/message/timestamp",
                         "/message/ts",
                         "/payload/created_at",
                         "/payload/createdAt",
                         "/payload/timestamp",
                         "/payload/ts",
                         "/payload/message/created_at",
                         "/payload/message/createdAt",
                         "/payload/message/timestamp",
                         "/payload/message/ts"};
// Read by record_time only after the text values of kCreatedAt gave no usable time.
const List kNumericTime = {"/created_at",         "/createdAt",         "/timestamp",         "/ts",
                           "/message/created_at", "/message/createdAt", "/message/timestamp", "/message/ts",
                           "/payload/created_at", "/payload/createdAt", "/payload/timestamp", "/payload/ts"};
// The bare "/message" and "/payload/message" come last: they serve records whose message is itself
// a text and not an object holding one.
const List kText = {"/text",
                    "/body",
                    "/content",
                    "/message/text",
                    "/message/body",
                    "/message/content",
                    "/payload/text",
                    "/payload/body",
                    "/payload/content",
                    "/payload/message/text",
                    "/payload/message/body",
                    "/payload/message/content",
                    "/message",
                    "/payload/message"};
const List kUnread = {"/unread_count",
                      "/unreadCount",
                      "/message/unread_count",
                      "/message/unreadCount",
                      "/payload/unread_count",
                      "/payload/unreadCount",
                      "/payload/message/unread_count",
                      "/payload/message/unreadCount"};
const List kRead = {"/read",
                    "/is_read",
                    "/isRead",
                    "/message/read",
                    "/message/is_read",
                    "/message/isRead",
                    "/payload/read",
                    "/payload/is_read",
                    "/payload/isRead",
                    "/payload/message/read",
                    "/payload/message/is_read",
                    "/payload/message/isRead"};

// Returns a pointer into `v`, valid only while `v` lives unchanged, or null when the path leads
// nowhere. A JSON null at the path is still found, so callers check the type as well. The library
// reports some bad paths by throwing, for instance a malformed array index; here that means absent
// too.
const nlohmann::json* at(const nlohmann::json& v, std::string_view pointer) {
  try {
    auto ptr = nlohmann::json::json_pointer(std::string(pointer));
    if (!v.contains(ptr)) return nullptr;
    return &v.at(ptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string strip_at(std::string_view s) {
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return std::string(s);
}
// Trimming comes first, since a leading space would hide the "@": " @Bob " becomes "bob". Case
// folding covers ASCII letters only.
std::string normalise(std::string_view s) {
  return unicode::to_ascii_lower(strip_at(unicode::trim(s)));
}
// False for an empty text, so parse_i64 refuses a lone sign.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}
bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// The grouping key, tried in order: an explicit thread id, a target that names a conversation by
// itself, then the pair of sender and target. With neither id nor target, or with a personal
// target and no sender, there is no key and summarize_threads skips the record.
std::optional<std::string> record_key(const nlohmann::json& r) {
  if (auto id = first_text_at(r, kThreadId)) return id;
  auto t = first_text_at(r, kTarget);
  if (!t) return std::nullopt;
  // A channel, a prefixed id or a number is the same conversation whoever writes to it, so the
  // sender is left out of the key.
  if (starts_with(*t, "#") || starts_with(*t, "conv_") || starts_with(*t, "dm_") || all_digits(*t)) return t;
  auto s = first_text_at(r, kSender);
  if (!s) return std::nullopt;
  auto a = normalise(*s), b = normalise(*t);
  if (a.empty() || b.empty()) return std::nullopt;
  // Sorting the pair makes both directions one thread: "@Zed" to "amy" and "amy" to "Zed" both
  // give "direct:amy:zed".
  if (b < a) std::swap(a, b);
  return "direct:" + a + ":" + b;
}

// Picks a display name from the reader's side, where `own` holds the reader's names. With "amy" as
// own name, a message from "@Zed" to "amy" is named "Zed" after its sender; her answer to "Zed"
// skips the sender and takes the target, again "Zed". The key is the last resort, and
// summarize_threads treats a name equal to the key as no real name.
std::string record_name(const nlohmann::json& r, const std::string& key, const std::set<std::string>& own) {
  if (auto n = first_text_at(r, kThreadName)) return *n;
  if (starts_with(key, "#")) return key;
  if (auto it = r.find("participants"); it != r.end() && it->is_array()) {
    std::vector<std::string> others;
    for (const auto& p : *it)
      if (p.is_string() && !matches_any_name(p.get_ref<const std::string&>(), own))
        others.push_back(p.get<std::string>());
    // Only the first two foreign participants are shown; a third is left out of the name.
    if (others.size() >= 2) return others[0] + " \u2194 " + others[1];
    if (others.size() == 1) return others[0];
  }
  if (auto s = first_text_at(r, kSender); s && !matches_any_name(*s, own)) return strip_at(*s);
  if (auto t = first_text_at(r, kTarget)) {
    std::string stripped = strip_at(*t);
    if (starts_with(stripped, "#")) return std::string(unicode::trim(stripped));
    // A target says nothing useful as a name when it repeats the key, is the reader, or is a bare
    // id.
    if (!unicode::equals_ignore_ascii_case(*t, key) && !matches_any_name(*t, own) &&
        !starts_with(*t, "conv_") && !starts_with(*t, "dm_") && !all_digits(*t))
      return stripped;
  }
  return key;
}

// Only texts count as created-at values: a numeric time is read by the
// numeric list, unconverted.
std::optional<std::string> created_at_text(const nlohmann::json& r) {
  // A value of another type or a blank text does not end the search; the next path is tried.
  for (auto p : kCreatedAt) {
    const auto* v = at(r, p);
    if (!v || !v->is_string()) continue;
    auto t = unicode::trim(v->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Takes an optional sign and then digits only, over the full 64-bit range. Any other text gives
// none, which sends record_time on to the date parser.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  // Accumulated negatively so the smallest value fits.
  std::int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    // Checks before multiplying, since signed overflow is undefined. With v at
    // -922337203685477580, a digit 8 passes and lands exactly on the minimum; for a digit 9 the
    // bound is -922337203685477579, so the number is refused.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart: "-9223372036854775808" is accepted, the same digits
    // without the minus are not.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// The sort time of a record in milliseconds: a text value first, then an integer, then the
// record's position in the input. The text result is final once it parses as a number or as an RFC
// 3339 date; otherwise the integer paths get their turn.
std::int64_t record_time(const nlohmann::json& r, size_t position) {
  if (auto c = created_at_text(r)) {
    auto text = unicode::trim(*c);
    if (auto n = parse_i64(text)) {
      // Numeric texts up to this bound are taken as seconds, larger ones as milliseconds:
      // "1700000000" becomes 1700000000000, and "1700000000000" stays as it is.
      if (*n <= 4102444799LL) {
        // Multiplying a value this low by 1000 would overflow, so it is held at the minimum.
        if (*n < std::numeric_limits<std::int64_t>::min() / 1000)
          return std::numeric_limits<std::int64_t>::min();
        return *n * 1000;
      }
      return *n;
    }
    auto parsed = types::parse_rfc3339(text);
    if (auto* t = std::get_if<types::UtcTime>(&parsed))
      return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  }
  for (auto p : kNumericTime) {
    const auto* v = at(r, p);
    if (!v) continue;
    if (v->is_number_integer()) {
      if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        // Too large for the signed result; a later path may still hold a usable time.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
        return static_cast<std::int64_t>(u);
      }
      return v->get<std::int64_t>();
    }
  }
  // Positions are tiny as milliseconds, so undated records sort below those with present-day
  // times, while among themselves the later one counts as newer.
  return static_cast<std::int64_t>(position);
}

std::optional<std::string> record_text(const nlohmann::json& r) {
  auto t = first_text_at(r, kText);
  if (!t) return t;
  // The limit counts bytes, not characters, and the cut keeps a multi-byte character whole. A text
  // of exactly 200 bytes is left alone; 201 ASCII characters become 200 plus the three dots.
  if (t->size() > 200) return std::string(unicode::truncate_at_char_boundary(*t, 200)) + "...";
  return t;
}

// An unread count stated by the record itself. Negative, fractional and non-numeric values are
// passed over in favour of the next path.
std::optional<std::uint64_t> unread_hint(const nlohmann::json& r) {
  for (auto p : kUnread) {
    const auto* v = at(r, p);
    if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
    // The library holds a non-negative number as signed when it was built from a signed C++
    // integer, so that form is accepted too.
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
  }
  return std::nullopt;
}

// A boolean read flag decides alone, even for the reader's own message. Without one, a record is
// unread when it has a sender who is not the reader; an unknown sender does not count.
bool counts_unread(const nlohmann::json& r, const std::set<std::string>& own) {
  for (auto p : kRead) {
    const auto* v = at(r, p);
    if (v && v->is_boolean()) return !v->get<bool>();
  }
  auto s = first_text_at(r, kSender);
  return s && !matches_any_name(*s, own);
}

}  // namespace

nlohmann::ordered_json thread_summary_json(const ThreadSummary& s) {
  nlohmann::ordered_json out;
  out["threadId"] = s.thread_id;
  out["name"] = s.name;
  out["unreadCount"] = s.unread_count;
  // An absent value leaves its key out altogether; it is not written as null.
  if (s.last_message) out["lastMessage"] = *s.last_message;
  if (s.last_message_at) out["lastMessageAt"] = *s.last_message_at;
  return out;
}

// Compares both sides after normalise, so "@Amy" matches "amy". A name that is blank or only "@"
// matches nothing, even when the set holds an empty entry.
bool matches_any_name(std::string_view name, const std::set<std::string>& names) {
  auto n = normalise(name);
  if (n.empty()) return false;
  for (const auto& entry : names)
    if (normalise(entry) == n) return true;
  return false;
}

// Works in one pass over records in any time order. A thread's last text and its date both come
// from its newest record, while the unread count gathers from all its records.
std::vector<ThreadSummary> summarize_threads(const std::vector<nlohmann::json>& records,
                                             const std::set<std::string>& own_names) {
  std::map<std::string, ThreadSummary> by_key;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    auto key = record_key(r);
    if (!key) continue;
    auto name = record_name(r, *key, own_names);
    auto time = record_time(r, i);
    auto text = record_text(r);
    auto created = created_at_text(r);
    auto hint = unread_hint(r);
    bool unread = counts_unread(r, own_names);
    auto [it, fresh] = by_key.try_emplace(*key);
    auto& s = it->second;
    if (fresh) {
      s.thread_id = *key;
      s.name = name;
      // Starting from the record's own time lets the comparison below accept the first record even
      // when that time is negative; the default 0 would reject it.
      s.newest_ms = time;
    }
    // An older record may still supply a name while the thread has only its id to show.
    if (s.name == s.thread_id && name != s.thread_id) s.name = name;
    // A stated count is a total for the thread, so the largest one is kept and not added: 3 and
    // then 5 give 5. A record without one adds at most 1, making 6 if it is unread. The addition
    // stops at the type's maximum instead of wrapping to 0.
    if (hint) {
      s.unread_count = std::max(s.unread_count, *hint);
    } else if (unread && s.unread_count < std::numeric_limits<std::uint64_t>::max()) {
      ++s.unread_count;
    }
    // On equal times the later record in the input wins. Text and date are replaced together, even
    // by absent values, so they describe the same message.
    if (time >= s.newest_ms) {
      s.newest_ms = time;
      s.name = name;
      s.last_message = text;
      s.last_message_at = created;
    }
  }
  std::vector<ThreadSummary> out;
  out.reserve(by_key.size());
  for (auto& [k, s] : by_key) out.push_back(std::move(s));
  // Thread ids are unique here, so the tie-break fixes the order completely and the same records
  // give the same list.
  std::stable_sort(out.begin(), out.end(), [](const ThreadSummary& a, const ThreadSummary& b) {
    if (a.newest_ms != b.newest_ms) return a.newest_ms > b.newest_ms;
    return a.thread_id < b.thread_id;
  });
  return out;
}

nlohmann::json pending_delivery_json(const PendingDelivery& p) {
  std::uint64_t now = now_unix_ms();
  nlohmann::json out = nlohmann::json::object();
  // Both times are unsigned: if the clock was set back since queueing, the difference would wrap
  // to a huge age, so 0 is given.
  out["age_ms"] = now > p.queued_at_ms ? now - p.queued_at_ms : 0;
  out["attempts"] = p.attempts;
  out["delivery_id"] = p.delivery.delivery_id;
  out["event_id"] = p.delivery.event_id;
  out["from"] = p.delivery.from;
  // Written as null when there was no error, so the object has the same keys for every delivery.
  out["last_error"] = p.last_error ? nlohmann::json(*p.last_error) : nlohmann::json(nullptr);
  out["queued_at_ms"] = p.queued_at_ms;
  out["to"] = p.delivery.target;
  out["worker_name"] = p.worker_name;
  return out;
}

}  // namespace atb::runtime
