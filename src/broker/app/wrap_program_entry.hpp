#pragma once
// The entry of the program that runs only `wrap`: a small executable beside
// the main one, so that a session that lasts all day keeps resident only what
// wrap uses.

namespace atb::app {

// Takes the words that follow `wrap` on the main program's command line and
// does what `agent-trellan-broker wrap ...` does; returns the exit status.
int wrap_main_entry(int argc, char** argv);

}  // namespace atb::app
