#pragma once
// The entry of the program that runs the headless and app-server workers: a
// small executable beside the main one, so that a run of an agent, or an
// agent behind an agent server, starts without loading and linking what the
// broker itself needs (libcurl among it).

namespace atb::app {

// Takes the words that follow `headless` on the main program's command line
// and does what `agent-trellan-broker headless ...` does, or, when the first
// word is `app-server`, the words that follow that subcommand and does what
// `agent-trellan-broker app-server ...` does; returns the exit status.
int headless_main_entry(int argc, char** argv);

}  // namespace atb::app
