/*
 * Checks the line scanner on small compose texts, then the decision made from a real file in a
 * temporary folder.
 */
#include "installation/compose_services.h"

#include "testing/temp_home.h"

#include <gtest/gtest.h>

namespace zephlin::installation {
namespace {

using zephlin::testing::TempDir;

TEST(ComposeServiceNames, Table) {
    struct Case {
        std::string_view text;
        std::vector<std::string> names;
    };
    // In the "# the stack" case "odd" has three spaces and the last line no colon, so only "app"
    // is left. In the last case the tab before "worker" ends the section, which loses "again" too
    // although it is indented correctly.
    const Case cases[] = {
        {"services:\n  server:\n    image: a\n  worker:\n    image: b\n", {"server", "worker"}},
        {"services:\r\n  \"server\":\r\n  'worker' :\r\n", {"server", "worker"}},
        {"services:\n# a comment\n\n  server:\n    # deeper comment\n  worker:\n", {"server", "worker"}},
        {"services:\n  server:\nvolumes:\n  worker:\n", {"server"}},
        {"services:\n    server:\n    worker:\n", {}},  // four spaces: no names
        {"version: '3'\n  server:\n", {}},
        {"services: # the stack\n  app:\n   odd:\n  no colon\n", {"app"}},
        {"\tservices:\n  server:\n", {}},  // a tab starts a top-level line
        {"services:\n  server:\n\tworker:\n  again:\n", {"server"}},
    };
    for (const auto& c : cases) EXPECT_EQ(compose_service_names(c.text), c.names) << c.text;
}

TEST(ComposeRunsServerOnHost, FromTheFile) {
    // One folder serves all steps; each write replaces the file, and the next call reads it
    // afresh.
    TempDir root;
    EXPECT_FALSE(compose_runs_server_on_host(root.path()));  // missing
    root.write("docker-compose.yml", "services:\n  server:\n  worker:\n");
    EXPECT_FALSE(compose_runs_server_on_host(root.path()));
    // "server" alone is not enough: without "worker" the answer is true.
    root.write("docker-compose.yml", "services:\n  server:\n  app:\n");
    EXPECT_TRUE(compose_runs_server_on_host(root.path()));
    root.write("docker-compose.yml", "services:\n  server:\n  worker:\n  bad: \xFF\n");
    EXPECT_FALSE(compose_runs_server_on_host(root.path()));  // not UTF-8: unreadable
}

}  // namespace
}  // namespace zephlin::installation
