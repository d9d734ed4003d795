#include "common/program_files.hpp"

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
  if (name == kHeadlessWorkerProgram || name == kWrapProgram) return beside_this_program(kMainProgram);
  return self;
}

}  // namespace atb::programs
