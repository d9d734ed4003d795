/*
 * Reads HTTP request bodies and query strings into typed records, giving either the record or an
 * ApiReadError. Bodies go through extract, which relies on the JSON reader to report where it
 * stopped; queries go through read_query, which matches decoded pairs against the same kind of
 * record description. The public functions at the end just fix the record type for each request,
 * and ApiReadError::to_string later renders the recorded path and message.
 */
#include "broker/types/api_bodies.hpp"

#include "broker/types/form_query.hpp"

namespace atb::types {

std::string render_location(const JsonPath& location) {
  std::string out;
  bool first = true;
  for (const auto& seg : location) {
    // An index attaches without a dot, so the segments agents, 0, cli give "agents[0].cli".
    if (seg.kind == PathSegment::Kind::Index) {
      out += "[" + std::to_string(seg.index) + "]";
    } else {
      if (!first) out += ".";
      // An Unknown segment still takes its place in the path, shown as "?".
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
  // A path made up of Unknown segments, or an empty one, would only print question marks or a bare
  // colon, so the prefix is dropped.
  if (!named) return error.to_string();
  return render_location(location) + ": " + error.to_string();
}

namespace {

template <class T>
ApiRead<T> extract(std::string_view body) {
  JsonPath location;
  auto r = json::record_from_json_bytes<T>(body, location);
  if (r) return std::move(r).value();
  JsonError error = r.error();
  // The kind is derived from the message text: malformed JSON is Syntax, and well-formed JSON that
  // does not fit the record is Content.
  const auto kind =
      json::is_syntax_message(error.message) ? ApiReadErrorKind::Syntax : ApiReadErrorKind::Content;
  return ApiReadError{kind, std::move(location), std::move(error)};
}

ApiReadError query_error(std::string message, std::optional<std::string> key = std::nullopt) {
  ApiReadError e{ApiReadErrorKind::Content, {}, JsonError{std::move(message), 0, 0}};
  if (key) e.location.push_back({PathSegment::Kind::Key, *key, 0});
  return e;
}

// A present key always gives a value: strings as decoded, integers as strict
// unsigned decimals. The message is the refusal's, if any.
std::optional<std::string> set_query_field(std::optional<std::string>& slot, const std::string& value) {
  slot = value;
  return std::nullopt;
}
std::optional<std::string> set_query_field(std::optional<std::uint64_t>& slot, const std::string& value) {
  auto parsed = parse_u64_decimal(value);
  if (auto* e = std::get_if<std::string>(&parsed)) return *e;
  slot = std::get<std::uint64_t>(parsed);
  return std::nullopt;
}

// Pairs in their order; names compared exactly with the record's keys,
// others dropped; a key met twice is refused without a location.
template <class T>
ApiRead<T> read_query(std::string_view query) {
  T out{};
  // One bit per record field, indexed by its position; a query record must therefore stay within
  // 64 fields.
  std::uint64_t seen = 0;
  for (const auto& [name, value] : parse_form_urlencoded(query)) {
    const std::size_t idx = json::field_ident<T>(name);
    if (idx == json::kIgnoreField) continue;
    std::optional<ApiReadError> refusal;
    std::size_t i = 0;
    // The fields have different member types, so idx cannot subscript the tuple at run time. The
    // fold visits each field and acts only where the counter equals idx; the member's type then
    // selects the set_query_field overload. A return inside the lambda leaves just that step,
    // which is why the refusal is carried out through a variable.
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fld) {
            if (i++ != idx) return;
            // "sinceSeq=1&sinceSeq=2" is refused at the second pair, but "sinceSeq=1&since_seq=2"
            // sets two different bits and is accepted.
            if (seen & (std::uint64_t{1} << idx)) {
              refusal = query_error(json::msg::duplicate_field(fld.key));
              return;
            }
            seen |= std::uint64_t{1} << idx;
            if (auto err = set_query_field(out.*(fld.member), value))
              refusal = query_error(std::move(*err), name);
          };
          (one(f), ...);
        },
        json::record_spec_v<T>.fields);
    if (refusal) return std::move(*refusal);
  }
  return out;
}

}  // namespace

ApiRead<ListenApiSetModelPayload> set_model_body_extract(std::string_view b) {
  return extract<ListenApiSetModelPayload>(b);
}
ApiRead<SendInputBody> send_input_body_extract(std::string_view b) {
  return extract<SendInputBody>(b);
}
ApiRead<SetInboundDeliveryModePayload> inbound_mode_body_extract(std::string_view b) {
  return extract<SetInboundDeliveryModePayload>(b);
}
ApiRead<ChannelSubBody> channel_sub_body_extract(std::string_view b) {
  return extract<ChannelSubBody>(b);
}
ApiRead<ResizePtyBody> resize_pty_body_extract(std::string_view b) {
  return extract<ResizePtyBody>(b);
}
ApiRead<PreflightBody> preflight_body_extract(std::string_view b) {
  return extract<PreflightBody>(b);
}

ApiRead<SnapshotQuery> snapshot_query_extract(std::string_view query) {
  return read_query<SnapshotQuery>(query);
}
ApiRead<MetricsQuery> agent_query_extract(std::string_view query) {
  return read_query<MetricsQuery>(query);
}
ApiRead<ReplayQuery> since_seq_query_extract(std::string_view query) {
  return read_query<ReplayQuery>(query);
}

}  // namespace atb::types
