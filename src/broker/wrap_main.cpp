#include "broker/app/wrap_program_entry.hpp"

// GnuTLS comes in only as a dependency of libcurl's (RTMP and LDAP), which
// wrap never uses; both initialise it themselves when they do. Its library
// constructor would otherwise set it up at load, about 1 MiB resident for
// the session's whole life. This is GnuTLS's own switch
// (GNUTLS_SKIP_GLOBAL_INIT), exported by the link (CMakeLists.txt).
extern "C" int _gnutls_global_init_skip() {
  return 1;
}

int main(int argc, char** argv) {
  return atb::app::wrap_main_entry(argc, argv);
}
