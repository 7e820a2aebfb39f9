/*
 * Tests the amount parser and the row sorting on plain strings, then the whole collection on a
 * temporary root with replaced sources. The first collection test moves one Shell through three
 * states and counts the running-stack probes. The second puts a fake podman behind the engine
 * calls, lets its container listing hang, and checks that both the call and the process it started
 * come to an end.
 */
#include "intelligence/desktop_status.h"

#include "engine/command.h"
#include "engine/test_helpers.h"
#include "state/shell.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace zephlin::intelligence {
namespace {

TEST(MemoryAmount, UnitsAndRefusals) {
    // Values are traced through split, scale and rounding: 123.4 x 1048576 = 129394278.4 gives
    // 129394278, and 2.5 gives 3. "1e400MiB" is refused because "e400MiB" is no unit, not because
    // the number is too large, whereas "99999999999TiB" is a good number whose product is capped.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"123.4MiB / 7.6GiB", 129394278},
        {" 1.5kB ", 1500},
        {"2.5B", 3},
        {"0B", 0},
        {"1KB", 1000},
        {"1GiB", 1073741824},
        {"2TiB", 2199023255552},
        {"+3MB", 3000000},
        {"12TB", std::nullopt},
        {"--", std::nullopt},
        {"-5MiB", std::nullopt},
        {"5 mib", std::nullopt},
        {"MiB", std::nullopt},
        {"1e400MiB", std::nullopt},
        {"99999999999TiB", std::numeric_limits<std::uint64_t>::max()},
        {"1e3MiB", std::nullopt},  // the number ends at the first letter
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_memory_amount(text), bytes) << text;
}

TEST(ContainerStats, SortedIntoTheTwoLists) {
    // One row for each path through the sorter: a leading slash with a CR ending, the right stack,
    // another stack, an unknown name, no tab, and a known name whose amount cannot be read.
    const std::string table =
        "/mystack-server-1\t123.4MiB / 7.6GiB\r\n"
        "k3d-s1-server-0\t10MiB / 1GiB\n"
        "k3d-other-server-0\t10MiB / 1GiB\n"
        "stranger\t1MiB / 1GiB\n"
        "no tab here\n"
        "mystack-server-1\t--\n";
    auto lists = parse_container_stats(table, {"mystack-server-1"}, std::string("s1"));
    ASSERT_EQ(lists.installation.size(), 2u);
    EXPECT_EQ(lists.installation[0].memory_bytes, 129394278u);
    // The second row of the same name is kept as its own entry, with no amount.
    EXPECT_FALSE(lists.installation[1].memory_bytes);
    ASSERT_EQ(lists.intelligence.size(), 1u);
    EXPECT_EQ(lists.intelligence[0].name, "k3d-s1-server-0");
    // With no stack id even the "k3d-" rows belong to nobody.
    EXPECT_TRUE(parse_container_stats(table, {}, std::nullopt).intelligence.empty());
}

TEST(DesktopStatus, NoEngineHeldStackAndUnreadablePorts) {
    zephlin::testing::TempDir root;
    state::Shell shell;
    shell.selected_root.set(root.path());
    StatusSources sources;
    sources.detect_engine = [] { return commands::EngineStatus{.detail = "No container engine yet."}; };
    // The counter shows when the collection asked for a running stack and when it could answer by
    // itself.
    int probes = 0;
    sources.find_running_stack = [&](const auto&, const auto&, std::uint16_t, std::uint16_t) {
        ++probes;
        return std::optional<installation::RunningStack>();
    };
    sources.intelligence_stack_id = [](const auto&) { return std::optional<std::string>(); };

    auto status = collect_desktop_status(shell, true, sources);
    EXPECT_FALSE(status.engine);
    EXPECT_TRUE(status.containers.empty());
    EXPECT_FALSE(status.zephlin_running);
    // No .env has been written at this point and the port still reads 3010, so the ports count as
    // readable and the probe is asked once.
    EXPECT_EQ(status.app_port, 3010);
    EXPECT_EQ(probes, 1);

    // A held stack runs whatever the engine says; no probe is needed.
    shell.held_root.set(root.path());
    // Both slots are needed for a held stack; the root alone would not do.
    shell.running_stack.set(state::HeldStack{root.path(), engine::ContainerRuntime{engine::Engine::podman}});
    status = collect_desktop_status(shell, false, sources);
    EXPECT_TRUE(status.zephlin_held);
    EXPECT_TRUE(status.zephlin_running);
    EXPECT_EQ(probes, 1);

    // Unreadable ports: no app port, running only when held.
    root.write(".env", "APP_PORT=99999\n");
    // The held root stays set, so this also shows that it is not enough without a running stack.
    // The port 99999 does not fit in 16 bits, which makes the file unreadable as ports.
    shell.running_stack.set(std::nullopt);
    status = collect_desktop_status(shell, false, sources);
    EXPECT_FALSE(status.app_port);
    EXPECT_FALSE(status.zephlin_held);
    EXPECT_FALSE(status.zephlin_running);
    EXPECT_EQ(probes, 1);
}

