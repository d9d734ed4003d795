#pragma once
// Answers to the prompts agent programs stop on (folder trust, MCP approval,
// permission bypass, model upgrade, command approval). Each responder keeps a
// screen buffer in the caller's AutoEnterState and types its answer itself.

#include <chrono>
#include <string_view>

#include "broker/terminal/auto_enter.hpp"

namespace atb::terminal {
class PtySession;
}

namespace atb::pty_worker {

inline constexpr const char* kResponderLogTarget = "trellan_broker::wrap";

// What a responder needs from its caller: time, sleeps and terminal writes.
class ResponderIo {
 public:
  virtual ~ResponderIo() = default;
  virtual terminal::Instant now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // A failed write is ignored by every responder.
  virtual void write(std::string_view bytes) = 0;
};

// Real time, writes through the session's queue.
class SessionResponderIo final : public ResponderIo {
 public:
  explicit SessionResponderIo(terminal::PtySession& session) : session_(session) {}
  terminal::Instant now() override;
  void sleep_for(std::chrono::nanoseconds d) override;
  void write(std::string_view bytes) override;

 private:
  terminal::PtySession& session_;
};

void answer_mcp_server_approval(terminal::AutoEnterState& state, std::string_view text, ResponderIo& io);
void answer_bypass_permissions(terminal::AutoEnterState& state, std::string_view text, ResponderIo& io);
void answer_codex_model_upgrade(terminal::AutoEnterState& state, std::string_view text, ResponderIo& io);
void answer_opencode_execute(terminal::AutoEnterState& state, std::string_view text, ResponderIo& io);
void answer_gemini_action_required(terminal::AutoEnterState& state, std::string_view text, ResponderIo& io);
void answer_gemini_untrusted_folder(terminal::AutoEnterState& state, std::string_view text, ResponderIo& io);
void answer_gemini_trust_level(terminal::AutoEnterState& state, std::string_view text, ResponderIo& io);
void answer_claude_folder_trust(terminal::AutoEnterState& state, std::string_view text, ResponderIo& io);

// All eight, in their fixed order, on one decoded output chunk.
void run_prompt_responders(terminal::AutoEnterState& state, std::string_view text, ResponderIo& io);

}  // namespace atb::pty_worker
