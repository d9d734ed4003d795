#include "broker/runtime/handoffs.hpp"

namespace atb::runtime {

// The broker's standard input carries no commands: each line is dropped.
void handle_stdin_line(BrokerLoopState&, std::string) {}

}  // namespace atb::runtime
