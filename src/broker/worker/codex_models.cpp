// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/worker/codex_models.hpp"

#include "broker/worker/agent_args.hpp"
#include "common/child_process.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"

namespace atb::worker {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "trellan_broker::worker";
}

// Asks the program only about kCatalogModel, compared exactly: "gpt-5.4" comes back as none with
// no process started. Doubt goes against the requested model: a failed run, a missing exit status
// and a failing one give the fallback, the same as a list without the model.
asio::awaitable<std::optional<std::string>> check_codex_model_catalog(std::string program, std::string model,
                                                                      std::chrono::milliseconds limit) {
  if (model != kCatalogModel) co_return std::nullopt;
  child::ChildCommand command{program, {"debug", "models"}};
  command.kill_with_parent = true;
  auto running = child::run_captured(std::move(command), limit);
  auto run = co_await std::move(running);
  if (!run.ok() || !run->status || !run->status->success()) co_return std::string(kFallbackModel);
  // Listed is the one answer that keeps the request; every other parse result falls through to the
  // fallback.
  if (parse_codex_model_list(run->out, kCatalogModel) == ModelListing::Listed) co_return std::nullopt;
  co_return std::string(kFallbackModel);
}

// `args` is a reference held across the wait for the child, so the caller must keep the vector
// alive and unchanged until this completes. The two cheap tests come first, so other families and
// other models start no process.
asio::awaitable<std::optional<std::string>> rewrite_codex_model_arg(std::string program, std::string family,
                                                                    std::string worker,
                                                                    std::vector<std::string>& args,
                                                                    std::chrono::milliseconds limit) {
  if (!unicode::equals_ignore_ascii_case(family, "codex")) co_return std::nullopt;
  if (!has_model_value(args, kCatalogModel)) co_return std::nullopt;
  auto checking = check_codex_model_catalog(program, std::string(kCatalogModel), limit);
  auto fallback = co_await std::move(checking);
  if (!fallback) co_return std::nullopt;
  // The fallback is reported only when an argument really changed, which keeps the result and
  // `args` in step.
  if (!replace_model_arg(args, kCatalogModel, *fallback)) co_return std::nullopt;
  log::warn(kTarget,
            "local Codex CLI model catalog does not confirm explicit model arg; rewriting to fallback",
            {log::field("worker", worker), log::field("requested_model", kCatalogModel),
             log::field("fallback_model", *fallback)});
  co_return fallback;
}

// Blank requests give none, and the rest are trimmed before the check: " gpt-5.5 " is tested as
// "gpt-5.5" and becomes "gpt-5.4" when the list lacks it.
asio::awaitable<std::optional<std::string>> resolve_agent_model(std::string program, std::string family,
                                                                std::string worker,
                                                                const std::vector<std::string>& args,
                                                                std::optional<std::string> model,
                                                                std::chrono::milliseconds limit) {
  if (!model) co_return std::nullopt;
  std::string trimmed(unicode::trim(*model));
  if (trimmed.empty()) co_return std::nullopt;
  // A model flag already in the arguments wins, so the caller adds no second one.
  if (has_model_flag(args)) co_return std::nullopt;
  if (unicode::equals_ignore_ascii_case(family, "codex")) {
    // For a Codex model other than kCatalogModel this returns at once, and the trimmed request is
    // passed on below.
    auto checking = check_codex_model_catalog(program, trimmed, limit);
    auto fallback = co_await std::move(checking);
    if (fallback) {
      log::warn(kTarget, "local Codex CLI model catalog does not confirm requested model; using fallback",
                {log::field("worker", worker), log::field("requested_model", trimmed),
                 log::field("fallback_model", *fallback)});
      co_return fallback;
    }
  }
  co_return trimmed;
}

}  // namespace atb::worker
