#pragma once
// Where usage events go. Nothing is built in: without a write key in the
// environment telemetry stays off.

#include <string>
#include <string_view>

namespace atb::telemetry {

// The telemetry project's write key; unset or blank switches telemetry off.
inline constexpr const char* kTelemetryKeyVar = "AGENT_TRELLAN_TELEMETRY_KEY";
// The capture base URL (scheme, host, optional port); "/capture/" is added.
inline constexpr const char* kTelemetryUrlVar = "AGENT_TRELLAN_TELEMETRY_URL";
// PostHog's cloud capture host, used when the URL variable is unset or blank.
inline constexpr std::string_view kDefaultCaptureBaseUrl = "https://us.i.posthog.com";

// The base URL without trailing "/", followed by "/capture/".
std::string capture_url(std::string_view base_url);

}  // namespace atb::telemetry
