#pragma once
// A server that reaches up into the loop.

#include <string>

#include "broker/runtime/loop.hpp"
