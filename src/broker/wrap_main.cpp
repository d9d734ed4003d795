#include "broker/app/wrap_program_entry.hpp"

int main(int argc, char** argv) {
  return atb::app::wrap_main_entry(argc, argv);
}
