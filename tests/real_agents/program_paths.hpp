#pragma once
// Where the programs under test are: the sandbox's user may not reach the
// build folder, so the runner copies them into the sandbox and names them
// here through the environment. Included before every source of these tests.

#include <string>

namespace atb_test::real_agents {

std::string broker_binary();
std::string fakes_dir();

}  // namespace atb_test::real_agents
