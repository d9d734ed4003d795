#pragma once
// What the program's HTTP clients share besides their transport: the checks
// of a request before anything is sent and the reading of answer header lines.

#include <optional>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace atb::net {

// ASCII case-insensitive equality, as header names compare.
bool http_name_equal(std::string_view a, std::string_view b);

// Blanks and tabs off both ends, and a line's CR and LF off its end.
std::string_view trim_http_blanks(std::string_view s);

bool has_http_header(const std::vector<HttpHeader>& headers, std::string_view name);

// Why the request cannot be sent (method, URL present, header names and values), or none.
std::optional<HttpError> invalid_http_request(const HttpRequest& r);

// Adds one header line of an answer (without its status line): "Name: value",
// or a folded continuation of the header before it; a line without a colon is passed over.
void add_http_header_line(std::vector<HttpHeader>& headers, std::string_view line);

}  // namespace atb::net
