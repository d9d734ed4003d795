// The dialogs an agent program shows before its input, read from the screen.
#include "broker/protocol/worker_to_broker.hpp"
#include "broker/pty_worker/handlers.hpp"
#include "broker/pty_worker/pty_input.hpp"
#include "broker/terminal/start_dialogs.hpp"
#include "common/log.hpp"

namespace atb::pty_worker {
namespace ft = protocol::frame_type;

namespace {

// A program paints a dialog before it reads keys and may paint it again
// (resetting its choice) as its terminal answers arrive: a key goes in once
// its line editing is off and its screen has been still for a while.
constexpr milliseconds kSettle{400};
// Shown this long, a dialog is answered even if the program keeps drawing or
// never leaves line mode.
constexpr milliseconds kLongShown{3000};
// After a move the mark is read again; after Enter the dialog should be gone
// (Gemini CLI takes about two seconds to drop its trust dialog).
constexpr milliseconds kAfterMove{300};
constexpr milliseconds kAfterEnter{3000};
// A program redrawing its dialog may show it half drawn for a moment: it
// counts as gone once it has stayed away this long.
constexpr milliseconds kGoneAfter{500};
constexpr uint32_t kMaxKeys = 8;
constexpr uint32_t kMaxEnters = 3;

void tell(PtyWorkerState& state, std::string_view type) {
  state.send(type, std::nullopt, protocol::agent_dialog_payload(state.dialog.title, *state.dialog.kind));
}

void forget_dialog(PtyWorkerState& state) {
  DialogWatch& w = state.dialog;
  if (!w.kind) return;
  log::info(kWorkerLogTarget, "start-up dialog gone",
            {log::field("dialog", w.title), log::field("keys_sent", w.keys_sent)});
  if (w.reported) tell(state, ft::kAgentDialogCleared);
  w = DialogWatch{};
}

}  // namespace

void watch_start_dialog(PtyWorkerState& state) {
  if (!state.session) return;
  // Rendering the screen costs as much as the rest of a chunk's handling: it
  // is read while a dialog of the program may still come, before the program
  // is ready, and while one shows, to see it go.
  if (!state.dialog.kind && (state.worker_ready_sent || !terminal::has_start_dialogs(state.program))) return;
  terminal::ScreenView view = terminal::take_screen_view(*state.session);
  auto found = terminal::find_start_dialog(state.program, view);
  DialogWatch& w = state.dialog;
  const Instant now = state.now();
  if (!found) {
    if (!w.kind) return;
    if (!w.missing_since) w.missing_since = now;
    if (now - *w.missing_since >= kGoneAfter) forget_dialog(state);
    return;
  }
  w.missing_since.reset();
  if (!w.kind || *w.kind != found->kind) {
    forget_dialog(state);
    w.kind = std::string(found->kind);
    w.title = found->title;
    w.user_choice = found->answer == terminal::DialogAnswer::UserChoice;
    w.shown_since = now;
    log::info(kWorkerLogTarget, "start-up dialog shown",
              {log::field("dialog", w.title), log::field("kind", *w.kind),
               log::field("answered_by", w.user_choice ? "person" : "broker")});
  }
  if (w.user_choice) {
    if (!w.reported) {
      tell(state, ft::kAgentBlockedOnDialog);
      w.reported = true;
    }
    return;
  }
  if (w.keys_sent >= kMaxKeys || w.enters >= kMaxEnters) {
    // Still there after every try: a person can answer it now.
    if (!w.reported) {
      log::warn(kWorkerLogTarget, "start-up dialog still shown after answering; waiting for a person",
                {log::field("dialog", w.title), log::field("keys_sent", w.keys_sent)});
      tell(state, ft::kAgentBlockedOnDialog);
      w.reported = true;
    }
    return;
  }
  if (w.next_key_at && now < *w.next_key_at) return;
  const bool long_shown = now - *w.shown_since >= kLongShown;
  const bool settled = now - state.last_output_at >= kSettle;
  if (!long_shown && !(settled && terminal::pty_reads_keys(*state.session))) return;
  collect_pty_input(state);
  if (pty_input_pending(state)) return;
  auto menu = terminal::read_menu(*found, view);
  if (!menu) {
    // A key pressed blind may pick "exit": a person answers a menu not understood.
    if (!w.reported) {
      log::warn(kWorkerLogTarget, "start-up dialog's menu not understood; waiting for a person",
                {log::field("dialog", w.title)});
      tell(state, ft::kAgentBlockedOnDialog);
      w.reported = true;
    }
    return;
  }
  std::string_view key = terminal::next_menu_key(*menu);
  log::info(kWorkerLogTarget, "answering start-up dialog",
            {log::field("dialog", w.title),
             log::field("key", key == terminal::kKeyEnter ? "enter" : key == terminal::kKeyDown ? "down" : "up")});
  if (!type_into_pty(state, key).ok()) return;
  ++w.keys_sent;
  if (key == terminal::kKeyEnter) ++w.enters;
  w.next_key_at = now + (key == terminal::kKeyEnter ? kAfterEnter : kAfterMove);
}

}  // namespace atb::pty_worker
