#pragma once
// The test release: a release of the stack whose services run on the test images, for tests that
// prepare and start a real installation with this machine's Podman and the compose stand-in
// (testing/compose_world.h).
//
// Its compose file is testing/compose/docker-compose.yml: the stack's services (postgres, migrate,
// server, worker, agent-computer, supervisor and, under the profile `harness`, agent-harness), each
// running a role of the test images' /bin/zephlin-test (testing/compose/zephlin-test). The server
// publishes SERVER_PORT (the API: /health, /api/capabilities, /api/desktop/connection-failure) and
// APP_PORT (the web app: /, /health, /api/capabilities) on 127.0.0.1; the others sleep until they
// are stopped. `.env` settings change a service's role (ZEPHLIN_TEST_<SERVICE>, e.g.
// ZEPHLIN_TEST_WORKER=exit) and the names the server prints at its start (ZEPHLIN_TEST_SERVER_PRINT).
//
// Its image list names every service of a release's image list; every reference of the release is
// a tag of one and the same test image, which the compose world puts in place before a test runs.

#include "testing/build_paths.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephlin::testing {

class FakeReleaseHost;

inline constexpr std::string_view test_release_tag = "v0.3.2";

inline std::filesystem::path compose_stand_in_folder() {
    return source_dir() / "testing" / "compose";
}

// (service, reference) of the image list: the release's seven services under localhost/zephlin-test.
inline std::vector<std::pair<std::string, std::string>> test_image_list_entries(std::string_view tag = test_release_tag) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const char* service : {"server", "supervisor", "agent-computer", "agent-bot", "agent-langgraph",
                                "agent-claude-sdk", "agent-langgraph-agui"})
        entries.emplace_back(service, "localhost/zephlin-test/" + std::string(service) + ":" + std::string(tag));
    return entries;
}

// Every reference the release uses: the image list's and the compose file's own (postgres and the
// harness default), in that order.
inline std::vector<std::string> test_image_references(std::string_view tag = test_release_tag) {
    std::vector<std::string> references;
    for (auto& [service, reference] : test_image_list_entries(tag)) references.push_back(std::move(reference));
    references.emplace_back("localhost/zephlin-test/postgres:16");
    references.emplace_back("localhost/zephlin-test/agent-harness:latest");
    return references;
}

// The compose file's bytes.
std::string test_compose_file();
// The image list `container-images.json` of the release.
std::string test_image_list(std::string_view tag = test_release_tag);
// The tag's source archive as the code host serves it: the compose file under a top folder.
std::string test_release_archive();

// Serves the release on the fake code host for the maker's release repository: the latest-release
// answer naming `tag`, the tag's archive and its image list. The test points the program at the
// host (`set_code_host_url_for_testing`, `set_code_host_api_url_for_testing`).
void serve_test_release(FakeReleaseHost& host, std::string_view tag = test_release_tag);

}  // namespace zephlin::testing
