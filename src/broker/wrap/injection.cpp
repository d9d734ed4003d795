// Typing accepted messages into the agent at safe moments and confirming
// each by its echo in the agent's output or on its rendered screen. A
// message goes in as one paste where the agent switched bracketed paste on;
// Enter is pressed again on later ticks while the text stays in its input.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/terminal/injection.hpp"
#include "broker/terminal/screen_echo.hpp"
#include "broker/terminal/text_tail.hpp"
#include "broker/terminal/worker_util.hpp"
#include "broker/util/ansi_strip.hpp"
#include "broker/wrap/handlers.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::wrap {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kEchoBufferMax = 16000;
constexpr std::size_t kEchoBufferKeep = 12000;
constexpr auto kHintHold = std::chrono::seconds(10);
constexpr auto kEchoWindow = std::chrono::seconds(5);


terminal::ScreenEchoView agent_screen(const WrapLoopState& state) {
  return terminal::with_screen(*state.agent_pty, [](const terminal::TerminalEmulator& e) {
    return terminal::view_screen_for_echo(e);
  });
}

// Reads the agent's input back after Enter; presses Enter again while the
// text stays there, a few times at most.
void check_wrap_submissions(WrapLoopState& state) {
  const auto now = Clock::now();
  std::optional<terminal::ScreenEchoView> view;
  for (auto& f : state.in_flight_deliveries) {
    if (!f.submission_pending) continue;
    if (!view) view = agent_screen(state);
    auto marks = terminal::mark_screen_echo(*view, f.screen_key, f.text);
    const bool in_input = terminal::text_in_input(marks, f.screen_key.size());
    switch (terminal::next_enter_step(f.enter, in_input, terminal::input_row_empty(*view), now)) {
      case terminal::EnterStep::Wait:
        break;
      case terminal::EnterStep::Confirmed:
        f.submission_pending = false;
        break;
      case terminal::EnterStep::PressEnter:
        (void)terminal::write_pty_queued(*state.agent_pty, "\r");
        break;
      case terminal::EnterStep::Settle:
        if (in_input) {
          log::warn(kWrapLogTarget, "wrap: typed message still in the agent's input after Enter",
                    {log::field("event_id", f.event_id), log::field("enter_presses", f.enter.enter_presses)});
        }
        f.submission_pending = false;
        break;
    }
  }
  // Settled ones are done.
  for (auto it = state.in_flight_deliveries.begin(); it != state.in_flight_deliveries.end();) {
    if (it->echo_seen && !it->submission_pending) {
      it = state.in_flight_deliveries.erase(it);
    } else {
      ++it;
    }
  }
}

asio::awaitable<void> pause(Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

}  // namespace

void append_echo_buffer(std::string& buffer, std::string_view text) {
  buffer.append(text);
  if (buffer.size() > kEchoBufferMax) {
    std::size_t cut = buffer.size() - kEchoBufferKeep;
    while (cut > 0 && (static_cast<unsigned char>(buffer[cut]) & 0xC0) == 0x80) --cut;
    buffer.erase(0, cut);
  }
}

asio::awaitable<void> handle_delivery_tick(WrapLoopState& state) {
  check_wrap_submissions(state);
  if (state.pending_deliveries.empty()) co_return;
  // One message, one prompt: nothing is typed onto an earlier message.
  for (const auto& f : state.in_flight_deliveries) {
    if (f.submission_pending) co_return;
  }
  if (state.auto_enter.send_hint_visible &&
      Clock::now() - state.pending_deliveries.front().queued_at < kHintHold)
    co_return;
  WrapDelivery delivery = std::move(state.pending_deliveries.front());
  state.pending_deliveries.pop_front();
  auto injecting = inject_delivery(state, std::move(delivery));
  co_await std::move(injecting);
}

