#include "broker/types/broker_state.hpp"

namespace atb::types {

namespace {

const RecordDesc<PersistedAgent>& agent_desc() {
  using R = PersistedAgent;
  static const RecordDesc<R> d{
      "PersistedAgent",
      {
          {"runtime", {}, Presence::Required, [](In& in, R& r) { return read_agent_runtime(in, r.runtime); }},
          {"parent", {}, Presence::Optional, [](In& in, R& r) { return read_opt_str(in, r.parent); }},
          {"channels", {}, Presence::Required, [](In& in, R& r) { return read_str_list(in, r.channels); }},
          {"pid", {}, Presence::OptionalDefaulted, [](In& in, R& r) { return read_optional(in, r.pid, read_u32); }},
          {"started_at", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_optional(in, r.started_at, read_u64); }},
          {"spec", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_optional(in, r.spec, read_agent_spec); }},
          {"restart_policy", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_optional(in, r.restart_policy, read_restart_policy); }},
          {"initial_task", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_opt_str(in, r.initial_task); }},
      }};
  return d;
}

bool read_agents(In& in, std::map<std::string, PersistedAgent>& out) {
  if (!in.begin_object("a map")) return false;
  out.clear();
  std::string key;
  for (;;) {
    bool more = false;
    if (!in.next_key(more, key)) return false;
    if (!more) return true;
    PersistedAgent agent;
    in.push_key(key);
    if (!read_persisted_agent(in, agent)) return false;
    in.pop();
    out[key] = std::move(agent);  // a name given twice keeps the later entry
  }
}

const RecordDesc<BrokerState>& state_desc() {
  static const RecordDesc<BrokerState> d{
      "BrokerState",
      {{"agents", {}, Presence::Required, [](In& in, BrokerState& s) { return read_agents(in, s.agents); }}}};
  return d;
}

}  // namespace

bool read_persisted_agent(In& in, PersistedAgent& out) { return read_record(in, agent_desc(), out); }

ReadResult<BrokerState> broker_state_from_slice(std::string_view bytes) {
  return read_text<BrokerState>(bytes, [](In& in, BrokerState& s) { return read_record(in, state_desc(), s); });
}

OrderedJson persisted_agent_text(const PersistedAgent& a) {
  OrderedJson v = OrderedJson::object();
  v["runtime"] = to_string(a.runtime);
  v["parent"] = opt_or_null(a.parent);
  v["channels"] = str_list(a.channels);
  v["pid"] = opt_or_null(a.pid);
  v["started_at"] = opt_or_null(a.started_at);
  if (a.spec) v["spec"] = agent_spec_text(*a.spec);
  if (a.restart_policy) v["restart_policy"] = restart_policy_text(*a.restart_policy);
  if (a.initial_task) v["initial_task"] = *a.initial_task;
  return v;
}

std::string broker_state_to_text(const BrokerState& state) {
  OrderedJson agents = OrderedJson::object();
  for (const auto& [name, agent] : state.agents) agents[name] = persisted_agent_text(agent);
  OrderedJson root = OrderedJson::object();
  root["agents"] = std::move(agents);
  return to_pretty(root);
}

}  // namespace atb::types
