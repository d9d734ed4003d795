#pragma once
// Bodies and query strings of the local HTTP API, and the refusal that
// reading them gives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/types/record_io.hpp"

namespace atb::types {

enum class ApiReadErrorKind { Syntax, Content };

struct ApiReadError {
  ApiReadErrorKind kind = ApiReadErrorKind::Content;
  JsonPath location;
  JsonError error;
  // "agents[0].cli: missing field `cli` at line 1 column 20"; the error's
  // text alone when the location names no key or index.
  std::string to_string() const;
};

std::string render_location(const JsonPath& location);

template <class T>
using ApiRead = std::variant<T, ApiReadError>;

struct ListenApiSetModelPayload {
  std::string model;
  std::optional<uint64_t> timeout_ms;  // also "timeoutMs"
};
struct SendInputBody {
  std::string data;
};
struct SetInboundDeliveryModePayload {
  std::string mode;
};
struct ChannelSubBody {
  std::vector<std::string> channels;
};
struct ResizePtyBody {
  uint16_t rows = 0;
  uint16_t cols = 0;
};
struct PreflightEntry {
  std::string name;
  std::string cli;
};
struct PreflightBody {
  std::vector<PreflightEntry> agents;
};

struct SnapshotQuery {
  std::optional<std::string> format;
};
struct MetricsQuery {
  std::optional<std::string> agent;
};
struct ReplayQuery {
  std::optional<uint64_t> sinceSeq;
  std::optional<uint64_t> since_seq;
  // sinceSeq, else since_seq, else 0.
  uint64_t effective() const { return sinceSeq ? *sinceSeq : since_seq ? *since_seq : 0; }
};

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