asio::awaitable<void> inject_delivery(WrapLoopState& state, WrapDelivery delivery) {
  auto paced = pause(state.injection_pacing.delay);
  co_await std::move(paced);
  if (state.auto_enter.send_hint_visible) {
    log::warn(kWrapLogTarget, "auto-suggestion visible; sending Escape to dismiss before injection",
              {log::field("event_id", delivery.event_id)});
    (void)terminal::write_pty_queued(*state.agent_pty, "\x1b");
    auto settle = pause(std::chrono::milliseconds(100));
    co_await std::move(settle);
    state.auto_enter.send_hint_visible = false;
  }
  log::debug(kWrapLogTarget, "trellan from " + delivery.from + " \u2192 " + delivery.target);
  std::string text = terminal::format_injection(delivery.from, delivery.event_id, delivery.body,
                                                delivery.target, !state.skip_prompt, true, std::nullopt,
                                                delivery.workspace_id, delivery.workspace_alias);
  const std::string screen_key = terminal::squeeze_for_echo(text);
  const auto screen_before = terminal::mark_screen_echo(agent_screen(state), screen_key, text);
  // The mode as of the screen just read (kept beside it by the parser), not
  // as of the output this loop has handled, which may lag behind the screen.
  const bool pasted = terminal::pty_bracketed_paste(*state.agent_pty);
  auto written = terminal::write_pty_queued(*state.agent_pty, pasted ? terminal::as_bracketed_paste(text) : text);
  if (!written.ok()) {
    log::warn(kWrapLogTarget, "PTY injection write failed, re-queuing",
              {log::field("event_id", delivery.event_id), log::field("error", written.error().chain_text())});
    state.pending_deliveries.push_front(std::move(delivery));
    co_return;
  }
  telemetry::MessageSend sent;
  sent.is_broadcast = !delivery.target.empty() && delivery.target.front() == '#';
  sent.has_thread = false;
  telemetry::track_event(state.telemetry_handle, sent);
  auto before_enter = pause(std::chrono::milliseconds(50));
  co_await std::move(before_enter);
  (void)terminal::write_pty_queued(*state.agent_pty, "\r");
  log::debug(kWrapLogTarget, "wrap: delivery injected", {log::field("event_id", delivery.event_id)});
  auto now = Clock::now();
  state.auto_enter.enter_pending_since = now;
  state.auto_enter.nudge_count = 0;
  WrapInFlightDelivery flight;
  flight.delivery_id = wrap_delivery_id(delivery.event_id);
  flight.event_id = delivery.event_id;
  flight.text = std::move(text);
  flight.from = std::move(delivery.from);
  flight.body = std::move(delivery.body);
  flight.target = std::move(delivery.target);
  flight.workspace_id = std::move(delivery.workspace_id);
  flight.workspace_alias = std::move(delivery.workspace_alias);
  flight.injected_at = now;
  flight.screen_key = screen_key;
  flight.screen_before = screen_before;
  flight.submission_pending = pasted;
  flight.enter.last_enter_at = now;
  state.in_flight_deliveries.push_back(std::move(flight));
}

void verify_echoes(WrapLoopState& state, std::string_view text) {
  append_echo_buffer(state.echo_buffer, text);
  terminal::track_bracketed_paste(state.bracketed_paste, state.paste_mode_tail, text);
  if (state.in_flight_deliveries.empty()) return;
  const std::string stripped = strip_ansi_escapes(text);
  std::optional<terminal::ScreenEchoView> view;
  for (auto it = state.in_flight_deliveries.begin(); it != state.in_flight_deliveries.end();) {
    append_echo_buffer(it->output_since, stripped);
    it->enter.output_after_enter = true;
    if (!it->echo_seen) {
      // A terminal shows each typed line feed as CR LF: compare in one form,
      // and let the program's own output stand between pieces of the echo.
      // A text the screen showed before typing proves nothing by the stream.
      bool seen = it->screen_before.whole_count == 0 &&
                  terminal::contains_echo(terminal::normalize_line_breaks(it->output_since),
                                          terminal::normalize_line_breaks(it->text));
      if (!seen) {
        if (!view) view = agent_screen(state);
        seen = terminal::screen_echo_seen(it->screen_before,
                                          terminal::mark_screen_echo(*view, it->screen_key, it->text),
                                          it->screen_key.size());
      }
      if (seen) {
        log::debug(kWrapLogTarget, "wrap: delivery echo verified",
                   {log::field("event_id", it->event_id), log::field("delivery_id", it->delivery_id),
                    log::field("attempts", it->attempts)});
        terminal::next_poll_backoff(state.injection_pacing, false);
        it->echo_seen = true;
      }
    }
    if (it->echo_seen && !it->submission_pending) {
      it = state.in_flight_deliveries.erase(it);
    } else {
      ++it;
    }
  }
}

void handle_echo_tick(WrapLoopState& state, Clock::time_point now) {
  for (auto it = state.in_flight_deliveries.begin(); it != state.in_flight_deliveries.end();) {
    // Whole seconds: more than 4 have passed from 5 s on.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->injected_at);
    if (age < kEchoWindow) {
      ++it;
      continue;
    }
    if (it->echo_seen) {  // seen; its Enter is given up on
      it = state.in_flight_deliveries.erase(it);
      continue;
    }
    log::warn(kWrapLogTarget, "wrap: delivery verification failed after max retries",
              {log::field("event_id", it->event_id), log::field("attempts", it->attempts)});
    terminal::next_poll_backoff(state.injection_pacing, true);
    it = state.in_flight_deliveries.erase(it);
  }
}

}  // namespace atb::wrap
