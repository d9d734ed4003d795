#pragma once
// The entry of the program that runs only the headless worker: a small
// executable beside the main one, so that a run of an agent starts without
// loading and linking what the broker itself needs.

namespace atb::app {

// Takes the words that follow `headless` on the main program's command line
// and does what `agent-trellan-broker headless ...` does; returns the exit status.
int headless_main_entry(int argc, char** argv);

}  // namespace atb::app
