// A Codex program stand-in that speaks the app server's JSON-RPC on its
// standard streams. It refuses (exit 2) any start other than
// "app-server --listen stdio://", logs how it was started and every line it
// receives, and answers as it is told.
//
// Environment:
//   FAKE_CODEX_LOG          file that gets JSON lines: first {"argv", "cwd", "env"},
//                           then {"line": ...} for each line received
//   FAKE_CODEX_ENV_NAMES    comma-separated names whose values go into "env"
//   FAKE_CODEX_PID_FILE     file that gets this process's id
//   FAKE_CODEX_STDERR       lines written to standard error at start ("\n" decoded)
//   FAKE_CODEX_NOISE=1      a notification and a plain-text line before the first answer
//   FAKE_CODEX_STRING_ID=1  a first answer to request 1 carrying the id "1"
//   FAKE_CODEX_ERROR=M:J    answer method M with {"error": J}
//   FAKE_CODEX_NO_RESULT=M  answer method M with neither error nor result
//   FAKE_CODEX_THREAD_ID=J  the JSON value of thread.id (default "thr-1")
//   FAKE_CODEX_EXIT_BEFORE=M  exit without answering method M
//   FAKE_CODEX_SILENT=1     never answer
//   FAKE_CODEX_CRLF=1       end answers with "\r\n"
//   FAKE_CODEX_LONG_LINES=N:B  N plain-text lines of B bytes before every answer

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void log_line(const Json& entry) {
  std::string path = env("FAKE_CODEX_LOG");
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::string text = entry.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

void say(const std::string& text) {
  std::cout << text << (env("FAKE_CODEX_CRLF") == "1" ? "\r\n" : "\n") << std::flush;
}

// "M:J" for this method gives J.
std::optional<Json> method_value(const char* var, const std::string& method) {
  std::string v = env(var);
  size_t colon = v.find(':');
  if (colon == std::string::npos || v.substr(0, colon) != method) return std::nullopt;
  return Json::parse(v.substr(colon + 1));
}

}  // namespace

int main(int argc, char** argv) {
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  Json vars = Json::object();
  std::string names = env("FAKE_CODEX_ENV_NAMES");
  for (size_t start = 0; !names.empty() && start <= names.size();) {
    size_t end = names.find(',', start);
    std::string name = names.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const char* value = std::getenv(name.c_str());
    vars[name] = value ? Json(value) : Json();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  log_line({{"argv", args}, {"cwd", std::filesystem::current_path().string()}, {"env", vars}});
  if (argc < 4 || std::string(argv[1]) != "app-server" || std::string(argv[2]) != "--listen" ||
      std::string(argv[3]) != "stdio://")
    return 2;
  if (std::string pid_file = env("FAKE_CODEX_PID_FILE"); !pid_file.empty()) {
    std::FILE* f = std::fopen(pid_file.c_str(), "wb");
    std::fprintf(f, "%d", static_cast<int>(::getpid()));
    std::fclose(f);
  }
  if (std::string err = env("FAKE_CODEX_STDERR"); !err.empty()) std::cerr << err << "\n" << std::flush;

  bool first = true;
  std::string line;
  while (std::getline(std::cin, line)) {
    log_line({{"line", line}});
    if (env("FAKE_CODEX_SILENT") == "1") continue;
    Json request = Json::parse(line, nullptr, false);
    std::string method = request.value("method", "");
    Json id = request.value("id", Json());
    if (env("FAKE_CODEX_EXIT_BEFORE") == method) return 0;
    if (first && env("FAKE_CODEX_NOISE") == "1") {
      say(R"({"jsonrpc":"2.0","method":"thread/started","params":{"id":1}})");
      say("Codex app server ready");
    }
    if (first && env("FAKE_CODEX_STRING_ID") == "1") say(R"({"id":"1","jsonrpc":"2.0","error":{"code":1}})");
    first = false;
    if (std::string long_lines = env("FAKE_CODEX_LONG_LINES"); !long_lines.empty()) {
      long count = std::atol(long_lines.c_str());
      std::string text(std::strtoul(long_lines.c_str() + long_lines.find(':') + 1, nullptr, 10), 'x');
      for (long i = 0; i < count; ++i) say(text);
    }
    Json answer = {{"id", id}, {"jsonrpc", "2.0"}};
    if (auto error = method_value("FAKE_CODEX_ERROR", method)) {
      answer["error"] = *error;
    } else if (env("FAKE_CODEX_NO_RESULT") != method) {
      if (method == "thread/start") {
        std::string tid = env("FAKE_CODEX_THREAD_ID");
        answer["result"] = {{"thread", {{"id", tid.empty() ? Json("thr-1") : Json::parse(tid)}}}};
      } else {
        answer["result"] = Json::object();
      }
    }
    say(answer.dump());
  }
  return 0;
}
