// The road's world: everything the road build of the program reaches, started for one road test and
// torn down by itself when the test closes this program's standard input (or dies).
//
//   road_world PROGRAM SCENARIO [--person]
//
// PROGRAM is the road build (zephlin-desktop-road), SCENARIO the back-end tool's scenario (JSON).
// With --person it is the world of `scripts/run.sh --world` (try_world.mjs), where a person walks
// the road and every step succeeds until a move is asked for: the registry's proxy never crawls
// (its pulls still take a few seconds, so the install's progress is seen moving), and the code
// host serves a v0.3.2 that starts from the first (not named the latest, so the install lays out
// v0.3.1 and its first start updates it).
// It starts this machine's Podman behind a private service with the compose stand-in first on PATH
// and the test images of v0.3.1 and v0.3.2 in place (the database on this machine's PostgreSQL 15),
// a local registry behind a throttling proxy holding v0.3.1's images (each the test image with a
// layer of its own size on top, so the pulls end one by one; the proxy crawls until `release`), the
// fake code host serving v0.3.1 alone (its image list naming the images behind the proxy, so the
// installation pulls them) until v0.3.2 is published, the fake back-end tool with SCENARIO, and a
// fake telemetry intake, and the program's own update feed on the code host, signed with a key made
// for the world. It lays out a program folder (a copy of PROGRAM with the tool's cli-bundle
// beside it) and writes the settings file the road build reads. Then it prints
// one JSON line and waits:
//   {"program": the copy to start, "env": the variables the program needs (engine, settings file),
//    "folder": the world's folder, "host": the code host's address, "intake": the intake's address}
// Each later line on standard input is a command, answered by one JSON line:
//   requests     {"intake": the paths the intake was asked, "host": the paths the code host was asked}
//   containers   {"containers": the names of every container the engine holds, running or not}
//   containers running   {"containers": the names of the running ones}
//   release      {"released": true}: the registry's proxy stops crawling
//   cut, mend    {"cut": true or false}: the registry's proxy drops every connection and refuses
//                new ones (the registry gone away), or lets them through again
//   publish TAG  {"latest": TAG}: the code host serves release TAG (its images the test images in
//                place) and names it the latest from now on; `publish TAG failing`, a release
//                of that tag whose migration fails, so its start does
//   serve TAG    {"served": TAG}: as publish, but the latest release stays what it was (an update
//                to TAG finds it, an install does not); `serve TAG failing` too
//   offer-app VERSION   {"offered": VERSION, "mark": the text the installer ends with}: the
//                program's update feed (which offered nothing newer until then) offers VERSION, its
//                installer the program with that text after it, signed with the world's own key
//   sql STATEMENT   {"out": what psql printed}: one statement in the database container (started
//                if need be)
//   image SERVICE   {"image": the image of that service's container}
//   env SERVICE     {"env": the environment of that service's running container, name to value}
//   starts       {"starts": every container start the engine recorded, in order, each
//                {"image", "name"}}
//   fetched TAG  {"archive": how many times the code host was asked for TAG's source archive}
//   build        {"line": the build line the program was built with}
// A command that fails answers {"error": why}.
// Everything listens on 127.0.0.1 only.

#include "installation/distribution.h"
#include "platform/crypto/crypto.h"
#include "platform/process/process.h"
#include "testing/build_line.h"
#include "testing/compose_world.h"
#include "testing/fake_back_end_tool.h"
#include "testing/fake_intake.h"
#include "testing/fake_release_host.h"
#include "testing/local_registry.h"
#include "testing/postgres_image.h"
#include "testing/test_release.h"
#include "testing/throttling_proxy.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
namespace testing = zephlin::testing;
namespace installation = zephlin::installation;

constexpr std::string_view road_installation_id = "5e1f0c2a-7b3d-4c8e-9a61-2f4b8d0e6c17";
constexpr std::string_view first_tag = "v0.3.1";
constexpr std::string_view update_tag = "v0.3.2";

