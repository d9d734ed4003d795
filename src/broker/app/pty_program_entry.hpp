#pragma once
// The entry of the program that runs only the terminal worker: a small
// executable beside the main one, so that each agent's worker, which lives as
// long as its agent, keeps resident only the code and libraries it uses.

#include <string>
#include <vector>

namespace atb::app {

// Takes the words that follow `pty` on the main program's command line and
// does what `agent-trellan-broker pty ...` does; returns the exit status.
int pty_main_entry(int argc, char** argv);

// In the main program: replaces the process by the small program beside it
// when `args` (the program's path first) run the terminal worker and no usage
// event is to be sent; returns only when it does not.
void hand_pty_worker_to_its_program(const std::vector<std::string>& args);

}  // namespace atb::app
