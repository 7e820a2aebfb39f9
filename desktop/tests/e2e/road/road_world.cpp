// The road's world: everything the road build of the program reaches, started for one road test and
// torn down by itself when the test closes this program's standard input (or dies).
//
//   road_world PROGRAM SCENARIO
//
// PROGRAM is the road build (zephlin-desktop-road), SCENARIO the back-end tool's scenario (JSON).
// It starts this machine's Podman behind a private service with the compose stand-in first on PATH
// and the test images in place, the fake code host serving the test release, the fake back-end tool
// with SCENARIO, and a fake telemetry intake. It lays out a program folder (a copy of PROGRAM with
// the tool's cli-bundle beside it) and writes the settings file the road build reads. Then it prints
// one JSON line and waits:
//   {"program": the copy to start, "env": the variables the program needs (engine, settings file),
//    "folder": the world's folder, "host": the code host's address, "intake": the intake's address}
// Each later line on standard input is a command, answered by one JSON line:
//   requests     {"intake": the paths the intake was asked, "host": the paths the code host was asked}
//   containers   {"containers": the names of every container the engine holds, running or not}
//   containers running   {"containers": the names of the running ones}
// Everything listens on 127.0.0.1 only.

#include "installation/distribution.h"
#include "testing/compose_world.h"
#include "testing/fake_back_end_tool.h"
#include "testing/fake_intake.h"
#include "testing/fake_release_host.h"
#include "testing/test_release.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
namespace testing = zephlin::testing;
namespace installation = zephlin::installation;

constexpr std::string_view road_installation_id = "5e1f0c2a-7b3d-4c8e-9a61-2f4b8d0e6c17";

int fail(const std::string& why) {
    std::cerr << "road_world: " << why << "\n";
    std::cout << json{{"error", why}}.dump() << std::endl;
    return 1;
}

std::string read_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: road_world PROGRAM SCENARIO");
    const stdfs::path program = argv[1];
    const auto scenario = json::parse(read_text(argv[2]), nullptr, false);
    if (!scenario.is_object()) return fail(std::string("cannot read the scenario ") + argv[2]);

    auto world = testing::ComposeWorld::start();
    if (!world) return fail(world.error().reason);
    testing::FakeReleaseHost host;
    testing::serve_test_release(host);
    testing::FakeIntake intake;
    testing::FakeBackEndTool tool;
    tool.scenario(scenario);

    // The program runs from a folder of its own, its back-end tool beside it as a build ships it.
    const auto program_copy = tool.program_folder() / "zephlin-desktop";
    std::error_code ec;
    stdfs::copy_file(program, program_copy, stdfs::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy " + program.string() + ": " + ec.message());

    const auto settings_file = (*world)->folder() / "road-settings.json";
    {
        std::ofstream out(settings_file, std::ios::trunc);
        out << json{{"ZEPHLIN_CODE_HOST_URL", host.base_url()},
                    {"ZEPHLIN_CODE_HOST_API_URL", host.base_url()},
                    {"ZEPHLIN_RELEASE_REPOSITORY", installation::maker_release_repository()},
                    {"ZEPHLIN_ENGINE_DOWNLOAD_BASE_URL", host.base_url()},
                    {"ZEPHLIN_TELEMETRY_INTAKE_URL", intake.url()},
                    {"ZEPHLIN_CLI_RUNTIME_SHA256", tool.runtime_sha256()},
                    {"ZEPHLIN_CLI_SCRIPT_SHA256", tool.script_sha256()}}
                   .dump(2);
        if (!out) return fail("cannot write " + settings_file.string());
    }

    json env = json::object();
    for (const char* name : {"PATH", "CONTAINER_HOST", "CONTAINERS_CONF", "CONTAINERS_STORAGE_CONF", "ZEPHLIN_REAL_PODMAN"}) {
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
        } else if (!line.empty()) {
            std::cout << json{{"error", "unknown command " + line}}.dump() << std::endl;
        }
    }
    // Standard input closed: the destructors stop every server and empty and stop the engine.
    return 0;
}
