#pragma once
// Runs a program to its end with given arguments, environment changes and
// standard input, and collects what it wrote and how it ended.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace atb_test {

struct RunOptions {
  std::vector<std::string> args;                          // without argv[0]
  std::map<std::string, std::optional<std::string>> env;  // value nullopt removes the variable
  std::string stdin_text;
  std::optional<std::string> cwd;
  std::chrono::milliseconds timeout{30000};
  // When set, standard input stays open after `stdin_text` until this gives
  // true (asked about five times a second): for programs that must stay up
  // until the test has seen what it waits for.
  std::function<bool()> close_stdin_when;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

RunResult run_program(const std::string& program, const RunOptions& options);

// A fresh empty folder under the system's temporary folder.
std::string make_temp_dir(const std::string& prefix = "atb-test");

}  // namespace atb_test
