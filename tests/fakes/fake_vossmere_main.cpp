// The loopback service fake as a program, for whole-process tests. Prints
// "port N" on its first line and serves until SIGTERM or SIGINT.
//
// Besides the scripted routes it answers control requests under "/_fake/":
//   GET  /_fake/requests          every recorded request except control ones, as JSON
//   POST /_fake/script {"method","path","responses":[{"status","body","delay_ms","drop","headers":[[n,v]]}]}
//   GET  /_fake/ws/connections    the stream connections with their upgrade query and received texts
//   POST /_fake/ws/push           {"text", "connection"?}: to one connection, or to all
//   POST /_fake/ws/drop           {"connection"?}: drop one, or all
//
// With --service it also plays the service itself (fakes/fake_service_model.hpp):
// workspaces, agents, channels and streams with their state and control routes;
// scripts posted afterwards still win over it.

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>

#include "fakes/fake_service_model.hpp"
#include "fakes/fake_vossmere.hpp"

using atb_test::FakeResponse;
using atb_test::RecordedRequest;
using nlohmann::json;

namespace {

json request_json(const RecordedRequest& r) {
  json headers = json::array();
  for (const auto& [n, v] : r.headers) headers.push_back(json::array({n, v}));
  return json{{"sequence", r.sequence}, {"connection", r.connection}, {"method", r.method}, {"path", r.path},
              {"query", r.query},       {"headers", headers},         {"body", r.body}};
}

FakeResponse response_from(const json& j) {
  FakeResponse r;
  r.status = j.value("status", 200);
  if (j.contains("body")) r.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.drop = j.value("drop", false);
  if (j.contains("headers"))
    for (const auto& h : j["headers"])
      r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bool service = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--service") {
      service = true;
    } else {
      std::cerr << "usage: fake-vossmere [--service]\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  atb_test::FakeVossmere fake;
  std::optional<atb_test::FakeServiceModel> model;
  if (service) model.emplace(fake);
  fake.route("GET", "/_fake/requests", [&fake](const RecordedRequest&) {
    json out = json::array();
    for (const auto& r : fake.requests())
      if (!r.path.starts_with("/_fake/")) out.push_back(request_json(r));
    return FakeResponse::json(200, out.dump());
  });
  fake.route("POST", "/_fake/script", [&fake](const RecordedRequest& req) {
    auto j = json::parse(req.body);
    std::vector<FakeResponse> responses;
    for (const auto& r : j.at("responses")) responses.push_back(response_from(r));
    fake.script(j.at("method").get<std::string>(), j.at("path").get<std::string>(), std::move(responses));
    return FakeResponse::json(200, "{}");
  });
  fake.route("GET", "/_fake/ws/connections", [&fake](const RecordedRequest&) {
    json out = json::array();
    for (const auto& c : fake.ws_connections())
      out.push_back(
          json{{"id", c.id}, {"query", c.upgrade.query}, {"received", c.received}, {"open", c.open}});
    return FakeResponse::json(200, out.dump());
  });
  fake.route("POST", "/_fake/ws/push", [&fake](const RecordedRequest& req) {
    auto j = json::parse(req.body);
    auto text = j.at("text").get<std::string>();
    std::size_t count = 0;
    if (j.contains("connection"))
      count = fake.push(j["connection"].get<std::uint64_t>(), text) ? 1 : 0;
    else
      count = fake.push_all(text);
    return FakeResponse::json(200, json{{"pushed", count}}.dump());
  });
  fake.route("POST", "/_fake/ws/drop", [&fake](const RecordedRequest& req) {
    auto j = req.body.empty() ? json::object() : json::parse(req.body);
    if (j.contains("connection"))
      fake.drop_ws(j["connection"].get<std::uint64_t>());
    else
      fake.drop_all_ws();
    return FakeResponse::json(200, "{}");
  });

  std::cout << "port " << fake.port() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
