/*
 * Describes the JSON bodies and query strings that the API accepts, as plain structs each paired
 * with a json_record function that maps keys to members. The extract functions take the raw text
 * and return an ApiRead, which holds either the filled struct or an ApiReadError. A caller has to
 * check which alternative is present before using the value. Range or vocabulary rules beyond the
 * member types, such as which mode texts are meaningful, are not part of these descriptions.
 */
#pragma once
// Bodies and query strings of the local HTTP API, and the refusal that
// reading them gives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace atb::types {

using json::JsonError;
using json::JsonPath;
using json::PathSegment;

// Syntax means the body was not well-formed JSON; Content means it was, but did not fit the
// record. Query refusals are Content as well.
enum class ApiReadErrorKind { Syntax, Content };

struct ApiReadError {
  ApiReadErrorKind kind = ApiReadErrorKind::Content;
  // Path from the root to the offending value; it stays empty for a repeated query key.
  JsonPath location;
  JsonError error;
  // "agents[0].cli: missing field `cli` at line 1 column 20"; the error's
  // text alone when the location names no key or index.
  std::string to_string() const;
};

std::string render_location(const JsonPath& location);

// The record is the first alternative and the refusal the second; std::get_if tells them apart
// without throwing.
template <class T>
using ApiRead = std::variant<T, ApiReadError>;

struct ListenApiSetModelPayload {
  std::string model;
  std::optional<std::uint64_t> timeout_ms;  // also "timeoutMs"
};
// The pointer parameter is unnamed and never read: its type alone selects the overload that
// describes a record, so no object is needed.
constexpr auto json_record(const ListenApiSetModelPayload*) {
  using json::field;
  using R = ListenApiSetModelPayload;
  return json::record<R>("ListenApiSetModelPayload", field("model", &R::model),
                         field("timeout_ms", &R::timeout_ms).alias("timeoutMs").defaulted());
}

struct SendInputBody {
  std::string data;
};
constexpr auto json_record(const SendInputBody*) {
  return json::record<SendInputBody>("SendInputBody", json::field("data", &SendInputBody::data));
}

struct SetInboundDeliveryModePayload {
  std::string mode;
};
constexpr auto json_record(const SetInboundDeliveryModePayload*) {
  return json::record<SetInboundDeliveryModePayload>(
      "SetInboundDeliveryModePayload", json::field("mode", &SetInboundDeliveryModePayload::mode));
}

struct ChannelSubBody {
  std::vector<std::string> channels;
};
constexpr auto json_record(const ChannelSubBody*) {
  return json::record<ChannelSubBody>("ChannelSubBody", json::field("channels", &ChannelSubBody::channels));
}

struct ResizePtyBody {
  // The zero initialisers are not JSON defaults: neither field is marked defaulted below, so a
  // body has to give both rows and cols.
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};
constexpr auto json_record(const ResizePtyBody*) {
  using R = ResizePtyBody;
  return json::record<R>("ResizePtyBody", json::field("rows", &R::rows), json::field("cols", &R::cols));
}

struct PreflightEntry {
  std::string name;
  std::string cli;
};
constexpr auto json_record(const PreflightEntry*) {
  using R = PreflightEntry;
  return json::record<R>("PreflightEntry", json::field("name", &R::name), json::field("cli", &R::cli));
}

struct PreflightBody {
  std::vector<PreflightEntry> agents;
};
constexpr auto json_record(const PreflightBody*) {
  return json::record<PreflightBody>("PreflightBody", json::field("agents", &PreflightBody::agents));
}

// Query records: every field optional, read from the query string's pairs.
struct SnapshotQuery {
  // Absent when the query has no such key; "format=" gives a present, empty text instead.
  std::optional<std::string> format;
};
constexpr auto json_record(const SnapshotQuery*) {
  return json::record<SnapshotQuery>("SnapshotQuery", json::field("format", &SnapshotQuery::format));
}

struct MetricsQuery {
  std::optional<std::string> agent;
};
constexpr auto json_record(const MetricsQuery*) {
  return json::record<MetricsQuery>("MetricsQuery", json::field("agent", &MetricsQuery::agent));
}

struct ReplayQuery {
  // The two spellings are separate fields rather than aliases, so a query may carry both. Presence
  // decides in effective(), not the value: sinceSeq=0 with since_seq=7 gives 0.
  std::optional<std::uint64_t> sinceSeq;
  std::optional<std::uint64_t> since_seq;
  // sinceSeq, else since_seq, else 0.
  std::uint64_t effective() const { return sinceSeq ? *sinceSeq : since_seq ? *since_seq : 0; }
};
constexpr auto json_record(const ReplayQuery*) {
  using R = ReplayQuery;
  return json::record<R>("ReplayQuery", json::field("sinceSeq", &R::sinceSeq),
                         json::field("since_seq", &R::since_seq));
}

ApiRead<ListenApiSetModelPayload> set_model_body_extract(std::string_view body);
ApiRead<SendInputBody> send_input_body_extract(std::string_view body);
ApiRead<SetInboundDeliveryModePayload> inbound_mode_body_extract(std::string_view body);
ApiRead<ChannelSubBody> channel_sub_body_extract(std::string_view body);
ApiRead<ResizePtyBody> resize_pty_body_extract(std::string_view body);
ApiRead<PreflightBody> preflight_body_extract(std::string_view body);

// `query` is the part of the request target after "?".
ApiRead<SnapshotQuery> snapshot_query_extract(std::string_view query);
ApiRead<MetricsQuery> agent_query_extract(std::string_view query);
ApiRead<ReplayQuery> since_seq_query_extract(std::string_view query);

}  // namespace atb::types
