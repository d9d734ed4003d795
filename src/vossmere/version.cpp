#include "vossmere/version.hpp"
