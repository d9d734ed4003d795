// Channel subscription changes of a running worker: the worker's list, the
// stream commands sent (each worker gives back exactly what it holds), and
// the persisted entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "broker/requests/stream_holds.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/loop_state/state_file.hpp"
#include "support/loop_state_fixture.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace rt = atb::runtime;
using atb::service::BridgeCommand;
using atb_test::LoopStateFixture;
using nlohmann::json;
using Names = std::vector<std::string>;

template <class Kind>
rt::ApiReply ask(LoopStateFixture& f, Kind kind) {
  auto shot = atb::net::make_oneshot<rt::ApiReply>();
  kind.reply = std::move(shot.sender);
  f.run([&]() -> boost::asio::awaitable<void> {
    auto handling = rt::handle_api_request(rt::ListenApiRequest(std::move(kind)), f.state());
    co_await std::move(handling);
  });
  auto taken = shot.receiver.try_take();
  EXPECT_TRUE(taken.value);
  return taken.value ? std::move(*taken.value) : rt::ApiReply(rt::ApiErrorText{"no reply"});
}

json subscribe(LoopStateFixture& f, std::string name, Names channels) {
  auto reply = ask(f, rt::api_request::Subscribe{std::move(name), std::move(channels), {}});
  if (auto* error = std::get_if<rt::ApiErrorText>(&reply)) return json(error->message);
  return std::get<json>(reply);
}
json unsubscribe(LoopStateFixture& f, std::string name, Names channels) {
  auto reply = ask(f, rt::api_request::Unsubscribe{std::move(name), std::move(channels), {}});
  if (auto* error = std::get_if<rt::ApiErrorText>(&reply)) return json(error->message);
  return std::get<json>(reply);
}

// What the loop does after every turn: the holds follow the registry.
std::vector<BridgeCommand> settle(LoopStateFixture& f) {
  atb::requests::keep_stream_holds(f.state());
  return f.take_commands();
}

Names given_back(const std::vector<BridgeCommand>& commands) {
  Names out;
  for (const auto& c : commands) {
    EXPECT_EQ(c.kind, BridgeCommand::Kind::UnsubscribeChannels);
    out.insert(out.end(), c.channels.begin(), c.channels.end());
  }
  return out;
}

atb::types::AgentSpec with_channels(Names channels) {
  atb::types::AgentSpec spec;
  spec.channels = std::move(channels);
  return spec;
}

TEST(SubscriptionRequests, SubscribeAddsNewChannelsOnceIgnoringCase) {
  LoopStateFixture f;
  f.add_worker("w", with_channels({"OPS"}));
  auto held = settle(f);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].kind, BridgeCommand::Kind::SubscribeChannels);
  EXPECT_EQ(held[0].channels, Names{"OPS"});
  EXPECT_TRUE(settle(f).empty());  // held once

  EXPECT_EQ(subscribe(f, "w", {"ops"}), (json{{"channels", {"OPS"}}, {"name", "w"}}));
  EXPECT_TRUE(f.take_commands().empty());
  ASSERT_TRUE(f.state().broker_state.agents.count("w"));  // rewritten even when nothing changed
  EXPECT_EQ(f.state().broker_state.agents.at("w").channels, Names{"OPS"});

  EXPECT_EQ(subscribe(f, "w", {"build", "Build", "Ops", "docs"}),
            (json{{"channels", {"OPS", "build", "docs"}}, {"name", "w"}}));
  auto commands = f.take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].kind, BridgeCommand::Kind::SubscribeChannels);
  EXPECT_EQ(commands[0].channels, (Names{"build", "docs"}));
  EXPECT_EQ(f.state().workers.workers.at("w").spec.channels, (Names{"OPS", "build", "docs"}));
  EXPECT_EQ(f.state().broker_state.agents.at("w").spec->channels, (Names{"OPS", "build", "docs"}));
  // A non-persistent runtime never writes the state file.
  EXPECT_FALSE(std::filesystem::exists(f.state().runtime_paths.state_path));

  EXPECT_EQ(subscribe(f, "nobody", {"x"}), json("unknown worker 'nobody'"));
  EXPECT_EQ(unsubscribe(f, "nobody", {"x"}), json("unknown worker 'nobody'"));
  EXPECT_FALSE(f.state().broker_state.agents.count("nobody"));
}

