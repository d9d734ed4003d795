// Stand-ins of Claude Code are started with its permission bypass. Where the
// tests run as root (a container), the broker refuses that as Claude Code
// does, unless the environment says it is a sandbox; these test processes
// and the brokers they start say so. The tests of the refusal itself clear it.

#include <stdlib.h>

namespace {

const bool kSandboxSaid = [] { return ::setenv("IS_SANDBOX", "1", 1) == 0; }();

}  // namespace
