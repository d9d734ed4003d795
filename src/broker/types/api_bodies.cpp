#include "broker/types/api_bodies.hpp"

#include <functional>

#include "broker/types/form_query.hpp"

namespace atb::types {

std::string render_location(const JsonPath& location) {
  std::string out;
  bool first = true;
  for (const auto& seg : location) {
    if (seg.kind == PathSegment::Kind::Index) {
      out += "[" + std::to_string(seg.index) + "]";
    } else {
      if (!first) out += ".";
      out += seg.kind == PathSegment::Kind::Key ? seg.key : std::string("?");
    }
    first = false;
  }
  return out;
}

std::string ApiReadError::to_string() const {
  bool named = false;
  for (const auto& seg : location)
    if (seg.kind != PathSegment::Kind::Unknown) named = true;
  if (!named) return error.to_string();
  return render_location(location) + ": " + error.to_string();
}

namespace {

template <class T>
ApiRead<T> extract(std::string_view body, const RecordDesc<T>& desc) {
  auto r = read_text<T>(body, [&desc](In& in, T& out) { return read_record(in, desc, out); });
  if (r) return std::move(*r.value);
  return ApiReadError{r.failure.syntax ? ApiReadErrorKind::Syntax : ApiReadErrorKind::Content, r.failure.path,
                      r.failure.error};
}

const RecordDesc<ListenApiSetModelPayload>& set_model_desc() {
  using R = ListenApiSetModelPayload;
  static const RecordDesc<R> d{
      "ListenApiSetModelPayload",
      {
          {"model", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.model); }},
          {"timeout_ms", {"timeoutMs"}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_optional(in, r.timeout_ms, read_u64); }},
      }};
  return d;
}
const RecordDesc<SendInputBody>& send_input_desc() {
  using R = SendInputBody;
  static const RecordDesc<R> d{
      "SendInputBody", {{"data", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.data); }}}};
  return d;
}
const RecordDesc<SetInboundDeliveryModePayload>& mode_desc() {
  using R = SetInboundDeliveryModePayload;
  static const RecordDesc<R> d{"SetInboundDeliveryModePayload",
                               {{"mode", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.mode); }}}};
  return d;
}
const RecordDesc<ChannelSubBody>& channel_desc() {
  using R = ChannelSubBody;
  static const RecordDesc<R> d{
      "ChannelSubBody",
      {{"channels", {}, Presence::Required, [](In& in, R& r) { return read_str_list(in, r.channels); }}}};
  return d;
}
const RecordDesc<ResizePtyBody>& resize_desc() {
  using R = ResizePtyBody;
  static const RecordDesc<R> d{"ResizePtyBody",
                               {
                                   {"rows", {}, Presence::Required, [](In& in, R& r) { return read_u16(in, r.rows); }},
                                   {"cols", {}, Presence::Required, [](In& in, R& r) { return read_u16(in, r.cols); }},
                               }};
  return d;
}
const RecordDesc<PreflightEntry>& entry_desc() {
  using R = PreflightEntry;
  static const RecordDesc<R> d{"PreflightEntry",
                               {
                                   {"name", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.name); }},
                                   {"cli", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.cli); }},
                               }};
  return d;
}
const RecordDesc<PreflightBody>& preflight_desc() {
  using R = PreflightBody;
  static const RecordDesc<R> d{
      "PreflightBody",
      {{"agents", {}, Presence::Required, [](In& in, R& r) {
          return read_list(in, r.agents, [](In& i, PreflightEntry& e) { return read_record(i, entry_desc(), e); });
        }}}};
  return d;
}

ApiReadError query_error(std::string message, std::optional<std::string> key = std::nullopt) {
  ApiReadError e{ApiReadErrorKind::Content, {}, JsonError{std::move(message), 0, 0}};
  if (key) e.location.push_back({PathSegment::Kind::Key, *key, 0});
  return e;
}

struct QueryField {
  std::string_view key;
  // Takes the decoded value; gives an error message or nothing.
  std::function<std::optional<std::string>(const std::string&)> set;
};

std::optional<ApiReadError> read_query(std::string_view query, std::vector<QueryField> fields) {
  std::vector<bool> met(fields.size(), false);
  for (const auto& [name, value] : parse_form_urlencoded(query)) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != name) continue;
      if (met[i]) return query_error(msg::duplicate_field(fields[i].key));
      met[i] = true;
      if (auto err = fields[i].set(value)) return query_error(std::move(*err), name);
    }
  }
  return std::nullopt;
}

auto string_into(std::optional<std::string>& slot) {
  return [&slot](const std::string& v) -> std::optional<std::string> {
    slot = v;
    return std::nullopt;
  };
}
auto u64_into(std::optional<uint64_t>& slot) {
  return [&slot](const std::string& v) -> std::optional<std::string> {
    auto parsed = parse_u64_decimal(v);
    if (auto* e = std::get_if<std::string>(&parsed)) return *e;
    slot = std::get<uint64_t>(parsed);
    return std::nullopt;
  };
}

}  // namespace

ApiRead<ListenApiSetModelPayload> set_model_body_extract(std::string_view b) { return extract(b, set_model_desc()); }
ApiRead<SendInputBody> send_input_body_extract(std::string_view b) { return extract(b, send_input_desc()); }
ApiRead<SetInboundDeliveryModePayload> inbound_mode_body_extract(std::string_view b) { return extract(b, mode_desc()); }
ApiRead<ChannelSubBody> channel_sub_body_extract(std::string_view b) { return extract(b, channel_desc()); }
ApiRead<ResizePtyBody> resize_pty_body_extract(std::string_view b) { return extract(b, resize_desc()); }
ApiRead<PreflightBody> preflight_body_extract(std::string_view b) { return extract(b, preflight_desc()); }

ApiRead<SnapshotQuery> snapshot_query_extract(std::string_view query) {
  SnapshotQuery q;
  if (auto e = read_query(query, {{"format", string_into(q.format)}})) return *e;
  return q;
}
ApiRead<MetricsQuery> agent_query_extract(std::string_view query) {
  MetricsQuery q;
  if (auto e = read_query(query, {{"agent", string_into(q.agent)}})) return *e;
  return q;
}
ApiRead<ReplayQuery> since_seq_query_extract(std::string_view query) {
  ReplayQuery q;
  if (auto e = read_query(query, {{"sinceSeq", u64_into(q.sinceSeq)}, {"since_seq", u64_into(q.since_seq)}})) return *e;
  return q;
}

}  // namespace atb::types
