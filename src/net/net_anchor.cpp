#include "net/net_anchor.hpp"
