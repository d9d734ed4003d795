// A broker whose service holds a call that one request or event needs: a
// send to a name no local agent has (the DM route held) and a direct
// message whose participants are looked up (the lookup held). Meanwhile the
// broker answers its status and delivers to a healthy local agent; the held
// request gets its real outcome once the service answers; and a send that
// was answered as failed is never published afterwards.
#include <thread>

#include "e2e/broker/http_probe.hpp"
#include "e2e/service_events/event_builders.hpp"
#include "e2e/service_events/service_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

// The key ServiceRun gives its broker (its api() uses it too).
constexpr const char* kKey = "service-run-key";

std::string post_json(const std::string& path, const json& body) {
  auto text = body.dump();
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nx-api-key: " + kKey +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(text.size()) + "\r\n\r\n" +
         text;
}

// One HTTP answer: its status (-1 for none) and body.
struct Answer {
  int status = -1;
  json body;
};
Answer answer_of(const std::optional<std::string>& raw) {
  if (!raw || raw->size() < 12) return {};
  return {std::stoi(raw->substr(9, 3)), json::parse(http_body(*raw), nullptr, false)};
}

// A send on a thread of its own; `answered` is set once its answer is in.
class SendInFlight {
 public:
  SendInFlight(int port, json body)
      : thread_([this, port, body = std::move(body)] {
          auto raw = http_exchange(port, post_json("/api/send", body), 120s);
          std::lock_guard lock(mu_);
          answer_ = answer_of(raw);
        }) {}
  bool answered() {
    std::lock_guard lock(mu_);
    return answer_.has_value();
  }
  Answer wait() {
    thread_.join();
    std::lock_guard lock(mu_);
    return answer_.value_or(Answer{});
  }

 private:
  std::mutex mu_;
  std::optional<Answer> answer_;
  std::jthread thread_;
};

std::size_t dm_posts(ServiceRun& run) {
  return run.request_count("POST", "/v1/dm");
}

// The texts the service was asked to post as direct messages.
std::vector<std::string> posted_texts(ServiceRun& run) {
  std::vector<std::string> out;
  for (const auto& r : run.requests("POST", "/v1/dm")) {
    auto body = json::parse(r.value("body", ""), nullptr, false);
    if (body.is_object()) out.push_back(body.value("text", ""));
  }
  return out;
}

TEST(HeldService, SendToARemoteNameWaitsBesideTheLoopAndGetsItsRealOutcome) {
  ServiceRun run(std::map<std::string, std::string>{{"AGENT_TRELLAN_HTTP_API_VOSSMERE_SEND_TIMEOUT_MS", "60000"}});
  auto port = run.broker().wait_listening();
  ASSERT_TRUE(port);
  run.spawn("alice");
  run.fake().control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/dm"})");

  SendInFlight held(*port, {{"to", "remote-bob"}, {"message", "over the held route"}});
  ASSERT_TRUE(eventually([&] { return dm_posts(run) == 1; })) << run.broker().stderr_text();

  // The service still holds the publish: the rest of the broker answers.
  auto status = run.api("GET", "/api/status");
  EXPECT_EQ(status.first, 200);
  auto local = run.api("POST", "/api/send", {{"to", "alice"}, {"message", "local while held"}});
  EXPECT_EQ(local.first, 200) << local.second;
  EXPECT_EQ(local.second.value("local", false), true) << local.second;
  EXPECT_FALSE(held.answered()) << "the held send was answered before the service answered it";
  EXPECT_TRUE(run.wait_typed("alice", "local while held"));

  run.fake().control("POST", "/_fake/release");
  auto answer = held.wait();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body.value("vossmere_published", false), true) << answer.body;
}

