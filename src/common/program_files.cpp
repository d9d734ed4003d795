/*
 * Finds sibling executables from the folder of the running one's path, and starts a program in
 * place of this process; each lookup asks the platform for that path anew.
 */
#include "common/program_files.hpp"

#include <unistd.h>

#include <filesystem>

#include "common/platform.hpp"

namespace atb::programs {

std::optional<std::string> beside_this_program(const char* name) {
  auto self = platform::current_executable_path();
  if (!self) return std::nullopt;
  return (std::filesystem::path(*self).parent_path() / name).string();
}

std::optional<std::string> main_program_path() {
  auto self = platform::current_executable_path();
  if (!self) return std::nullopt;
  auto name = std::filesystem::path(*self).filename();
  if (name == kHeadlessWorkerProgram || name == kWrapProgram || name == kPtyWorkerProgram)
    return beside_this_program(kMainProgram);
  return self;
}

void exec_program(const std::string& program, std::vector<std::string> args) {
  // execv takes mutable pointers ended by a null one. These point into `program` and `args`, so
  // both must stay alive and unchanged until the call.
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
}

void prepare_process() {
  platform::keep_standard_descriptors_open();
  platform::ignore_sigpipe();
}

}  // namespace atb::programs