int fail(const std::string& why) {
    std::cerr << "road_world: " << why << "\n";
    std::cout << json{{"error", why}}.dump() << std::endl;
    return 1;
}

std::string read_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Pushes each image of `tag`'s list to the registry: the test image with a layer of random bytes
// on top, of a size of its own (half a MiB more for each service), so the pulls end one after the
// other. Answers the image list entries naming them behind `pull_from` (the proxy's address).
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> push_release_images(
    const testing::ComposeWorld& world, const std::string& registry, const std::string& pull_from, std::string_view tag) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::future<std::expected<void, std::string>>> pushes;
    std::size_t index = 0;
    for (const auto& [service, local] : testing::test_image_list_entries(tag)) {
        const auto context = world.folder() / "contexts" / service;
        stdfs::create_directories(context);
        std::string bytes((++index) * 512 * 1024, '\0');
        std::mt19937_64 random(index);
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + at, &word, 8);
        }
        std::ofstream(context / "filler", std::ios::binary) << bytes;
        std::ofstream(context / "Containerfile") << "FROM " << local << "\nCOPY filler /filler\n";
        const std::string path = "/zephlin-test/" + service + ":" + std::string(tag);
        entries.emplace_back(service, pull_from + path);
        pushes.push_back(std::async(std::launch::async, [&world, context, pushed = registry + path]()
                                                            -> std::expected<void, std::string> {
            for (std::vector<std::string> step :
                 {std::vector<std::string>{"build", "--quiet", "-f", (context / "Containerfile").string(), "-t", pushed,
                                           context.string()},
                  std::vector<std::string>{"push", "--tls-verify=false", pushed},
                  std::vector<std::string>{"rmi", pushed}}) {
                if (auto done = world.podman(step); !done) return std::unexpected(done.error());
            }
            return {};
        }));
    }
    for (auto& push : pushes)
        if (auto pushed = push.get(); !pushed) return std::unexpected("cannot push a release image: " + pushed.error());
    return entries;
}

// The update feed's signing key, made for this world with the `minisign` tool in `folder`.
class FeedKey {
public:
    static std::expected<FeedKey, std::string> make(const stdfs::path& folder) {
        FeedKey key(folder);
        if (auto made = key.run({"-G", "-W", "-p", key.public_file().string(), "-s", key.secret_file().string()}); !made)
            return std::unexpected(made.error());
        return key;
    }
    // The updater setting: the base64 of the whole public key file.
    std::string setting() const { return zephlin::crypto::base64_encode(read_text(public_file())); }
    // The feed's `signature` of the file `signed_file`: the base64 of the whole signature file.
    std::expected<std::string, std::string> sign(const stdfs::path& signed_file) const {
        const auto signature = folder_ / "payload.minisig";
        std::error_code ec;
        stdfs::remove(signature, ec);
        if (auto signed_ = run({"-S", "-s", secret_file().string(), "-m", signed_file.string(), "-x", signature.string(),
                                "-t", "zephlin road"});
            !signed_)
            return std::unexpected(signed_.error());
        return zephlin::crypto::base64_encode(read_text(signature));
    }

private:
    explicit FeedKey(stdfs::path folder) : folder_(std::move(folder)) {}
    stdfs::path public_file() const { return folder_ / "feed-key.pub"; }
    stdfs::path secret_file() const { return folder_ / "feed-key.sec"; }
    std::expected<void, std::string> run(std::vector<std::string> arguments) const {
        zephlin::process::Command command;
        command.argv = {"minisign"};
        command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
        command.search_path = testing::compose_world_system_path;
        command.time_limit = std::chrono::seconds(120);
        auto output = zephlin::process::run(command);
        if (!output) return std::unexpected("minisign could not start: " + output.error());
        if (!output->status.success()) return std::unexpected("minisign failed: " + output->err + output->out);
        return {};
    }
    stdfs::path folder_;
};