TEST(HeldService, SendsToOneRemoteNameKeepTheirOrderAndOneAnsweredAsFailedIsNeverPublished) {
  // Each publish may take 1 s and every answer is due within 3 s: of ten
  // sends queued behind one held route, the later ones run out of time
  // (and even the route's grace is shorter than ten publish limits).
  ServiceRun run({{"AGENT_TRELLAN_HTTP_API_VOSSMERE_SEND_TIMEOUT_MS", "1000"},
                  {"AGENT_TRELLAN_HTTP_API_SEND_REPLY_LIMIT_MS", "3000"},
                  {"RUST_LOG", "info"}});
  auto port = run.broker().wait_listening();
  ASSERT_TRUE(port);
  run.fake().control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/dm"})");

  constexpr int kSends = 10;
  std::vector<std::unique_ptr<SendInFlight>> sends;
  for (int i = 0; i < kSends; ++i) {
    sends.push_back(std::make_unique<SendInFlight>(
        *port, json{{"to", "remote-bob"}, {"message", "queued " + std::to_string(i)}}));
    // Received in this order.
    ASSERT_TRUE(eventually([&] {
      return count_of(run.broker().stderr_text(), "received HTTP API send request") >= std::size_t(i) + 1;
    })) << run.broker().stderr_text();
  }
  std::vector<Answer> answers;
  for (auto& s : sends) answers.push_back(s->wait());
  const std::size_t posts_when_answered = dm_posts(run);
  run.fake().control("POST", "/_fake/release");

  // A later send to the same name comes after every earlier one's call.
  auto marker = run.api("POST", "/api/send", {{"to", "remote-bob"}, {"message", "marker"}});
  EXPECT_EQ(marker.first, 200) << marker.second;

  const auto texts = posted_texts(run);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "marker");
  EXPECT_EQ(texts.size(), posts_when_answered + 1) << "a call was made after every send was answered";
  for (int i = 0; i < kSends; ++i) {
    const std::string text = "queued " + std::to_string(i);
    const bool posted = std::find(texts.begin(), texts.end(), text) != texts.end();
    // Answered in time, with what happened: never the route's own time-out.
    EXPECT_NE(answers[i].status, 504) << i << ": " << answers[i].body;
    EXPECT_NE(answers[i].status, -1) << i;
    const std::string error = answers[i].body.value("error", "");
    if (error.find("not attempted") != std::string::npos)
      EXPECT_FALSE(posted) << text << " was published after it was answered as not attempted";
    else
      EXPECT_TRUE(posted) << text << ": " << answers[i].body;
  }
  // In the order they came.
  std::vector<std::string> queued;
  for (const auto& t : texts)
    if (t.rfind("queued ", 0) == 0) queued.push_back(t);
  EXPECT_TRUE(std::is_sorted(queued.begin(), queued.end()));
  EXPECT_GE(queued.size(), 2u) << "the first sends had time for their calls";
}

TEST(HeldService, DirectMessageWhoseLookupIsHeldLeavesTheLoopFreeAndKeepsItsPlaceInOrder) {
  ServiceRun run;
  auto port = run.broker().wait_listening();
  ASSERT_TRUE(port);
  run.spawn("alice");
  run.fake().control("POST", "/_fake/dm/conversations",
                     json{{"id", "conv_h"}, {"participants", {"carol", "alice"}}}.dump());
  run.fake().control("POST", "/_fake/hold", R"({"method":"GET","path":"/v1/dm/conversations/all"})");

  run.push(events::direct_message("dm-held", "conv_h", "carol", "private behind the lookup"));
  // A later event for the same agent: it must not overtake the held one.
  run.push(events::channel_message("after-dm", "general", "carol", "channel after the dm"));
  ASSERT_TRUE(eventually([&] { return run.request_count("GET", "/v1/dm/conversations/all") == 1; }))
      << run.broker().stderr_text();

  auto status = run.api("GET", "/api/status");
  EXPECT_EQ(status.first, 200);
  auto local = run.api("POST", "/api/send", {{"to", "alice"}, {"message", "local during lookup"}});
  EXPECT_EQ(local.first, 200) << local.second;
  EXPECT_TRUE(run.wait_typed("alice", "local during lookup"));
  EXPECT_EQ(run.typed("alice").find("private behind the lookup"), std::string::npos);
  EXPECT_EQ(run.typed("alice").find("channel after the dm"), std::string::npos);

  run.fake().control("POST", "/_fake/release");
  ASSERT_TRUE(run.wait_typed("alice", "channel after the dm")) << run.broker().stderr_text();
  const std::string typed = run.typed("alice");
  const auto dm_at = typed.find("private behind the lookup");
  ASSERT_NE(dm_at, std::string::npos) << typed;
  EXPECT_LT(dm_at, typed.find("channel after the dm"));
}

}  // namespace
}  // namespace atb_test
