// A stand-in for the broker that swarm starts with `init`: it logs its
// arguments, working folder and every standard-input line, answers requests
// as a JSON script in FAKE_CHILD_SCRIPT says, and after each spawn writes that
// worker's scripted event lines. The log (FAKE_CHILD_LOG) has one JSON object
// per line: {"argv":[..]}, {"cwd":".."}, {"pid":n}, then {"in":"<line>"}.
//
// Script members (all optional):
//   "stderr": [lines]            written to standard error at start
//   "busy": {"text": "..", "unless_cwd_contains": ".."}
//                                exit 1 at once with that text on standard error
//   "noise": true                before each answer: text, blank lines, answers
//                                with a wrong and a numeric request_id, an event
//                                without payload carrying the right id
//   "answers": {"<type>": [ {"type":"ok"|"hello_ack"|"error", "payload":..}, ..]}
//                                used in turn per request type, the last repeats;
//                                default hello_ack for hello, ok otherwise; an
//                                answer with "hold_ms" is written that much later,
//                                the fake reading nothing meanwhile (logged as
//                                {"holding":"<type>"} first)
//   "workers": {"<team or stage short name>": [item, ..]}
//                                after that worker's spawn answer: an item is an
//                                event payload ("{name}" in strings becomes the
//                                worker name), {"raw": "line"}, {"stderr": "line"},
//                                {"exit": code}, {"kill": n} (that signal sent to itself)
//                                or {"close_stdout": true}
//   "shutdown": "exit" (default: answer and exit 0), "stay" (answer, keep
//                running until killed), "ignore" (no answer; exit after
//                "ignore_exit_ms", default 300)

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

std::ofstream g_log;
bool g_stdout_open = true;

void log(const json& entry) {
  if (g_log) g_log << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
}

void out_line(const std::string& line) {
  if (!g_stdout_open) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

json fill_name(json v, const std::string& name) {
  if (v.is_string()) {
    std::string s = v;
    for (size_t at; (at = s.find("{name}")) != std::string::npos;) s.replace(at, 6, name);
    return s;
  }
  if (v.is_object() || v.is_array())
    for (auto& item : v) item = fill_name(item, name);
  return v;
}

std::string short_name(std::string name) {
  for (int i = 0; i < 2; ++i) {
    auto dash = name.rfind('-');
    if (dash == std::string::npos) break;
    name.resize(dash);
  }
  return name;
}

void answer(const std::string& type, const json& rid, const json* payload) {
  json line = {{"v", 2}, {"type", type}, {"request_id", rid}};
  if (payload) line["payload"] = *payload;
  out_line(line.dump());
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("FAKE_CHILD_LOG")) g_log.open(path, std::ios::app);
  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  const std::string cwd = std::filesystem::current_path().string();
  log({{"argv", args}});
  log({{"cwd", cwd}});
  log({{"pid", ::getpid()}});

  json script = json::object();
  if (const char* text = std::getenv("FAKE_CHILD_SCRIPT")) script = json::parse(text);

  for (const auto& line : script.value("stderr", json::array()))
    std::cerr << line.get<std::string>() << std::endl;
  if (script.contains("busy")) {
    const json& busy = script["busy"];
    std::string unless = busy.value("unless_cwd_contains", "");
    if (unless.empty() || cwd.find(unless) == std::string::npos) {
      std::cerr << busy.value("text", "broker lock held") << std::endl;
      return 1;
    }
  }
  std::map<std::string, size_t> turns;
  const bool noise = script.value("noise", false);
  const std::string on_shutdown = script.value("shutdown", "exit");

  std::string line;
  while (std::getline(std::cin, line)) {
    log({{"in", line}});
    json req = json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) continue;
    const std::string type = req.value("type", "");
    const json rid = req.value("request_id", json(nullptr));
    if (type == "shutdown" && on_shutdown == "ignore") {
      std::this_thread::sleep_for(std::chrono::milliseconds(script.value("ignore_exit_ms", 300)));
      return 0;
    }
    if (noise) {
      out_line("fake child broker notice: listening");
      out_line("");
      out_line("    ");
      out_line(json({{"type", "ok"}, {"request_id", "swarm_req_999"}, {"payload", {{"result", 1}}}}).dump());
      out_line(json({{"type", "ok"}, {"request_id", 7}, {"payload", {{"result", 1}}}}).dump());
      out_line(json({{"type", "event"}, {"request_id", rid}}).dump());
      out_line("{not json");
    }
    json chosen =
        json{{"type", type == "hello" ? "hello_ack" : "ok"}, {"payload", {{"result", json::object()}}}};
    if (script.contains("answers") && script["answers"].contains(type)) {
      const json& list = script["answers"][type];
      size_t turn = turns[type]++;
      if (!list.empty()) chosen = list[std::min(turn, list.size() - 1)];
    }
    if (chosen.contains("hold_ms")) {
      log({{"holding", type}});
      std::this_thread::sleep_for(std::chrono::milliseconds(chosen["hold_ms"].get<int>()));
    }
    const json* payload = chosen.contains("payload") ? &chosen["payload"] : nullptr;
    answer(chosen.value("type", "ok"), rid, payload);

    if (type == "spawn_agent") {
      std::string name = req["payload"]["agent"].value("name", "");
      const json workers = script.value("workers", json::object());
      for (const auto& item : workers.value(short_name(name), json::array())) {
        if (item.contains("raw")) {
          out_line(item["raw"].get<std::string>());
        } else if (item.contains("stderr")) {
          std::cerr << item["stderr"].get<std::string>() << std::endl;
        } else if (item.contains("exit")) {
          std::exit(item["exit"].get<int>());
        } else if (item.contains("kill")) {
          ::kill(::getpid(), item["kill"].get<int>());
        } else if (item.contains("close_stdout")) {
          std::fclose(stdout);
          g_stdout_open = false;
        } else {
          out_line(
              json({{"v", 2}, {"type", "event"}, {"request_id", nullptr}, {"payload", fill_name(item, name)}})
                  .dump());
        }
      }
    }
    if (type == "shutdown") {
      if (on_shutdown == "stay") {
        for (;;) ::pause();
      }
      return 0;
    }
  }
  return 0;
}
