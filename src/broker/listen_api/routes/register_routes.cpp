#include "broker/listen_api/routes/register_routes.hpp"

namespace atb::listen_api {

void register_companion_routes(ApiRouter&, const ApiState&) {}

}  // namespace atb::listen_api
