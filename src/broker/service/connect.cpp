#include "broker/service/connect.hpp"

namespace atb::service {

boost::asio::awaitable<Result<MultiWorkspaceSession>> connect_trellan(std::vector<std::string>,
                                                                      std::filesystem::path, std::string,
                                                                      std::filesystem::path,
                                                                      std::optional<std::string>, bool,
                                                                      bool) {
  co_return Error("service connection is not built yet").context("failed to initialize vossmere session");
}

}  // namespace atb::service
