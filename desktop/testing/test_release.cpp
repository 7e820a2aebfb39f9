/*
 * Builds the test release from the compose file on disk and hands it to the fake host under one
 * tag, so the latest-release answer, archive and image list agree.
 */
#include "testing/test_release.h"

#include "installation/distribution.h"
#include "testing/fake_release_host.h"
#include "testing/temp_home.h"

#include <stdexcept>

namespace zephlin::testing {

std::string test_compose_file() {
    auto text = read_file(compose_stand_in_folder() / "docker-compose.yml");
    // `read_file` gives an empty text on failure; throwing here keeps an empty compose file out of
    // the archive.
    if (text.empty()) throw std::runtime_error("the test release's compose file cannot be read");
    return text;
}

std::string test_image_list(std::string_view tag) { return image_list_json(tag, test_image_list_entries(tag)); }

std::string test_release_archive() { return make_tar_gz({{"zephlin/docker-compose.yml", test_compose_file()}}); }

void serve_test_release(FakeReleaseHost& host, std::string_view tag) {
    const auto repository = installation::maker_release_repository();
    host.serve_latest_release(repository, tag);
    host.serve_release(repository, tag, test_release_archive(), test_image_list(tag));
}

}  // namespace zephlin::testing
