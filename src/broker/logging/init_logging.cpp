#include "broker/logging/init_logging.hpp"

namespace atb::logging {

void init_logging(std::string_view /*instance_name*/) {}

}  // namespace atb::logging
