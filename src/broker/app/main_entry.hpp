#pragma once

#include <string>
#include <vector>

#include "broker/app/process_entry.hpp"

namespace atb::app {

// Process entry: builds the runtime, runs the main task and returns the exit status.
int main_entry(int argc, char** argv);

// run_process with every mode of the main program (tests make the runtime's
// construction fail).
int run_process(const std::vector<std::string>& args, const RuntimeFactory& make_runtime);

}  // namespace atb::app
