#include "json/json_anchor.hpp"