// The stream counts every hold, so a worker gives back exactly its own: a
// channel another worker holds too (in any letter case) stays counted for
// that one. A worker gone gives back all it held.
TEST(SubscriptionRequests, EachWorkerGivesBackOnlyWhatItHolds) {
  LoopStateFixture f;
  f.state().default_workspace_id = "ws1";
  f.add_worker("a", with_channels({"ops", "dev", "ops"}));
  f.add_worker("b", with_channels({"Ops"})).workspace_id = "ws1";  // the default workspace, named
  f.add_worker("c", with_channels({"dev"})).workspace_id = "ws2";
  auto held = settle(f);
  ASSERT_EQ(held.size(), 3u);  // one subscribe per worker, a name repeated in a list held once
  Names a_held;
  for (const auto& c : held) {
    EXPECT_EQ(c.kind, BridgeCommand::Kind::SubscribeChannels);
    if (c.channels.size() == 2) a_held = c.channels;
  }
  EXPECT_EQ(a_held, (Names{"ops", "dev"}));

  EXPECT_EQ(unsubscribe(f, "a", {"OPS", "absent"}), (json{{"channels", {"dev"}}, {"name", "a"}}));
  EXPECT_EQ(given_back(f.take_commands()), Names{"ops"});  // b's Ops is b's own

  EXPECT_EQ(unsubscribe(f, "a", {"dev"}), (json{{"channels", json::array()}, {"name", "a"}}));
  EXPECT_EQ(given_back(f.take_commands()), Names{"dev"});

  EXPECT_EQ(unsubscribe(f, "a", {"dev"}), (json{{"channels", json::array()}, {"name", "a"}}));
  EXPECT_TRUE(f.take_commands().empty());  // nothing left to give back

  EXPECT_EQ(unsubscribe(f, "b", {"ops"}), (json{{"channels", json::array()}, {"name", "b"}}));
  EXPECT_EQ(given_back(f.take_commands()), Names{"Ops"});  // in the worker's own letter case
  EXPECT_EQ(f.state().broker_state.agents.at("b").channels, Names{});

  // Released, reaped or replaced: the worker leaves the registry.
  f.state().workers.workers.erase("c");
  EXPECT_EQ(given_back(settle(f)), Names{"dev"});
  EXPECT_TRUE(settle(f).empty());
  EXPECT_TRUE(f.state().stream_holds.empty());
}

// The loop never waits on the bridge: a change that finds its command
// channel full is neither held nor given back yet, and goes at a later turn.
TEST(SubscriptionRequests, AFullCommandChannelDefersAChangeWithoutLosingIt) {
  LoopStateFixture::Options o;
  o.commands_capacity = 1;
  LoopStateFixture f(o);
  f.add_worker("a", with_channels({"x"}));
  f.add_worker("b", with_channels({"y"}));
  Names subscribed;
  for (int turn = 0; turn < 2; ++turn) {
    auto commands = settle(f);
    ASSERT_EQ(commands.size(), 1u) << turn;
    subscribed.insert(subscribed.end(), commands[0].channels.begin(), commands[0].channels.end());
  }
  std::sort(subscribed.begin(), subscribed.end());
  EXPECT_EQ(subscribed, (Names{"x", "y"}));
  EXPECT_TRUE(settle(f).empty());

  f.state().workers.workers.clear();
  Names back = given_back(settle(f));
  EXPECT_EQ(back.size(), 1u);
  auto rest = given_back(settle(f));
  back.insert(back.end(), rest.begin(), rest.end());
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, (Names{"x", "y"}));
  EXPECT_TRUE(f.state().stream_holds.empty());
}

// After a turn the holds follow only what changed, but a change deferred
// by a full channel is tried again at the next turn though nothing changed
// since; a release is followed at once.
TEST(SubscriptionRequests, ATurnRetriesADeferredChangeAndFollowsARelease) {
  LoopStateFixture::Options o;
  o.commands_capacity = 1;
  LoopStateFixture f(o);
  f.add_worker("a", with_channels({"x"}));
  f.add_worker("b", with_channels({"y"}));
  auto after_turn = [&] {
    atb::requests::keep_stream_holds_if_changed(f.state());
    return f.take_commands();
  };
  Names subscribed;
  for (int turn = 0; turn < 2; ++turn) {
    auto commands = after_turn();
    ASSERT_EQ(commands.size(), 1u) << turn;
    subscribed.insert(subscribed.end(), commands[0].channels.begin(), commands[0].channels.end());
  }
  std::sort(subscribed.begin(), subscribed.end());
  EXPECT_EQ(subscribed, (Names{"x", "y"}));
  EXPECT_TRUE(after_turn().empty());

  auto released = atb::worker::begin_release(f.state().workers, "a");
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(given_back(after_turn()), Names{"x"});
  EXPECT_TRUE(after_turn().empty());
  EXPECT_EQ(f.state().stream_holds.size(), 1u);
}

TEST(SubscriptionRequests, PersistentRuntimeWritesTheChangedList) {
  LoopStateFixture::Options o;
  o.persistent = true;
  LoopStateFixture f(o);
  f.add_worker("w", with_channels({"general"}));
  subscribe(f, "w", {"ops"});
  auto loaded = rt::load_broker_state(f.state().runtime_paths.state_path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
  ASSERT_TRUE(loaded->agents.count("w"));
  EXPECT_EQ(loaded->agents.at("w").channels, (Names{"general", "ops"}));
  unsubscribe(f, "w", {"general"});
  loaded = rt::load_broker_state(f.state().runtime_paths.state_path);
  EXPECT_EQ(loaded->agents.at("w").channels, Names{"ops"});
}

}  // namespace
