// Creating a Codex session against the fake Codex app server while it prints
// one long plain-text line before every answer: the reading of that noise
// goes at the pipe's pace (bytes per second over the three answers), and a
// reader that searched every line from its start again would show here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "broker/codex_session/session.hpp"

#ifdef ATB_BENCH_HAS_FAKES
namespace {

namespace fs = std::filesystem;

void BM_CodexSessionLongNoiseLines(benchmark::State& state) {
  const auto line_bytes = static_cast<size_t>(state.range(0));
  const std::string program =
      (fs::read_symlink("/proc/self/exe").parent_path() / "../tests/fake-codex-app-server").lexically_normal();
  const fs::path work = fs::temp_directory_path();
  for (auto _ : state) {
    auto thread = atb::codex_session::create_codex_session(
        program, work, {{"FAKE_CODEX_LONG_LINES", "1:" + std::to_string(line_bytes)}}, {},
        std::chrono::minutes(5));
    if (!thread.ok()) {
      state.SkipWithError(thread.error().chain_text().c_str());
      return;
    }
  }
  // One line before each of the three answers.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 * static_cast<int64_t>(line_bytes));
}
BENCHMARK(BM_CodexSessionLongNoiseLines)->Arg(1 << 20)->Arg(48 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
