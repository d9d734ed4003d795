// Channel subscription changes of a running worker: the worker's list, the
// stream commands sent, and the persisted entry.
#include <gtest/gtest.h>

#include <filesystem>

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

atb::types::AgentSpec with_channels(Names channels) {
  atb::types::AgentSpec spec;
  spec.channels = std::move(channels);
  return spec;
}

TEST(SubscriptionRequests, SubscribeAddsNewChannelsOnceIgnoringCase) {
  LoopStateFixture f;
  f.add_worker("w", with_channels({"OPS"}));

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

TEST(SubscriptionRequests, StreamLeavesAChannelOnlyWhenNoWorkerOfTheWorkspaceKeepsIt) {
  LoopStateFixture f;
  f.state().default_workspace_id = "ws1";
  f.add_worker("a", with_channels({"ops", "dev"}));
  f.add_worker("b", with_channels({"Ops"})).workspace_id = "ws1";  // the default workspace, named
  f.add_worker("c", with_channels({"dev"})).workspace_id = "ws2";

  EXPECT_EQ(unsubscribe(f, "a", {"OPS", "absent"}), (json{{"channels", {"dev"}}, {"name", "a"}}));
  EXPECT_TRUE(f.take_commands().empty());  // b still listens to it

  EXPECT_EQ(unsubscribe(f, "a", {"dev"}), (json{{"channels", json::array()}, {"name", "a"}}));
  auto commands = f.take_commands();
  ASSERT_EQ(commands.size(), 1u);  // c is of another workspace
  EXPECT_EQ(commands[0].kind, BridgeCommand::Kind::UnsubscribeChannels);
  EXPECT_EQ(commands[0].channels, Names{"dev"});

  EXPECT_EQ(unsubscribe(f, "a", {"dev"}), (json{{"channels", json::array()}, {"name", "a"}}));
  EXPECT_TRUE(f.take_commands().empty());

  EXPECT_EQ(unsubscribe(f, "b", {"ops"}), (json{{"channels", json::array()}, {"name", "b"}}));
  commands = f.take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].channels, Names{"Ops"});  // in the worker's own letter case
  EXPECT_EQ(f.state().broker_state.agents.at("b").channels, Names{});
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
