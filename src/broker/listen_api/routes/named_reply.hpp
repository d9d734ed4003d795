#pragma once
// The answer shape of the spawn, release and model routes: the loop's value
// unchanged, its error as {"error","name","success":false} with status 500,
// and a failed hand-over as {"error","success":false} without the name.

#include <string>

#include "broker/listen_api/routes/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"

namespace atb::listen_api::routes {

JsonReply named_reply(const std::string& name, Forwarded<runtime::ApiReply> outcome);

}  // namespace atb::listen_api::routes
