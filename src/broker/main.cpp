/*
 * Passes the arguments to main_entry and exits with its result.
 */
#include "broker/app/main_entry.hpp"

int main(int argc, char** argv) {
  return atb::app::main_entry(argc, argv);
}
