#pragma once

namespace atb::app {

// Process entry: builds the runtime, runs the main task and returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace atb::app
