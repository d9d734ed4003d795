/*
 * Creates a thread by running the Codex program for a short exchange and returns the thread's id.
 * create_codex_session spawns the child with three pipes, hands standard error to a logging thread
 * and puts the other two into an RpcChannel. run_requests then sends the requests, each depending
 * on the success of the one before. Its outcome is held until the child is killed and the pipes
 * are closed, and a timeout replaces it.
 */
#include "broker/codex_session/session.hpp"

#include <fcntl.h>
#include <signal.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "broker/codex_session/app_server_args.hpp"
#include "broker/codex_session/rpc_channel.hpp"
#include "broker/codex_session/stderr_log.hpp"
#include "common/blocking_child.hpp"
#include "common/control_chars.hpp"
#include "common/unicode.hpp"

namespace atb::codex_session {

namespace {

using Json = nlohmann::json;

// A folder that cannot be resolved is used as given, which leaves any failure to the steps that
// use it.
std::string resolve_folder(const std::string& cwd) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(cwd, ec);
  return ec ? cwd : canonical.string();
}

// RpcChannel depends on this: only a read or write that returns EAGAIN reaches its poll, while a
// blocking one could sleep past the deadline.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Json initialize_params() {
  return {{"capabilities", {{"experimentalApi", true}, {"suppressNotifications", Json::array()}}},
          {"clientInfo", {{"name", "agent-trellan"}, {"version", ATB_VERSION}}}};
}

Json inject_params(const std::string& thread_id) {
  Json part = {{"text", ""}, {"type", "output_text"}};
  Json item = {{"content", Json::array({part})}, {"role", "assistant"}, {"type", "message"}};
  return {{"items", Json::array({item})}, {"threadId", thread_id}};
}

// The id goes on the agent's command line after "resume": one the program
// would read as an option, or as nothing, or that carries controls, is none.
std::optional<std::string> thread_id_refusal(const std::string& id) {
  // Each reason is worded to complete the caller's message, as in "thread.id is empty".
  if (id.empty()) return "is empty";
  if (id.front() == '-') return "begins with '-'";
  if (text::has_control_chars(id)) return "holds control characters";
  return std::nullopt;
}

// Requests 1 to 3 in order.
Result<std::string> run_requests(RpcChannel& channel, const std::string& folder) {
  ATB_TRY_VOID(codex_rpc_request(channel, 1, "initialize", initialize_params()));
  // JSON text must be valid UTF-8 or writing the request fails, so stray bytes in the path are
  // replaced here. The child's own working directory still gets the exact path.
  Json start = {{"cwd", unicode::decode_utf8_lossy(folder)}, {"ephemeral", false}};
  ATB_TRY(Json started, codex_rpc_request(channel, 2, "thread/start", std::move(start)));
  // Points into `started`, so that value must stay alive and unchanged until the string is copied
  // out below.
  const Json* id = nullptr;
  // Each level is checked to be an object before it is indexed, since indexing another JSON type
  // with a key throws.
  if (started.is_object() && started.contains("thread") && started["thread"].is_object()) {
    auto it = started["thread"].find("id");
    if (it != started["thread"].end()) id = &*it;
  }
  if (!id || !id->is_string()) return Error("Codex app-server thread/start response missing thread.id");
  std::string thread_id = id->get<std::string>();
  if (auto refusal = thread_id_refusal(thread_id))
    return Error("Codex app-server thread/start response thread.id " + *refusal);
  ATB_TRY_VOID(codex_rpc_request(channel, 3, "thread/inject_items", inject_params(thread_id)));
  return thread_id;
}

}  // namespace

Result<std::string> create_codex_session(const std::string& program, const std::string& cwd,
                                         const std::vector<std::pair<std::string, std::string>>& env,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  // Taken before the spawn, so the program's start-up time counts against the limit too.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string launch = fmt::format("`{} app-server --listen stdio://`", program);
  const std::string folder = resolve_folder(cwd);

  child::ChildCommand spec{program, {"app-server", "--listen", "stdio://"}};
  // The agent's own options come after the fixed ones, and only those that pass the filter.
  for (auto& a : codex_app_server_args(args)) spec.args.push_back(std::move(a));
  spec.env = child::environment_with(env);
  spec.cwd = folder;
  spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = child::Stdio::Pipe;
  spec.kill_with_parent = true;
  auto child = child::BlockingChild::spawn(spec);
  if (!child.ok()) return std::move(child).error().context("failed to start " + launch);

  const int in = child->take_stdin();
  const int out = child->take_stdout();
  // Read on a thread of its own, so a child that writes much to standard error does not stall on a
  // full pipe during the exchange. That thread closes the descriptor, which is why it is not
  // closed below.
  log_codex_stderr(child->take_stderr());
  set_nonblocking(in);
  set_nonblocking(out);
  RpcChannel channel(in, out, deadline);
  // Kept, not returned at once, because the child and both pipes must be cleaned up after a
  // failure as well.
  Result<std::string> outcome = run_requests(channel, folder);

  // The Codex program never outlives a session creation.
  child->kill();
  (void)child->wait();
  ::close(in);
  ::close(out);
  if (channel.timed_out()) return Error("timed out creating Codex session via " + launch);
  return outcome;
}

}  // namespace atb::codex_session
