// Creating and joining channels with 409 tolerance, and the participants of
// a DM conversation from the workspace listing.

#include <gtest/gtest.h>

#include "unit/log_capture.hpp"
#include "unit/vossmere_client/client_test_support.hpp"
#include "vossmere/client/channels.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using atb_test::FakeResponse;
using atb_test::FakeVossmere;
using namespace vossmere;
using vossmere_test::client_for;
using vossmere_test::run;

// The tests script a loopback fake with replies, run a client coroutine to its end through run,
// then compare both the result and the requests the fake recorded. The channel tests go through
// create_and_join_channel, a create followed by a join; the DM tests go through
// all_dm_conversations and through conversation_participants, which picks one conversation out of
// that listing. The request counts matter as much as the values, since they show when a flow
// stopped early or sent nothing. A scripted list is served in order and its last reply repeats,
// which is why one reply can answer several calls.
constexpr const char* kChannel = R"({"id":"c1","name":"general","created_at":"now","topic":null})";

TEST(VossmereChannels, CreateAndJoinOutcomes) {
  struct Case {
    const char* name;
    FakeResponse create;
    FakeResponse join;
    // On success this is the two flags printed as digits: "0 1" is a channel that already existed
    // and was newly joined. An error text is compared as a prefix only, so "HTTP error:" fixes the
    // kind of failure and leaves the detail open.
    std::string outcome;  // "created joined", or the error text
    // Join requests that must reach the fake: 0 where the create failed for good, 1 where the flow
    // got as far as the join, even if the join was then refused.
    std::size_t joins;
  };
  // A 409 turns into a false flag only when it arrives as an API error envelope; the plain-text
  // 409 ends the call. A 204 is enough for the join but not for the create, whose reply must
  // decode as a channel. An "ok": false body is an error even under status 201.
  std::vector<Case> cases = {
      {"both succeed", FakeResponse::ok_data(kChannel), FakeResponse::ok_data("{}"), "1 1", 1},
      {"exists", FakeResponse::api_error(409, "conflict", "exists"), FakeResponse::ok_data("{}"), "0 1", 1},
      {"member already", FakeResponse::ok_data(kChannel), FakeResponse::api_error(409, "x", "y"), "1 0", 1},
      {"both 409", FakeResponse::api_error(409, "a", "b"), FakeResponse::api_error(409, "c", "d"), "0 0", 1},
      {"join 204", FakeResponse::ok_data(kChannel), FakeResponse::no_content(), "1 1", 1},
      {"create refused", FakeResponse::api_error(403, "forbidden", "no"), FakeResponse::ok_data("{}"),
       "API error (forbidden): no", 0},
      {"join refused", FakeResponse::ok_data(kChannel), FakeResponse::api_error(404, "not_found", "gone"),
       "API error (not_found): gone", 1},
      {"create 204", FakeResponse::no_content(), FakeResponse::ok_data("{}"), "JSON error:", 0},
      {"create 5xx", FakeResponse::text(502, ""), FakeResponse::ok_data("{}"),
       "Invalid response: Max retries exceeded", 0},
      {"409 without envelope", FakeResponse::text(409, "conflict"), FakeResponse::ok_data("{}"),
       "HTTP error:", 0},
      {"create ok false with 2xx",
       FakeResponse::json(201, R"({"ok":false,"error":{"code":"c","message":"m"}})"),
       FakeResponse::ok_data("{}"), "API error (c): m", 0},
      {"create data not a channel", FakeResponse::ok_data(R"({"id":1})"), FakeResponse::ok_data("{}"),
       "HTTP error:", 0},
      {"join ok with null data", FakeResponse::ok_data(kChannel), FakeResponse::ok_data("null"),
       "Invalid response: Response missing data field", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVossmere fake;
    // In the 5xx case the same 502 answers the retries too, until the client gives up with "Max
    // retries exceeded".
    fake.script("POST", "/v1/channels", {c.create});
    fake.script("POST", "/v1/channels/{name}/join", {c.join});
    auto client = client_for(fake.base_url(), "agent-token");
    auto r = run(create_and_join_channel(client, CreateChannelRequest{"general"}));
    // Counted before the result is looked at, so the rule also holds for the failing cases: no
    // join may follow a create that failed.
    EXPECT_EQ(fake.requests_to("POST", "/v1/channels/general/join").size(), c.joins);
    if (r.ok()) {
      EXPECT_EQ(r->channel, "general");
      EXPECT_EQ(std::to_string(r->created) + " " + std::to_string(r->joined), c.outcome);
    } else {
      EXPECT_TRUE(r.error().to_string().starts_with(c.outcome)) << r.error().to_string();
    }
  }
}

// The name goes unchanged into the create body and the result, and only the join path is
// percent-encoded. A leading '#' is kept here as %23, whereas send_to_channel drops one.
TEST(VossmereChannels, JoinPathIsEncodedAndNameKept) {
  FakeVossmere fake;
  // The create is answered with 409 for the three names, so the joins still follow; they have no
  // script and get the fallback.
  fake.script("POST", "/v1/channels", {FakeResponse::api_error(409, "conflict", "exists")});
  fake.set_fallback([](const atb_test::RecordedRequest&) { return FakeResponse::ok_data("{}"); });
  auto client = client_for(fake.base_url());
  // The last name is one accented letter as two UTF-8 bytes, and each byte is encoded by itself:
  // %C3%A9.
  for (std::string name : {"my channel/x", "#general", "\xC3\xA9"}) {
    auto r = run(create_and_join_channel(client, CreateChannelRequest{name, "topic"}));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->channel, name);
  }
  auto reqs = fake.requests();
  // Three names with a create and a join each: the creates sit at the even indexes and the joins
  // at the odd ones, which the checks below depend on.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].body, R"({"name":"my channel/x","topic":"topic"})");
  EXPECT_EQ(reqs[1].path, "/v1/channels/my%20channel%2Fx/join");
  EXPECT_EQ(reqs[3].path, "/v1/channels/%23general/join");
  EXPECT_EQ(reqs[5].path, "/v1/channels/%C3%A9/join");
  // The join is a POST without a body, so it announces no content type.
  EXPECT_EQ(reqs[1].header_count("Content-Type"), 0u);
}