// The feed of the program's own updates: `version` for this platform, its installer at `installer`.
std::string app_feed(std::string_view version, const std::string& installer, const std::string& signature) {
    const json entry = {{"url", installer}, {"signature", signature}};
    return json{{"version", version}, {"platforms", {{"linux-x86_64", entry}}}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
    const bool for_person = argc == 4 && std::string_view(argv[3]) == "--person";
    if (argc != 3 && !for_person) return fail("usage: road_world PROGRAM SCENARIO [--person]");
    const stdfs::path program = argv[1];
    const auto scenario = json::parse(read_text(argv[2]), nullptr, false);
    if (!scenario.is_object()) return fail(std::string("cannot read the scenario ") + argv[2]);

    if (!testing::host_has_postgres()) return fail("postgresql-15 is not installed on this machine");
    // The registry first: the engine's service, started next, reads the registries file it names.
    auto registry = testing::RegistryWorld::start();
    if (!registry) return fail(registry.error().reason);
    // A person's install takes a minute or so, most of it behind the account step, so the install
    // screen still shows its rows moving once the account is done.
    auto proxy = testing::ThrottlingProxy::start(
        std::stoi((*registry)->registry().substr(10)),
        for_person ? testing::ThrottleSettings{.bytes_per_second = 64 * 1024, .round_trip = std::chrono::milliseconds(40)}
                   : testing::ThrottleSettings{.bytes_per_second = 1024 * 1024,
                                               .round_trip = std::chrono::milliseconds(40),
                                               .bytes_per_second_until_release = 4 * 1024});
    if (!proxy) return fail(proxy.error());
    (*registry)->allow_insecure((*proxy)->address());
    auto world = testing::ComposeWorld::start(testing::test_image_references_of_both_tags(first_tag, update_tag));
    if (!world) return fail(world.error().reason);
    if (auto made = testing::make_postgres_image(**world, (*world)->folder() / "postgres-image"); !made)
        return fail(made.error());
    const auto compose_file = testing::test_compose_file_on_postgres();
    if (compose_file.empty()) return fail("the test release's database service is not the one the road replaces");
    auto pulled_entries = push_release_images(**world, (*registry)->registry(), (*proxy)->address(), first_tag);
    if (!pulled_entries) return fail(pulled_entries.error());
    testing::FakeReleaseHost host;
    const auto repository = installation::maker_release_repository();
    const auto archive = testing::make_tar_gz({{"zephlin/docker-compose.yml", compose_file}});
    // A release whose start fails: its migration exits 1, so the server it gates never starts.
    std::string failing_compose_file = compose_file;
    const std::string migration = "${ZEPHLIN_TEST_MIGRATE:-migrate}";
    const auto at = failing_compose_file.find(migration);
    if (at == std::string::npos) return fail("the test release's compose file has no migration the road can fail");
    failing_compose_file.replace(at, migration.size(), "${ZEPHLIN_TEST_MIGRATE:-fail}");
    const auto failing_archive = testing::make_tar_gz({{"zephlin/docker-compose.yml", failing_compose_file}});
    host.serve_release(repository, first_tag, archive, testing::image_list_json(first_tag, *pulled_entries));
    host.serve_latest_release(repository, first_tag);
    if (for_person) host.serve_release(repository, update_tag, archive, testing::test_image_list(update_tag));
    testing::FakeIntake intake;
    testing::FakeBackEndTool tool;
    tool.scenario(scenario);

    // The program runs from a folder of its own, its back-end tool beside it as a build ships it.
    const auto program_copy = tool.program_folder() / "zephlin-desktop";
    std::error_code ec;
    stdfs::copy_file(program, program_copy, stdfs::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy " + program.string() + ": " + ec.message());

    // The program's own update feed offers nothing newer until `offer-app`.
    auto feed_key = FeedKey::make((*world)->folder());
    if (!feed_key) return fail("cannot make the update feed's key: " + feed_key.error());
    const std::string feed_path = "/app-updates/latest.json";
    const std::string installer_path = "/app-updates/zephlin-desktop";
    host.serve_body(feed_path, app_feed("0.0.1", host.base_url() + installer_path, "none"));

    const auto settings_file = (*world)->folder() / "road-settings.json";
    {
        std::ofstream out(settings_file, std::ios::trunc);
        out << json{{"ZEPHLIN_CODE_HOST_URL", host.base_url()},
                    {"ZEPHLIN_CODE_HOST_API_URL", host.base_url()},
                    {"ZEPHLIN_RELEASE_REPOSITORY", installation::maker_release_repository()},
                    {"ZEPHLIN_ENGINE_DOWNLOAD_BASE_URL", host.base_url()},
                    {"ZEPHLIN_TELEMETRY_INTAKE_URL", intake.url()},
                    {"ZEPHLIN_CLI_RUNTIME_SHA256", tool.runtime_sha256()},
                    {"ZEPHLIN_CLI_SCRIPT_SHA256", tool.script_sha256()},
                    {"ZEPHLIN_UPDATER_ENDPOINTS", host.base_url() + feed_path},
                    {"ZEPHLIN_UPDATER_PUBKEY", feed_key->setting()},
                    {"ZEPHLIN_UPDATER_INSECURE_TRANSPORT", true}}
                   .dump(2);
        if (!out) return fail("cannot write " + settings_file.string());
    }

    json env = json::object();
    for (const char* name : {"PATH", "CONTAINER_HOST", "CONTAINERS_CONF", "CONTAINERS_STORAGE_CONF",
                             "CONTAINERS_REGISTRIES_CONF", "ZEPHLIN_REAL_PODMAN"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    env["ZEPHLIN_ROAD_SETTINGS_FILE"] = settings_file.string();
    // The apps answer of the back-end tool's scenario names this installation.
    env["ZEPHLIN_INSTALLATION_ID"] = std::string(road_installation_id);
    std::cout << json{{"program", program_copy.string()},
                      {"env", env},
                      {"folder", (*world)->folder().string()},
                      {"host", host.base_url()},
                      {"intake", intake.url()}}
                     .dump()
              << std::endl;

    for (std::string line; std::getline(std::cin, line);) {
        if (line == "requests") {
            json intake_paths = json::array();
            for (const auto& request : intake.requests()) intake_paths.push_back(request.path);
            json host_paths = json::array();
            for (const auto& request : host.requests()) host_paths.push_back(request.path);
            std::cout << json{{"intake", intake_paths}, {"host", host_paths}}.dump() << std::endl;
        } else if (line == "containers" || line == "containers running") {
            std::vector<std::string> arguments = {"ps", "--format", "{{.Names}}"};
            if (line == "containers") arguments.push_back("--all");
            auto names = (*world)->podman(arguments);
            if (!names) {
                std::cout << json{{"error", names.error()}}.dump() << std::endl;
                continue;
            }
            json list = json::array();
            std::istringstream lines(*names);
            for (std::string name; std::getline(lines, name);)
                if (!name.empty()) list.push_back(name);
            std::cout << json{{"containers", list}}.dump() << std::endl;
        } else if (line == "release") {
            (*proxy)->release();
            std::cout << json{{"released", true}}.dump() << std::endl;
        } else if (line == "cut" || line == "mend") {
            (*proxy)->set_cut(line == "cut");
            std::cout << json{{"cut", line == "cut"}}.dump() << std::endl;
        } else if (line.starts_with("publish ") || line.starts_with("serve ")) {
            // "publish TAG", or "publish TAG failing" for a release whose start fails; "serve"
            // leaves the latest release as it was.
            const bool latest = line.starts_with("publish ");
            auto tag = line.substr(latest ? 8 : 6);
            const bool failing = tag.ends_with(" failing");
            if (failing) tag.resize(tag.size() - 8);
            host.serve_release(repository, tag, failing ? failing_archive : archive, testing::test_image_list(tag));
            if (latest) host.serve_latest_release(repository, tag);
            std::cout << json{{latest ? "latest" : "served", tag}}.dump() << std::endl;
        } else if (line.starts_with("offer-app ")) {
            // The installer is the program itself with a line of text after it (still a program
            // that runs), signed; the answer names that line, so the road can see the file replaced.
            const auto version = line.substr(10);
            const std::string mark = "\nzephlin road update " + version + "\n";
            const auto installer = (*world)->folder() / "installer";
            {
                std::ofstream out(installer, std::ios::binary | std::ios::trunc);
                out << read_text(program) << mark;
            }
            auto signature = feed_key->sign(installer);
            if (!signature) {
                std::cout << json{{"error", signature.error()}}.dump() << std::endl;
                continue;
            }
            host.serve_body(installer_path, read_text(installer));
            host.serve_body(feed_path, app_feed(version, host.base_url() + installer_path, *signature));
            std::cout << json{{"offered", version}, {"mark", mark}}.dump() << std::endl;
        } else if (line.starts_with("sql ")) {
            auto out = testing::run_psql(**world, line.substr(4), 600);
            std::cout << (out ? json{{"out", *out}} : json{{"error", out.error()}}).dump() << std::endl;
        } else if (line.starts_with("image ")) {
            auto image = (*world)->service_image(line.substr(6));
            std::cout << (image.empty() ? json{{"error", "no running container of " + line.substr(6)}}
                                        : json{{"image", image}})
                             .dump()
                      << std::endl;
        } else if (line.starts_with("env ")) {
            const auto container = (*world)->service_container(line.substr(4));
            auto listed = container.empty() ? std::expected<std::string, std::string>(std::unexpected("none"))
                                            : (*world)->podman({"inspect", "--format", "{{json .Config.Env}}", container});
            const auto entries = json::parse(listed.value_or(""), nullptr, false);
            if (!entries.is_array()) {
                std::cout << json{{"error", "no environment of a running container of " + line.substr(4)}}.dump() << std::endl;
                continue;
            }
            json variables = json::object();
            for (const auto& entry : entries) {
                const auto text = entry.is_string() ? entry.get<std::string>() : std::string();
                if (const auto equals = text.find('='); equals != std::string::npos)
                    variables[text.substr(0, equals)] = text.substr(equals + 1);
            }
            std::cout << json{{"env", variables}}.dump() << std::endl;
        } else if (line == "starts") {
            // The engine's own record (its events file), so a container since removed is in it too.
            auto events = (*world)->podman({"events", "--stream=false", "--filter", "event=start", "--format", "{{json .}}"});
            if (!events) {
                std::cout << json{{"error", events.error()}}.dump() << std::endl;
                continue;
            }
            json starts = json::array();
            std::istringstream lines(*events);
            for (std::string event; std::getline(lines, event);) {
                const auto record = json::parse(event, nullptr, false);
                if (record.is_object() && record.value("Type", "") == "container")
                    starts.push_back({{"image", record.value("Image", "")}, {"name", record.value("Name", "")}});
            }
            std::cout << json{{"starts", starts}}.dump() << std::endl;
        } else if (line.starts_with("fetched ")) {
            const auto asked = host.requests_for(testing::FakeReleaseHost::archive_path(repository, line.substr(8)));
            std::cout << json{{"archive", asked.size()}}.dump() << std::endl;
        } else if (line == "build") {
            std::cout << json{{"line", testing::expected_build().line}}.dump() << std::endl;
        } else if (!line.empty()) {
            std::cout << json{{"error", "unknown command " + line}}.dump() << std::endl;
        }
    }
    // Standard input closed: the destructors stop every server and empty and stop the engine.
    return 0;
}
