#pragma once
// The error a caller waiting on a worker's reply receives: a code and a
// message, shown as "code: message". Free of any transport.

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace atb::runtime {

struct WorkerCallError {
  std::string code;
  std::string message;
  std::string to_string() const { return code + ": " + message; }
  bool operator==(const WorkerCallError&) const = default;
};

// What a worker reply hands to its waiting caller.
using WorkerReply = std::variant<nlohmann::json, WorkerCallError>;

}  // namespace atb::runtime
