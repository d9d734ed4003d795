#include "broker/types/pending_delivery.hpp"

#include <array>

namespace atb::types {

namespace {

constexpr std::array<std::string_view, 2> kModes{"wait", "steer"};

const RecordDesc<TrellanDelivery>& delivery_desc() {
  using R = TrellanDelivery;
  static const RecordDesc<R> d{
      "TrellanDelivery",
      {
          {"delivery_id", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.delivery_id); }},
          {"event_id", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.event_id); }},
          {"workspace_id", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_opt_str(in, r.workspace_id); }},
          {"workspace_alias", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_opt_str(in, r.workspace_alias); }},
          {"from", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.from); }},
          {"target", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.target); }},
          {"body", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.body); }},
          {"thread_id", {}, Presence::OptionalDefaulted, [](In& in, R& r) { return read_opt_str(in, r.thread_id); }},
          {"priority", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_optional(in, r.priority, read_u8); }},
          {"injection_mode", {}, Presence::Defaulted,
           [](In& in, R& r) { return read_message_injection_mode(in, r.injection_mode); }},
      }};
  return d;
}

const RecordDesc<PersistedPendingDelivery>& pending_desc() {
  using R = PersistedPendingDelivery;
  static const RecordDesc<R> d{
      "PersistedPendingDelivery",
      {
          {"worker_name", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.worker_name); }},
          {"delivery", {}, Presence::Required, [](In& in, R& r) { return read_trellan_delivery(in, r.delivery); }},
          {"attempts", {}, Presence::Required, [](In& in, R& r) { return read_u32(in, r.attempts); }},
          {"queued_at_ms", {}, Presence::Defaulted, [](In& in, R& r) { return read_u64(in, r.queued_at_ms); }},
          {"last_error", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_opt_str(in, r.last_error); }},
      }};
  return d;
}

}  // namespace

bool read_message_injection_mode(In& in, MessageInjectionMode& out) { return read_enum(in, kModes, out); }
bool read_trellan_delivery(In& in, TrellanDelivery& out) { return read_record(in, delivery_desc(), out); }

ReadResult<std::vector<PersistedPendingDelivery>> pending_deliveries_from_slice(std::string_view bytes) {
  return read_text<std::vector<PersistedPendingDelivery>>(bytes, [](In& in, std::vector<PersistedPendingDelivery>& v) {
    return read_list(in, v, [](In& i, PersistedPendingDelivery& p) { return read_record(i, pending_desc(), p); });
  });
}

OrderedJson trellan_delivery_text(const TrellanDelivery& d) {
  OrderedJson v = OrderedJson::object();
  v["delivery_id"] = d.delivery_id;
  v["event_id"] = d.event_id;
  v["workspace_id"] = opt_or_null(d.workspace_id);
  v["workspace_alias"] = opt_or_null(d.workspace_alias);
  v["from"] = d.from;
  v["target"] = d.target;
  v["body"] = d.body;
  v["thread_id"] = opt_or_null(d.thread_id);
  v["priority"] = opt_or_null(d.priority);
  v["injection_mode"] = kModes[static_cast<size_t>(d.injection_mode)];
  return v;
}

std::string pending_deliveries_to_text(const std::vector<PersistedPendingDelivery>& list) {
  OrderedJson root = OrderedJson::array();
  for (const auto& p : list) {
    OrderedJson v = OrderedJson::object();
    v["worker_name"] = p.worker_name;
    v["delivery"] = trellan_delivery_text(p.delivery);
    v["attempts"] = p.attempts;
    v["queued_at_ms"] = p.queued_at_ms;
    v["last_error"] = opt_or_null(p.last_error);
    root.push_back(std::move(v));
  }
  return to_pretty(root);
}

}  // namespace atb::types
