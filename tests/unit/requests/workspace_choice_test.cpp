// Choosing the workspace a request acts in: each rule a row.
#include <gtest/gtest.h>

#include "broker/requests/workspace_choice.hpp"

namespace {

using atb::service::WorkspaceHandle;
using Opt = std::optional<std::string>;

WorkspaceHandle membership(std::string id, Opt alias) {
  WorkspaceHandle h;
  h.workspace_id = std::move(id);
  h.workspace_alias = std::move(alias);
  return h;
}

TEST(WorkspaceChoice, Table) {
  // No alias on this one, so the rows built on it can succeed only through the list's length, not
  // through a name.
  const std::vector<WorkspaceHandle> one = {membership("ws_a", std::nullopt)};
  // The two aliases differ only in case, so looking up "PROD" fits both, and the row that does so
  // proves that the earlier entry wins.
  const std::vector<WorkspaceHandle> two = {membership("ws_a", std::string("Prod")),
                                            membership("ws_b", std::string("prod"))};
  struct Row {
    const char* label;
    const std::vector<WorkspaceHandle>* memberships;
    Opt id, alias, fallback;
    std::string expected;  // the chosen id, or the refusal text
  };
  const std::vector<WorkspaceHandle> none;
  // The rows also fix precedence. With `one`, the default "ws_z" is not attached, yet the answer
  // is "ws_a": a sole membership is taken before the default is looked at. With `two`, the same
  // default is a refusal. An empty list gets the same ambiguity refusal as several memberships
  // without a default.
  const std::vector<Row> rows = {
      {"by id", &two, "ws_b", std::nullopt, std::nullopt, "ws_b"},
      {"unknown id", &two, "ws_x", std::nullopt, std::nullopt,
       "workspace_not_found:workspace 'ws_x' is not attached"},
      {"alias, first match ignoring case", &two, std::nullopt, "PROD", std::nullopt, "ws_a"},
      {"unknown alias", &two, std::nullopt, "dev", std::nullopt,
       "workspace_not_found:workspace alias 'dev' is not attached"},
      {"the only one, even with another default", &one, std::nullopt, std::nullopt, "ws_z", "ws_a"},
      {"default among several", &two, std::nullopt, std::nullopt, "ws_b", "ws_b"},
      {"missing default", &two, std::nullopt, std::nullopt, "ws_z",
       "workspace_not_found: default workspace 'ws_z' not found"},
      {"several, no default", &two, std::nullopt, std::nullopt, std::nullopt,
       "ambiguous_workspace:workspaceId or workspaceAlias is required when multiple workspaces are attached"},
      {"none at all", &none, std::nullopt, std::nullopt, std::nullopt,
       "ambiguous_workspace:workspaceId or workspaceAlias is required when multiple workspaces are attached"},
  };
  for (const auto& row : rows) {
    auto chosen = atb::requests::choose_workspace(*row.memberships, row.id, row.alias, row.fallback);
    // Both outcomes are flattened to one string, so a refusal where an id was expected shows its
    // full text in the failure message.
    std::string got = std::holds_alternative<std::string>(chosen)
                          ? std::get<std::string>(chosen)
                          : std::get<const WorkspaceHandle*>(chosen)->workspace_id;
    EXPECT_EQ(got, row.expected) << row.label;
  }
}

}  // namespace
