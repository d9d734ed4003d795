#include "broker/logging/init_logging.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "broker/logging/log_line.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::logging {

namespace {
// The standard log-filter variable of the program's ecosystem.
constexpr const char* kFilterVariable = "RUST_LOG";

// The installed sink is never released (log calls may race with exit), so
// its writer thread would take the last lines, a fatal start-up error among
// them, down with the process: a normal exit waits until they are written.
std::shared_ptr<AsyncLineWriter> g_exit_writer;

void flush_at_exit() {
  if (g_exit_writer) g_exit_writer->flush();
}
}  // namespace

LogMode log_mode_from(const std::optional<std::string>& raw) {
  if (!raw) return LogMode::File;
  std::string_view trimmed = unicode::trim(*raw);
  if (trimmed.empty()) return LogMode::File;
  std::string value = unicode::to_ascii_lower(trimmed);
  if (value == "0" || value == "no" || value == "off" || value == "none" || value == "false")
    return LogMode::Off;
  if (value == "print" || value == "stderr") return LogMode::Stderr;
  return LogMode::File;
}

std::string log_file_stem(std::string_view instance_name) {
  std::string stem;
  size_t pos = 0;
  while (pos < instance_name.size()) {
    size_t start = pos;
    char32_t c = unicode::next_char(instance_name, pos);
    if (c == '_' || unicode::is_alphanumeric(c)) {
      stem.append(instance_name.substr(start, pos - start));
    } else {
      stem += '-';
    }
  }
  if (stem.empty()) return "broker";
  return stem;
}

void FormattingSink::write(log::Level level, std::string_view target, std::string_view message,
                           std::span<const log::Field> fields) {
  writer_->push(format_log_line(std::chrono::system_clock::now(), level, target, message, fields, ansi_));
}

void init_logging(std::string_view instance_name) {
  auto raw_filter = platform::env_var(kFilterVariable);
  LogMode mode = log_mode_from(platform::env_var("AGENT_TRELLAN_BROKER_LOG"));
  if (mode == LogMode::Off) return;
  std::string filter_text = filter_text_from(raw_filter);

  std::unique_ptr<LineTarget> target;
  if (mode == LogMode::Stderr) {
    target = std::make_unique<StderrTarget>();
  } else {
    auto base = platform::local_app_data_dir();
    if (!base) {
      // A relative home would put the log in whatever folder this runs in: say so once, log nowhere.
      if (auto home = platform::home_folder(); !home.ok()) {
        std::string warning = "warning: no log file is written: " + home.error().chain_text() + "\n";
        (void)!::write(2, warning.data(), warning.size());
      }
      return;
    }
    // The folder and the file come with the first line written.
    target = DailyFileTarget::open(*base / "orlimbe" / "trellan" / "Logs",
                                   log_file_stem(instance_name) + ".log");
  }

  auto no_color = platform::env_var("NO_COLOR");
  bool ansi = !(no_color && !no_color->empty());
  LogFilter filter = LogFilter::parse(filter_text).value_or(LogFilter::info());
  auto writer = std::make_shared<AsyncLineWriter>(std::move(target));
  if (!g_exit_writer) {
    g_exit_writer = writer;
    std::atexit(flush_at_exit);
  }
  // Installed once and kept for the rest of the process; a second install is dropped.
  log::install_sink(std::make_unique<FormattingSink>(std::move(filter), ansi, std::move(writer)));
}

}  // namespace atb::logging
