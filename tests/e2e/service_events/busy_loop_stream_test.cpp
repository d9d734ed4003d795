// A broker whose loop is busy (a send waiting for a slow service) while the
// service streams far more events than the queues toward the loop hold:
// the stream is held back rather than skipped, so once the loop is free
// every event reaches it exactly once and in order, on the same connection;
// a stream the service ends meanwhile still hands over everything sent
// before its end, and is connected again.
#include <regex>
#include <thread>

#include "e2e/broker/http_probe.hpp"
#include "e2e/service_events/event_builders.hpp"
#include "e2e/service_events/service_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

constexpr const char* kKey = "busy-key";
constexpr int kEvents = 8000;

std::string post_json(const std::string& path, const json& body) {
  auto text = body.dump();
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nx-api-key: " + kKey +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(text.size()) + "\r\n\r\n" +
         text;
}

// The sequence numbers of the pushed events, in the order the loop took them.
std::vector<int> taken_by_loop(BrokerProcess& broker) {
  static const std::regex id(R"(busy-(\d+))");
  std::vector<int> out;
  for (const auto& line : broker.stderr_lines()) {
    if (line.find("received vossmere ws event") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, id)) out.push_back(std::stoi(m[1].str()));
  }
  return out;
}

// Where `taken` first differs from 0, 1, 2, ..., kEvents - 1 (none: it does not).
std::optional<std::string> first_out_of_order(const std::vector<int>& taken) {
  for (std::size_t i = 0; i < taken.size(); ++i)
    if (taken[i] != static_cast<int>(i))
      return "position " + std::to_string(i) + " holds event " + std::to_string(taken[i]);
  if (taken.size() != static_cast<std::size_t>(kEvents)) return std::to_string(taken.size()) + " events";
  return std::nullopt;
}

bool is_channel_post(const json& request) {
  const std::string path = request.value("path", "");
  return request.value("method", "") == "POST" && path.rfind("/v1/channels/", 0) == 0 &&
         path.size() > 9 && path.substr(path.size() - 9) == "/messages";
}

struct BusyCase {
  const char* name;
  bool closed_while_busy;  // the service ends the stream right after the events
};

void PrintTo(const BusyCase& c, std::ostream* os) {
  *os << c.name;
}

class BusyLoopStream : public testing::TestWithParam<BusyCase> {};

TEST_P(BusyLoopStream, EventsStreamedWhileASendWaitsForTheServiceAllReachTheLoopOnceAndInOrder) {
  // The loop waits up to 8 s for the held post, time enough for the service
  // to stream everything; info logs keep the broker's output to what is read.
  ServiceRun run({{"TRELLAN_BROKER_API_KEY", kKey},
                  {"RUST_LOG", "info"},
                  {"AGENT_TRELLAN_HTTP_API_VOSSMERE_SEND_TIMEOUT_MS", "8000"}});
  auto port = run.broker().wait_listening();
  ASSERT_TRUE(port);
  run.fake().control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/channels/{name}/messages"})");

  std::optional<std::string> answer;
  std::jthread sender([&] {
    answer = http_exchange(*port, post_json("/api/send", {{"to", "#general"}, {"message", "held"}}), 90s);
  });
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : run.fake().control("GET", "/_fake/requests"))
      if (is_channel_post(r)) return true;
    return false;
  })) << run.broker().stderr_text();

  // The loop is now inside the send. Far more than the 1024 + 512 + 1024
  // slots between the stream and the loop.
  constexpr int kBatch = 1000;
  for (int first = 0; first < kEvents; first += kBatch) {
    json texts = json::array();
    for (int i = first; i < first + kBatch; ++i)
      texts.push_back(
          events::channel_message("busy-" + std::to_string(i), "general", "carol", "n" + std::to_string(i))
              .dump());
    auto pushed = run.fake().control("POST", "/_fake/push",
                                     json{{"workspace_id", run.workspace_id()}, {"texts", texts}}.dump());
    ASSERT_EQ(pushed["pushed"], kBatch) << pushed;
  }
  // The connection ends once the service has sent everything before it.
  if (GetParam().closed_while_busy)
    run.fake().control("POST", "/_fake/drop", json{{"workspace_id", run.workspace_id()}}.dump());
  sender.join();
  ASSERT_TRUE(answer) << "the send was never answered";
  run.fake().control("POST", "/_fake/release");

  std::vector<int> taken;
  EXPECT_TRUE(eventually(
      [&] {
        taken = taken_by_loop(run.broker());
        return taken.size() >= static_cast<std::size_t>(kEvents);
      },
      60s))
      << taken.size() << " events reached the loop";
  EXPECT_EQ(first_out_of_order(taken), std::nullopt) << taken.size() << " events reached the loop";
  EXPECT_EQ(run.broker().stderr_text().find("event receiver lagged"), std::string::npos);
  json streams;
  if (GetParam().closed_while_busy) {
    // Then, and only then, the broker connects again.
    EXPECT_TRUE(eventually([&] {
      streams = run.fake().state()["streams"];
      return streams.size() >= 2 && streams.back()["open"] == true;
    })) << streams;
  } else {
    // Held back, the connection was never taken for a dead one.
    streams = run.fake().state()["streams"];
    ASSERT_EQ(streams.size(), 1u) << streams;
    EXPECT_EQ(streams[0]["open"], true);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BusyLoopStream,
                         testing::Values(BusyCase{"StreamStaysOpen", false}, BusyCase{"StreamClosedWhileBusy", true}),
                         [](const testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace atb_test
