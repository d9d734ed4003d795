/*
 * Passes the command line on and returns the entry's status.
 */
#include "broker/app/headless_entry.hpp"

int main(int argc, char** argv) {
  return atb::app::headless_main_entry(argc, argv);
}