TEST(VossmereDmConversations, ParticipantsFromTheListing) {
  FakeVossmere fake;
  // The listing holds "abc" twice and "ABC" once, to show that the first match wins and that ids
  // compare by case. The cursor claims a further page, which must not be fetched.
  fake.script("GET", "/v1/dm/conversations/all",
              {FakeResponse::json(200, R"({"ok":true,"cursor":{"next":"n","has_more":true},"data":[
                 {"id":"abc","type":"dm","participants":["bob","alice"],"last_message":null,"message_count":3},
                 {"id":"abc","type":"dm","participants":["other"],"last_message":null,"message_count":1},
                 {"id":"ABC","type":"dm","participants":["upper"],"last_message":null,"message_count":1},
                 {"id":"empty","type":"dm","participants":[],"last_message":null,"message_count":0}]})")});
  auto client = client_for(fake.base_url());
  auto all = run(all_dm_conversations(client));
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(all->size(), 4u);
  // The id is trimmed before the comparison. Of the two "abc" records the first one answers; their
  // participants are not merged.
  EXPECT_EQ(run(conversation_participants(client, "  abc ")).value(),
            (std::vector<std::string>{"bob", "alice"}));
  EXPECT_EQ(run(conversation_participants(client, "ABC")).value(), (std::vector<std::string>{"upper"}));
  EXPECT_TRUE(run(conversation_participants(client, "empty")).value().empty());
  // An id that is not listed is a success with no names, the same answer as for a conversation
  // whose list is empty.
  EXPECT_TRUE(run(conversation_participants(client, "missing")).value().empty());
  // Only the first page is asked for.
  EXPECT_EQ(fake.requests().size(), 5u);

  fake.clear_requests();
  // An id that is blank after trimming is answered without asking the service.
  EXPECT_TRUE(run(conversation_participants(client, "   ")).value().empty());
  EXPECT_TRUE(fake.requests().empty());
}

