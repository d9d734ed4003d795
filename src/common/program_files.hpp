#pragma once
// The broker's programs: the main one and the small ones installed beside it,
// each running one mode with only what that mode uses.

#include <optional>
#include <string>
#include <vector>

namespace atb::programs {

// The names of their build targets.
inline constexpr const char* kMainProgram = "agent-trellan-broker";
inline constexpr const char* kHeadlessWorkerProgram = "agent-trellan-broker-headless";
inline constexpr const char* kWrapProgram = "agent-trellan-broker-wrap";
inline constexpr const char* kPtyWorkerProgram = "agent-trellan-broker-pty";

// `name` in the folder of the running executable; nullopt when that is unknown.
std::optional<std::string> beside_this_program(const char* name);

// The main program's path: this executable's, or the main one beside it when
// this is one of the small programs (what starts a subcommand must name the
// main one).
std::optional<std::string> main_program_path();

// Replaces this process by `program`, with `args` after its own path;
// returns only when that fails.
void exec_program(const std::string& program, std::vector<std::string> args);

// The standard descriptors kept open and SIGPIPE ignored, as every program
// of the broker starts.
void prepare_process();

}  // namespace atb::programs