TEST(DesktopStatus, AHungEngineClientGetsTheProbeLimit) {
    engine::testing::FakeTools tools;
    tools.install("podman");
    zephlin::testing::TempDir root;
    // `$!` puts the background sleep's process id in this file, so the test can follow a process
    // that the engine client started and not just the client.
    const auto pid_file = tools.root() / "sleeper.pid";
    // The listing starts a child of its own and never ends by itself.
    const nlohmann::json hang = {{"prefix", {"ps", "--all"}},
                                 {"exec", {"/bin/sh", "-c", "/bin/sleep 300 & echo $! > '" + pid_file.string() + "'; wait"}}};
    // The memory query answers normally, so only the listing hangs. Its row would count as the
    // installation's if the listing had named it.
    tools.scenario("podman", {{"rules",
                               {hang,
                                engine::testing::answer({"stats", "--no-stream", "--format", "{{.Name}}\t{{.MemUsage}}"},
                                                        "stack-server-1\t1MiB / 1GiB\n")}}});
    // The limit must outlast the fake's own start, which writes the sleeper's id: beside both trees'
    // suites 1.5 s ended it first. The hang lasts far longer than the limit and the wait below.
    const auto limit = engine::probe_time_limit();
    engine::set_probe_time_limit_for_testing(std::chrono::seconds(10));
    state::Shell shell;
    shell.selected_root.set(root.path());
    StatusSources sources;
    // Engine, address and response are all given, because the collection needs the first and last
    // for the table and the address for the listing.
    sources.detect_engine = [] {
        return commands::EngineStatus{.engine = engine::Engine::podman,
                                      .address = engine::ContainerRuntime{engine::Engine::podman},
                                      .responding = true};
    };
    sources.find_running_stack = [](const auto&, const auto&, std::uint16_t, std::uint16_t) {
        return std::optional<installation::RunningStack>();
    };
    sources.intelligence_stack_id = [](const auto&) { return std::optional<std::string>(); };

    const auto started = std::chrono::steady_clock::now();
    const auto status = collect_desktop_status(shell, true, sources);
    const auto took = std::chrono::steady_clock::now() - started;
    // Restored before the checks, since a failing ASSERT leaves the test early and would pass the
    // ten seconds on to later tests.
    engine::set_probe_time_limit_for_testing(limit);

    // The bound is loose for slow machines yet well under the 300 seconds of the sleep, so only
    // the limit can have ended the wait.
    EXPECT_LT(took, std::chrono::seconds(120));
    EXPECT_EQ(status.engine, engine::Engine::podman);
    EXPECT_TRUE(status.containers.empty()) << "no names, so no line counts as the installation's";
    // The listing's whole tree was ended, not only the engine client.
    std::ifstream pid_in(pid_file);
    long pid = 0;
    // Without a written id `pid` would stay 0, for which there is no stat file, and the check
    // below would pass without testing anything.
    ASSERT_TRUE(pid_in >> pid);
    // The kill was sent when the status returned; the process may take a moment to be gone.
    auto ended = [&](std::string& line) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        line.clear();
        std::getline(stat, line);
        // The state letter follows the process name, which stands in parentheses and may contain
        // some itself, so the last one is sought. "Z" is a process that has ended and waits to be
        // collected; a missing file leaves the line empty and counts as ended too.
        const auto state_at = line.rfind(')');
        return line.empty() || (state_at != std::string::npos && line.substr(state_at + 2, 1) == "Z");
    };
    std::string line;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !ended(line) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended(line)) << line;
}

}  // namespace
}  // namespace zephlin::intelligence