// One conversation listed without participants (absent or null) has none;
// the other conversations of the listing keep theirs.
TEST(VossmereDmConversations, ConversationWithoutParticipantsLosesNothingElse) {
  FakeVossmere fake;
  fake.script("GET", "/v1/dm/conversations/all", {FakeResponse::ok_data(R"([
                 {"id":"absent","type":"dm","last_message":null,"message_count":0},
                 {"id":"abc","type":"dm","participants":["bob","alice"],"last_message":null,"message_count":3},
                 {"id":"null","type":"dm","participants":null,"last_message":null,"message_count":1}])")});
  auto client = client_for(fake.base_url());
  auto all = run(all_dm_conversations(client));
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  ASSERT_EQ(all->size(), 3u);
  // The listing itself keeps the difference between no participants and an empty array;
  // conversation_participants turns the missing value into an empty list.
  EXPECT_FALSE(all.value()[0].participants.has_value());
  EXPECT_EQ(run(conversation_participants(client, "abc")).value(),
            (std::vector<std::string>{"bob", "alice"}));
  for (const char* id : {"absent", "null"}) {
    auto none = run(conversation_participants(client, id));
    ASSERT_TRUE(none.ok()) << id << ": " << none.error().to_string();
    EXPECT_TRUE(none->empty()) << id;
  }
}

TEST(VossmereDmConversations, ListingFailuresPassThrough) {
  FakeVossmere fake;
  // One reply for each of the three calls below, in this order: no body at all, a refusal, and a
  // single object where an array is expected.
  fake.script("GET", "/v1/dm/conversations/all",
              {FakeResponse::no_content(), FakeResponse::api_error(401, "unauthorized", "bad key"),
               FakeResponse::ok_data(R"({"id":"a","type":"dm","participants":["a"],"message_count":0})")});
  auto client = client_for(fake.base_url());
  auto r204 = run(conversation_participants(client, "a"));
  ASSERT_FALSE(r204.ok());
  // A 204 is not read as an empty listing: there is nothing to decode, and that is a Json error.
  EXPECT_EQ(r204.error().kind(), VossmereError::Kind::Json);
  auto r401 = run(conversation_participants(client, "a"));
  ASSERT_FALSE(r401.ok());
  EXPECT_EQ(r401.error().status(), 401);
  auto bad = run(conversation_participants(client, "a"));
  ASSERT_FALSE(bad.ok());
  // Skipping unreadable records works inside an array only. Data that is no array fails the whole
  // call, and with kind Http rather than Json.
  EXPECT_EQ(bad.error().kind(), VossmereError::Kind::Http);
}

// A record that does not read is set aside with one warning naming it; the
// other conversations stay, participants listed as objects among them.
TEST(VossmereDmConversations, UnreadableRecordIsSkippedAndTheRestKept) {
  auto* logs = atb_test::LogCapture::get();
  ASSERT_NE(logs, nullptr);
  // The capture is shared with other tests, so events left from before would end up in the list of
  // skipped records.
  logs->clear();
  FakeVossmere fake;
  // Participants may be strings or objects, which give their agent_name or, without one, their
  // agent_id. A single number among the participants makes the whole "bad" record unreadable, and
  // so does a text as message_count in "c2".
  fake.script("GET", "/v1/dm/conversations/all", {FakeResponse::ok_data(R"([
                 {"id":"c1","type":"dm","participants":[{"agent_name":"w3"},"alice",{"agent_id":"a-9"}],
                  "last_message":null,"message_count":1},
                 {"id":"bad","type":"dm","participants":[1],"last_message":null,"message_count":0},
                 {"id":"c2","type":"dm","participants":["bob"],"last_message":null,"message_count":"many"},
                 {"id":"c3","type":"dm","participants":["carol"],"last_message":null,"message_count":2},
                 42])")});
  auto client = client_for(fake.base_url());
  auto all = run(all_dm_conversations(client));
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  ASSERT_EQ(all.value().size(), 2u);
  EXPECT_EQ(all.value()[0].id, "c1");
  EXPECT_EQ(all.value()[1].id, "c3");
  std::vector<std::string> skipped;
  for (const auto& e : logs->events())
    if (e.level == atb::log::Level::Warn && e.message == "skipping unreadable DM conversation record")
      skipped.push_back(e.field("conversation_id") + "@" + e.field("position"));
  // Positions count from 0 over the listing as received, skipped records included. The bare 42 at
  // position 4 has no id to report, hence the empty part before the '@'.
  EXPECT_EQ(skipped, (std::vector<std::string>{"bad@1", "c2@2", "@4"}));
  EXPECT_EQ(run(conversation_participants(client, "c1")).value(),
            (std::vector<std::string>{"w3", "alice", "a-9"}));
  EXPECT_EQ(run(conversation_participants(client, "c3")).value(), (std::vector<std::string>{"carol"}));
  // A skipped record looks like a conversation that was never listed: success with no names, not
  // an error.
  EXPECT_TRUE(run(conversation_participants(client, "bad")).value().empty());
}

}  // namespace

