#include "engine/endpoint.h"

#include <gtest/gtest.h>

#include "engine/test_helpers.h"

namespace zephlin::engine {
namespace {

using Kind = EndpointSelector::Kind;
using testing::answer;
using testing::fail;

constexpr const char* not_a_url = "Use a named container context or connection for this endpoint.";
constexpr const char* credentials =
    "Use a named container context or connection; credentials cannot be retained in an endpoint selector.";
constexpr const char* not_one =
    "The container runtime did not identify one connection. Choose an explicit context or connection and try again.";

TEST(EndpointUrl, RefusesAddressesThatAreNotUrlsOrCarryCredentials) {
    struct Case {
        const char* text;
        const char* refusal;  // null: accepted unchanged
    };
    const Case cases[] = {
        {"tcp://10.0.0.5:2376", nullptr},
        {"unix:///var/run/docker.sock", nullptr},
        {"npipe:////./pipe/docker_engine", nullptr},
        {"ssh://deploy@build-host", nullptr},
        {"ssh://deploy:@build-host", nullptr},
        {"tcp://user:secret@10.0.0.5:2376", credentials},
        {"ssh://deploy:hunter2@build-host/run", credentials},
        {"tcp://10.0.0.5:2376?token=abc", credentials},
        {"tcp://10.0.0.5:2376#frag", credentials},
        {"not a url at all", not_a_url},
        {"", not_a_url},
    };
    for (const auto& c : cases) {
        const auto checked = check_endpoint_url(c.text);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(checked.has_value()) << c.text << ": " << checked.error();
            EXPECT_EQ(*checked, c.text);
        } else {
            ASSERT_FALSE(checked.has_value()) << c.text;
            EXPECT_EQ(checked.error(), c.refusal) << c.text;
        }
    }
}

class Endpoint : public ::testing::Test {
protected:
    void SetUp() override {
        tools.install("docker");
        tools.install("podman");
    }
    testing::FakeTools tools;
};

TEST_F(Endpoint, ResolvesFromTheEnvironmentThenFromTheEnginesOwnConfiguration) {
    const std::vector<std::string> default_connection = {"system", "connection", "list", "--format",
                                                         "{{if .Default}}{{.Name}}{{end}}"};
    const std::vector<std::string> inspect_default = {"context", "inspect", "default", "--format",
                                                      "{{.Endpoints.docker.Host}}"};
    tools.scenario("podman", {{"rules", {answer(default_connection, "\n  podman-machine-default \r\n\n")}}});
    tools.scenario("docker", {{"rules",
                               {answer({"context", "show"}, "desktop-linux\n"),
                                answer(inspect_default, "npipe:////./pipe/docker_engine\n")}}});
    struct Case {
        const char* name;
        Engine engine;
        std::map<std::string, std::string> env;
        ContainerRuntime resolved;
    };
    const Case cases[] = {
        {"podman connection variable, blanks kept", Engine::podman, {{"CONTAINER_CONNECTION", " work "}},
         {.engine = Engine::podman, .connection = " work "}},
        {"an empty connection variable is ignored", Engine::podman,
         {{"CONTAINER_CONNECTION", ""}, {"CONTAINER_HOST", "unix:///run/user/1000/podman/podman.sock"}},
         {.engine = Engine::podman, .selector = EndpointSelector{Kind::podman_url, "unix:///run/user/1000/podman/podman.sock"}}},
        {"podman's default connection", Engine::podman, {}, {.engine = Engine::podman, .connection = "podman-machine-default"}},
        {"docker context variable", Engine::docker, {{"DOCKER_CONTEXT", "Default"}},
         {.engine = Engine::docker, .selector = EndpointSelector{Kind::docker_context, "Default"}}},
        {"docker context variable naming default", Engine::docker, {{"DOCKER_CONTEXT", "default"}},
         {.engine = Engine::docker, .selector = EndpointSelector{Kind::docker_host, "npipe:////./pipe/docker_engine"}}},
        {"docker host variable with a user name", Engine::docker, {{"DOCKER_HOST", "ssh://me@build"}},
         {.engine = Engine::docker, .selector = EndpointSelector{Kind::docker_host, "ssh://me@build"}}},
        {"the current docker context", Engine::docker, {},
         {.engine = Engine::docker, .selector = EndpointSelector{Kind::docker_context, "desktop-linux"}}},
    };
    for (const auto& c : cases) {
        for (const auto& [name, value] : c.env) tools.set(name, value);
        const auto resolved = resolve_engine_endpoint({.engine = c.engine});
        ASSERT_TRUE(resolved.has_value()) << c.name << ": " << resolved.error();
        EXPECT_EQ(*resolved, c.resolved) << c.name;
        for (const auto& [name, value] : c.env) tools.set(name, std::nullopt);
    }
    // The queries ran against the default endpoint: no endpoint flags.
    for (const auto& argv : tools.argv_of("docker")) EXPECT_NE(argv.front(), "--context");
}

TEST_F(Endpoint, FailuresAreSentencesForTheUser) {
    tools.scenario("docker", {{"rules", {answer({"context", "show"}, "one\ntwo\n")}}});
    tools.scenario("podman", {{"rules", {fail({"system", "connection", "list", "--format", "{{if .Default}}{{.Name}}{{end}}"}, "boom", 125)}}});
    struct Case {
        const char* name;
        Engine engine;
        std::map<std::string, std::string> env;
        std::string error;
    };
    const Case cases[] = {
        {"two contexts", Engine::docker, {}, not_one},
        {"a failing query", Engine::podman, {},
         "Could not identify the podman runtime selector (exit code: 125). Choose an explicit context or connection and "
         "try again."},
        {"a docker host with a password", Engine::docker, {{"DOCKER_HOST", "tcp://u:p@h:1"}}, credentials},
        {"a docker host that is words", Engine::docker, {{"DOCKER_HOST", "my docker host"}}, not_a_url},
        {"a podman url with a query", Engine::podman, {{"CONTAINER_HOST", "ssh://h/x?secure=1"}}, credentials},
    };
    for (const auto& c : cases) {
        for (const auto& [name, value] : c.env) tools.set(name, value);
        const auto resolved = resolve_engine_endpoint({.engine = c.engine});
        ASSERT_FALSE(resolved.has_value()) << c.name;
        EXPECT_EQ(resolved.error(), c.error) << c.name;
        for (const auto& [name, value] : c.env) tools.set(name, std::nullopt);
    }
}

TEST_F(Endpoint, SelectorLinesMustBeExactlyOneValidLine) {
    struct Case {
        const char* name;
        std::string out_hex;  // raw bytes, so output that is not UTF-8 can be given too
        std::optional<std::string> line;
        std::string error;
    };
    const Case cases[] = {
        {"padded line", "20200a096374780d0a200a", "ctx", ""},  // "  \n\tctx\r\n \n"
        {"only blank lines", "200a0d0a", std::nullopt, not_one},
        {"nothing at all", "", std::nullopt, not_one},
        {"not UTF-8", "6374ff0a", std::nullopt, "The container runtime returned an invalid selector."},
    };
    for (const auto& c : cases) {
        auto rule = answer({"context", "show"}, "");
        rule["stdout_hex"] = c.out_hex;
        tools.scenario("docker", {{"rules", {rule}}});
        const auto line = read_engine_selector({.engine = Engine::docker}, {"context", "show"});
        if (c.line) {
            ASSERT_TRUE(line.has_value()) << c.name << ": " << line.error();
            EXPECT_EQ(*line, *c.line);
        } else {
            ASSERT_FALSE(line.has_value()) << c.name;
            EXPECT_EQ(line.error(), c.error) << c.name;
        }
    }
    std::filesystem::remove(tools.bin() / "docker");
    const auto missing = read_engine_selector({.engine = Engine::docker}, {"context", "show"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("Could not identify the container runtime: ")) << missing.error();
}

TEST_F(Endpoint, AResolvedRuntimeComesBackUnchangedWithoutRunningAnything) {
    const ContainerRuntime resolved[] = {
        {.engine = Engine::docker, .selector = EndpointSelector{Kind::docker_host, "tcp://h:1"}},
        {.engine = Engine::podman, .connection = "zephlin"},
        {.engine = Engine::podman, .selector = EndpointSelector{Kind::podman_url, "unix:///s"}},
    };
    for (const auto& runtime : resolved) EXPECT_EQ(resolve_engine_endpoint(runtime), runtime);
    EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace zephlin::engine
