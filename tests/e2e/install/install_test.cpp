// `cmake --install` into a prefix gives the four programs, each without
// debug information of its own and with its debug file where gdb looks, and
// the installed broker hands its wrap subcommand to the small program
// installed beside it and starts its app-server workers in the small
// headless program there.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "e2e/app_server/app_server_agent.hpp"
#include "e2e/wrap/wrap_fixture.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

// The names of an ELF file's sections.
std::set<std::string> section_names(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // The size is checked before the header is read in place. Anything too short or without the ELF
  // magic gives an empty set.
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, SELFMAG, ELFMAG) != 0) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  // An offset of 0 means that there is no section table. The table must also end within the file,
  // and the index of the name table must lie inside it.
  if (header->e_shoff == 0 || header->e_shstrndx >= header->e_shnum ||
      header->e_shoff + std::size_t{header->e_shnum} * sizeof(Elf64_Shdr) > bytes.size())
    return names;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + header->e_shoff);
  const Elf64_Shdr& strings = sections[header->e_shstrndx];
  for (int i = 0; i < header->e_shnum; ++i) {
    // Section names are offsets into the name table. The string's own terminating NUL ends a name
    // that runs to the end of the file.
    const std::size_t at = strings.sh_offset + sections[i].sh_name;
    if (at < bytes.size()) names.insert(std::string(bytes.c_str() + at));
  }
  return names;
}

std::string running_executable(pid_t pid) {
  std::error_code ec;
  // On an error the link reads as an empty path, which matches no expected program.
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

TEST(Install, GivesTheProgramsWithTheirDebugFilesAndTheBrokerFindsItsSmallPrograms) {
  TempDir prefix;
  auto installed = run_program(ATB_CMAKE, {.args = {"--install", ATB_BUILD_DIR, "--prefix", prefix.path()},
                                           .timeout = std::chrono::seconds(120)});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const std::string bin = prefix.path() + "/bin";
  for (const char* name : {"agent-trellan-broker", "agent-trellan-broker-headless", "agent-trellan-broker-wrap",
                           "agent-trellan-broker-pty"}) {
    SCOPED_TRACE(name);
    const std::string program = bin + "/" + name;
    ASSERT_EQ(::access(program.c_str(), X_OK), 0);
    auto sections = section_names(program);
    // Finding .text proves that the sections were really read. An empty set would pass the two
    // checks for absent debug sections.
    EXPECT_TRUE(sections.count(".text"));
    // This section names the separate debug file, which gdb also seeks in a .debug folder beside
    // the program.
    EXPECT_TRUE(sections.count(".gnu_debuglink"));
    EXPECT_FALSE(sections.count(".debug_line"));
    EXPECT_FALSE(sections.count(".debug_info"));
    EXPECT_TRUE(section_names(bin + "/.debug/" + name + ".debug").count(".debug_line"));
  }

  WrapWorld world;
  auto options = world.options({"codex"});
  options.binary = bin + "/agent-trellan-broker";
  WrapTerminal wrap(options);
  // The ready line comes from the wrap program, so by now the hand-over has happened.
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  // The process started as the broker now runs the small program under the same pid, so it was
  // replaced and not given a child.
  EXPECT_EQ(running_executable(wrap.pid()), bin + "/agent-trellan-broker-wrap");
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);

  ApiBroker broker({}, {}, std::nullopt, bin + "/agent-trellan-broker");
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  // The expected path is made canonical, so a symbolic link in the temporary folder's path is
  // resolved before comparing.
  EXPECT_EQ(app_server_worker_program(broker), std::filesystem::canonical(bin + "/agent-trellan-broker-headless").string());
}

}  // namespace
}  // namespace atb_test
