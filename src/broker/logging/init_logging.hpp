#pragma once

#include <string_view>

namespace atb::logging {

// Reads RUST_LOG-style filter text, AGENT_TRELLAN_BROKER_LOG and NO_COLOR and
// installs the process-wide logger: off, standard error, or a daily file.
// Never fails; whatever goes wrong leaves the process without logging.
void init_logging(std::string_view instance_name);

}  // namespace atb::logging
