// ws-probe: a WebSocket client for whole-process tests and scripts.
//
//   ws-probe ws://127.0.0.1:PORT/PATH [-H 'Name: value']... [STEP]...
//
// Steps, in order: text:TEXT, binary-hex:HEX, ping:TEXT, pong:TEXT, close,
// close-nocode, read:N (wait for N text or binary messages). Every received
// message, Ping, Pong and the close is printed as one JSON line:
// {"type":"text","data":...}, {"type":"binary","hex":...}, {"type":"ping",...},
// {"type":"pong",...}, {"type":"close","data":...}. A refused upgrade prints
// {"type":"refused","status":N,"body":...} and exits 2; a read that waits
// more than 20 s exits 3.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/json_text.hpp"
#include "fakes/ws_test_client.hpp"

namespace {

using atb_test::json_text;
using atb_test::WsTestClient;
using Kind = WsTestClient::Received::Kind;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned char keeps bytes from 0x80 up from turning into negative indexes: 0xAF gives 10 and
  // 15, so "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  // Takes two digits at a time, so "0aff" gives the bytes 0x0A and 0xFF; a single digit left at
  // the end is dropped.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

void print(const WsTestClient::Received& r) {
  switch (r.kind) {
    case Kind::Text:
      std::cout << R"({"type":"text","data":)" << json_text(r.data) << "}\n";
      break;
    case Kind::Binary:
      std::cout << R"({"type":"binary","hex":")" << hex(r.data) << "\"}\n";
      break;
    case Kind::Ping:
      std::cout << R"({"type":"ping","data":)" << json_text(r.data) << "}\n";
      break;
    case Kind::Pong:
      std::cout << R"({"type":"pong","data":)" << json_text(r.data) << "}\n";
      break;
    case Kind::Close:
      std::cout << R"({"type":"close","data":)" << json_text(r.data) << "}\n";
      break;
  }
  // Standard output to a pipe is buffered in blocks; flushing lets a waiting test see each line as
  // it comes.
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ws-probe ws://HOST:PORT/PATH [-H 'Name: value']... [STEP]...\n";
    return 64;
  }
  std::string url = argv[1];
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) return 64;
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) return 64;
  auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));

  WsTestClient::Headers headers;
  std::vector<std::string> steps;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Options and steps may be mixed, as headers are gathered before connecting. A "-H" with
    // nothing after it counts as a step and is turned down as unknown when its turn comes.
    if (a == "-H" && i + 1 < argc) {
      std::string h = argv[++i];
      auto c = h.find(':');
      // "X-Test: a:b" splits at the first colon into "X-Test" and "a:b", without the leading
      // spaces. Without a colon the whole text is the name and the value is empty.
      std::string value = c == std::string::npos ? "" : h.substr(c + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      headers.emplace_back(h.substr(0, c), value);
    } else {
      steps.push_back(a);
    }
  }
  auto [client, refused] = WsTestClient::connect(port, target, headers);
  // No client means no upgrade; a status of 0 here tells that the connection itself failed.
  if (!client) {
    std::cout << R"({"type":"refused","status":)" << refused.status << R"(,"body":)"
              << json_text(refused.body) << "}\n";
    return 2;
  }
  for (const auto& step : steps) {
    // Cuts off the prefix that the branch has just matched; the rest may be empty or hold further
    // colons.
    auto arg = [&](const char* prefix) { return step.substr(std::string(prefix).size()); };
    if (step.rfind("text:", 0) == 0) {
      client->send_text(arg("text:"));
    } else if (step.rfind("binary-hex:", 0) == 0) {
      client->send_binary(unhex(arg("binary-hex:")));
    } else if (step.rfind("ping:", 0) == 0) {
      client->ping(arg("ping:"));
    } else if (step.rfind("pong:", 0) == 0) {
      client->pong(arg("pong:"));
    } else if (step == "close") {
      // This doesn't wait for the server's Close; a later read step is what prints it.
      client->close(true);
    } else if (step == "close-nocode") {
      client->close(false);
    } else if (step.rfind("read:", 0) == 0) {
      int wanted = std::stoi(arg("read:"));
      while (wanted > 0) {
        // The 20 s limit starts anew for each thing that arrives, not once for the whole step.
        auto r = client->next();
        if (!r) return 3;
        print(*r);
        // Pings and Pongs are printed but not counted: "read:2" with a Ping between two texts
        // prints three lines.
        if (r->kind == Kind::Text || r->kind == Kind::Binary) --wanted;
        // Nothing can follow a Close, so the program ends well here even when messages were still
        // wanted or steps remain.
        if (r->kind == Kind::Close) return 0;
      }
    } else {
      std::cerr << "unknown step: " << step << "\n";
      return 64;
    }
  }
  return 0;
}
