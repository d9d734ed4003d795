/*
 * Passes the command line to pty_main_entry and returns its exit status.
 */
#include "broker/app/pty_program_entry.hpp"

int main(int argc, char** argv) {
  return atb::app::pty_main_entry(argc, argv);
}
