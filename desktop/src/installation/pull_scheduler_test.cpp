/*
 * Drives the scheduler with a fake podman whose answers each test scripts, and judges it by what
 * the fake logged and which events the fake app received. `play` writes the rules and has to come
 * before the call. `run` blocks for the answer, while `run_async` leaves the test free to create
 * release files, wait for pulls to start or raise the start generation. Holding pulls on files
 * lets a test decide the order of events instead of guessing at times. Afterwards the logs show
 * which images were inspected, started and ended.
 */
#include "installation/pull_scheduler.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "engine/test_helpers.h"
#include "platform/app/fake/fake_app.h"
#include "testing/gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <future>
#include <numeric>
#include <thread>

namespace zephlin::installation {
namespace {

using namespace std::chrono_literals;
using engine::testing::FakeTools;
using Json = nlohmann::json;

// One pull process as the fake engine logged it.
struct PullRun {
    std::string image;
    // Both times are seconds since the epoch on the system clock, the scale of `freed_at` in the
    // first test, which is compared with logged start times.
    double started = 0;
    double ended = 0;
};

std::vector<std::string> refs(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back("ghcr.example/zephlin/image-" + std::to_string(i) + ":v1");
    return out;
}

// Fake podman with Plain pulls (its compose help fails) of images it does not have, unless a rule
// of the test answers first.
class Scheduler : public ::testing::Test {
protected:
    void SetUp() override {
        tools.install("podman");
        engine::set_probe_time_limit_for_testing(20s);
    }
    void play(Json rules, Json probe = Json::array({{{"args", {"compose", "pull", "--help"}}, {"exit", 125}}})) {
        // Order matters, because the first rule that fits answers. A test that lists its own
        // `image inspect` rule with exit 0 thereby overrides the exit 1 appended below, which
        // makes images count as missing.
        for (auto& rule : probe) rules.push_back(rule);
        rules.push_back({{"prefix", {"image", "inspect"}}, {"exit", 1}});
        tools.scenario("podman", {{"rules", std::move(rules)}});
    }
    static Json pull(const std::string& image, Json then) {
        then["args"] = {"pull", image};
        return then;
    }

    std::expected<void, commands::Problem> run(const std::vector<std::string>& images, std::size_t parallelism) {
        PullMetrics metrics;
        return pull_images_with_progress(images, parallelism, runtime, *app, cancellation, metrics);
    }
    std::future<std::expected<void, commands::Problem>> run_async(std::vector<std::string> images, std::size_t parallelism) {
        // The list is moved into the task because the scheduler works on a span of it. A future
        // from std::async waits in its destructor, so the task has ended before the fixture goes
        // away, even when a failed ASSERT leaves the test early.
        return std::async(std::launch::async, [this, images = std::move(images), parallelism] { return run(images, parallelism); });
    }

    std::vector<Json> lines_of(const char* file) const {
        std::vector<Json> out;
        // A log that does not exist yet gives a stream that reads nothing and so an empty list.
        // Tests that poll before the first call, or expect no call at all, rely on this.
        std::ifstream in(tools.scenarios() / file);
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    // Pull processes that started, in the order they started.
    std::vector<std::string> started_pulls() const {
        std::vector<std::string> out;
        for (const auto& call : lines_of("calls.jsonl"))
            if (call["argv"][0] == "pull") out.push_back(call["argv"][1]);
        return out;
    }
    std::vector<PullRun> ended_pulls() const {
        std::vector<PullRun> out;
        // A killed pull logs no end, so the length of this list tells how many pulls ran to their
        // own end.
        for (const auto& end : lines_of("ends.jsonl"))
            if (end["argv"][0] == "pull") out.push_back({end["argv"][1], end["started"], end["ended"]});
        std::sort(out.begin(), out.end(), [](const PullRun& a, const PullRun& b) { return a.started < b.started; });
        return out;
    }
    std::vector<std::string> inspected() const {
        std::vector<std::string> out;
        for (const auto& call : lines_of("calls.jsonl"))
            if (call["argv"][0] == "image") out.push_back(call["argv"][2]);
        return out;
    }
    static std::size_t most_at_once(const std::vector<PullRun>& runs) {
        std::size_t most = 0;
        for (const auto& run : runs) {
            // How many were running at the moment this one started.
            const auto at = run.started;
            // The number of running pulls rises just when one starts, so looking at the start
            // times is enough to find the peak. The end is exclusive: for pulls over 0-2, 1-3 and
            // 3-4 the counts are 1, 2 and 1, so the peak is 2.
            most = std::max<std::size_t>(most, std::count_if(runs.begin(), runs.end(), [&](const PullRun& other) {
                                                   return other.started <= at && at < other.ended;
                                               }));
        }
        return most;
    }
    // The `downloads` figures of every progress event, in order.
    std::vector<Json> downloads() const {
        std::vector<Json> out;
        for (const auto& event : app->emitted_events())
            if (event.event == "setup:progress") out.push_back(Json::parse(event.payload_json)["downloads"]);
        return out;
    }
    // Waits (safety net 30 s) until the fake has logged what the test waits for.
    template <class Condition>
    void await(Condition condition, const char* what) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            // A failed ASSERT returns from `await` alone; the test that called it goes on with its
            // next statement.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "gave up waiting: " << what;
            std::this_thread::sleep_for(10ms);
        }
    }

    FakeTools tools;
    const engine::ContainerRuntime runtime{.engine = engine::Engine::podman};
    std::shared_ptr<app::fake::FakeApp> app = app::fake::FakeApp::create();
    // Must be declared before `cancellation`, which binds a reference to it. Both hold 7, so
    // nothing is cancelled until a test raises this one to 8.
    std::atomic<std::uint64_t> start_generation{7};
    PullCancellation cancellation{start_generation, 7};
};

TEST_F(Scheduler, RunsAtMostParallelismPullsAtOnceAndStartsWaitingImagesInListOrderAsPullsEnd) {
    struct Case {
        std::size_t images;
        std::size_t parallelism;
        std::size_t workers;
    };
    // The third number is the count of workers expected: more images than the parallelism, fewer
    // images, and a parallelism of 0 that still gives one.
    for (const auto& c : {Case{6, 4, 4}, Case{2, 4, 2}, Case{3, 0, 1}}) {
        SCOPED_TRACE(std::to_string(c.images) + " images, parallelism " + std::to_string(c.parallelism));
        // The checks below count lines in these logs, so lines left from the case before would
        // make the first wait end on wrong figures. The new app likewise starts without events.
        for (const char* log : {"calls.jsonl", "ends.jsonl"}) std::filesystem::remove(tools.scenarios() / log);
        app = app::fake::FakeApp::create();
        const auto images = refs(c.images);
        // Every pull is held until the test lets it go, so the test decides when a worker comes free.
        const auto release = [&](std::size_t i) { return tools.root() / ("release-" + std::to_string(c.images) + "-" + std::to_string(i)); };
        Json rules = Json::array();
        for (std::size_t i = 0; i < images.size(); ++i) rules.push_back(pull(images[i], {{"wait_for", release(i).string()}}));
        play(rules);

        auto answer = run_async(images, c.parallelism);
        await([&] { return started_pulls().size() == c.workers; }, "the first pulls to start");
        // That many run at once: all of them are held.
        EXPECT_TRUE(ended_pulls().empty());
        auto first = started_pulls();
        // The first workers start their processes side by side, so their order in the log is open;
        // the set of images is not.
        std::sort(first.begin(), first.end());
        EXPECT_EQ(first, std::vector<std::string>(images.begin(), images.begin() + c.workers));

        // With 6 images and 4 workers, releasing image 0 lets image 4 start and releasing image 1
        // lets image 5 start. Releases 2 to 5 have no image left to wait for and just let the
        // pulls end.
        for (std::size_t i = 0; i < images.size(); ++i) {
            // Taken before the release file exists, so a call for the next image with an earlier
            // start time proves that it did not wait for a free worker.
            const double freed_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            std::ofstream(release(i)).put('\n');
            const std::size_t next = i + c.workers;
            if (next >= images.size()) continue;
            // The worker that came free takes the next image in the list, and no image started before one came free.
            await([&] { return started_pulls().size() == next + 1; }, "the next pull to start");
            EXPECT_EQ(started_pulls().back(), images[next]);
            for (const auto& call : lines_of("calls.jsonl")) {
                // Compares the last argument, so any logged call that ends in the image name is
                // checked, not just the pull.
                if (call["argv"].back() == images[next]) {
                    EXPECT_GE(call["started"].get<double>(), freed_at) << call.dump();
                }
            }
        }
        auto pulled = answer.get();
        ASSERT_TRUE(pulled) << commands::describe_problem(pulled.error());
        EXPECT_EQ(ended_pulls().size(), c.images);
        EXPECT_LE(most_at_once(ended_pulls()), c.workers);

        // The window saw 0 of N first, then every finished image, ending at N of N.
        const auto figures = downloads();
        ASSERT_FALSE(figures.empty());
        EXPECT_EQ(figures.front(), Json::parse(R"({"done":0,"total":)" + std::to_string(c.images) + R"(,"bytes":0,"pulling":[]})"));
        std::vector<std::size_t> done;
        // Several events can carry the same `done`, so repeats are folded: 0, 0, 1, 1, 2 becomes
        // 0, 1, 2. The result must equal 0 to N, which fails on a skipped number as well as on a
        // step back.
        for (const auto& f : figures)
            if (done.empty() || done.back() != f["done"]) done.push_back(f["done"]);
        std::vector<std::size_t> counted(c.images + 1);
        std::iota(counted.begin(), counted.end(), 0);
        EXPECT_EQ(done, counted);
        EXPECT_EQ(figures.back()["pulling"], Json::array());
    }
}

TEST_F(Scheduler, NoImagesIsOneEventAndSuccess) {
    play(Json::array());
    ASSERT_TRUE(run({}, 4));
    // With no images there is no worker to report anything, so the single event is the one sent
    // before the threads start.
    EXPECT_EQ(downloads(), std::vector<Json>{Json::parse(R"({"done":0,"total":0,"bytes":0,"pulling":[]})")});
    EXPECT_TRUE(lines_of("calls.jsonl").empty());
}

TEST_F(Scheduler, ImagesTheEngineHasCountAsDoneWithoutAPull) {
    const auto images = refs(3);
    // This rule comes before the failing one that `play` appends, so each image is found in the
    // engine.
    play(Json::array({{{"prefix", {"image", "inspect"}}, {"exit", 0}}}));
    ASSERT_TRUE(run(images, 4));
    EXPECT_TRUE(started_pulls().empty());
    const auto figures = downloads();
    ASSERT_FALSE(figures.empty());
    auto end = figures.back();
    end.erase("bytesPerSecond");  // 0 once the checks took half a second
    EXPECT_EQ(end, Json::parse(R"({"done":3,"total":3,"bytes":0,"pulling":[]})"));
    for (const auto& f : figures) {
        EXPECT_EQ(f["bytes"], 0);
        // The rate may be missing from an event; `value` then gives 0, so this accepts a missing
        // rate or one of 0.
        EXPECT_EQ(f.value("bytesPerSecond", 0), 0);
    }
}

TEST_F(Scheduler, AFailureStaysTheAnswerOverALaterStopThatEndsTheRunningPulls) {
    const auto images = refs(6);
    const auto release = tools.root() / "release";
    Json rules = Json::array();
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Image 2 is the one that fails. Images 0, 1 and 3 hold the other three workers, and the
        // failed worker takes nothing more, so images 4 and 5 stay waiting.
        if (i == 2) {
            rules.push_back(pull(images[i], {{"stderr", "Error: initializing source: manifest unknown\n"}, {"exit", 1}}));
        } else {
            // Held until killed (the release never comes).
            rules.push_back(pull(images[i], {{"wait_for", release.string()}}));
        }
    }
    play(rules);

    zephlin::testing::Gate failure_stored;
    // The hook captures the gate by reference and outlives this test as a global, which is why it
    // is removed once the answer is there.
    set_after_pull_failure_for_testing([&] { failure_stored.open(); });
    auto answer = run_async(images, 4);
    failure_stored.wait();
    // Without this wait the Stop could end a worker before its pull reached the log, and the list
    // of four started images below would come up short.
    await([&] { return started_pulls().size() == 4; }, "the three others to start");
    start_generation += 1;  // Stop, after the failure
    auto pulled = answer.get();
    set_after_pull_failure_for_testing({});

    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error(), commands::make_problem_with_detail(std::string(engine::missing_image_sentence),
                                                                 "Error: initializing source: manifest unknown"));
    // The three others were killed by the Stop (a killed fake logs no end); the waiting two never started.
    auto started = started_pulls();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, std::vector<std::string>(images.begin(), images.begin() + 4));
    // The one logged end belongs to the failed pull, which exited by itself.
    EXPECT_EQ(ended_pulls().size(), 1u);
    // The engine is asked for an image before it is pulled, so a missing inspection shows that no
    // worker took the image at all.
    for (const auto& image : inspected()) EXPECT_NE(image, images[4]);
}

TEST_F(Scheduler, StopEndsRunningPullsAtOnceAndStartsNoWaitingImage) {
    const auto images = refs(5);
    const auto release = tools.root() / "release";
    Json rules = Json::array();
    for (const auto& image : images) rules.push_back(pull(image, {{"wait_for", release.string()}}));
    play(rules);

    auto answer = run_async(images, 2);
    await([&] { return started_pulls().size() == 2; }, "two pulls to start");
    start_generation += 1;  // Stop; the release never comes, so only the kill ends the two
    auto pulled = answer.get();

    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error(), commands::make_problem(std::string(cancelled_by_stop_sentence)));
    // No end in the log means that both pulls were killed rather than left to finish.
    EXPECT_EQ(ended_pulls().size(), 0u);
    auto started = started_pulls();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, std::vector<std::string>(images.begin(), images.begin() + 2));
    // One inspection for each of the two images taken; the three waiting ones did not even get
    // that far.
    EXPECT_EQ(inspected().size(), 2u);
}

TEST_F(Scheduler, JsonProgressShowsGrowingBytesInTheWindow) {
    const std::string image = "ghcr.example/zephlin/zephlin-server:v1";
    const auto layer = [](const std::string& id, const std::string& text, std::optional<int> current = std::nullopt,
                          std::optional<int> total = std::nullopt) {
        Json line = {{"id", id}, {"parent_id", "server"}, {"text", text}};
        if (current) line["current"] = *current;
        if (total) line["total"] = *total;
        // The delay on each of the six lines spreads the download over more than half a second,
        // long enough for a rate to appear in the figures.
        return Json{{"text", line.dump() + "\n"}, {"delay", 0.3}};
    };
    // The sums after each line are 100, 100, 600, 800, 800 and 1100 bytes. Layer b is announced
    // without a size on the second line, when the image's size of 1000 is already known, and gets
    // its 500 on the fourth.
    const Json lines = Json::array({layer("a", "Downloading", 100, 1000), layer("b", "Waiting"),
                                    layer("a", "Downloading", 600, 1000), layer("b", "Downloading", 200, 500),
                                    layer("a", "Download complete"), layer("b", "Downloading", 500, 500)});
    const std::vector<std::string> compose_json_pull = {"compose", "--progress", "json", "--project-name",
                                                        "zephlin-image-pull", "-f", "-", "pull", "--policy", "missing"};
    // The second list replaces the default probe that fails. Its help texts offer `--policy` with
    // "missing" and `--progress` with "json", which leads the pull to the compose command above
    // instead of a plain `podman pull`.
    play(Json::array({{{"args", compose_json_pull}, {"lines", lines}}}),
         Json::array({{{"args", {"compose", "pull", "--help"}}, {"stdout", "--policy string  (\"missing\"|\"always\")"}},
                      {{"args", {"compose", "--help"}}, {"stdout", "--progress string  (auto, tty, plain, json, quiet)"}}}));

    ASSERT_TRUE(run({image}, 4));
    const auto figures = downloads();
    ASSERT_GE(figures.size(), 3u);
    auto end = figures.back();
    EXPECT_TRUE(end.contains("bytesPerSecond")) << "bytes arrived over more than half a second";
    end.erase("bytesPerSecond");
    // 1100 is 600 for layer a plus 500 for layer b: the end status of a does not raise its bytes
    // to its size of 1000.
    EXPECT_EQ(end, Json::parse(R"({"done":1,"total":1,"bytes":1100,"pulling":[]})"));
    std::uint64_t last = 0;
    bool partway = false;
    bool sized = false;
    for (const auto& f : figures) {
        const std::uint64_t bytes = f["bytes"];
        EXPECT_GE(bytes, last) << "bytes went down";
        last = bytes;
        // The checks below concern the time before the image is done; the final event has an empty
        // `pulling` list.
        if (f["done"] != 0) continue;
        if (bytes > 0 && bytes < 1100) partway = true;
        for (const auto& entry : f["pulling"]) {
            EXPECT_EQ(entry["name"], "Zephlin server");
            // With a single image, its own bytes must equal the overall sum in the same event.
            EXPECT_EQ(entry["bytes"], bytes);
            // Once the image's size is known it stays, also while a new layer's size is not.
            if (entry.contains("size")) sized = true;
            else EXPECT_FALSE(sized) << f.dump();
        }
    }
    // The loop would pass without a single event from the middle of the pull, so the two flags
    // prove that it saw partial bytes and a size.
    EXPECT_TRUE(partway) << "no event showed bytes between 0 and the end";
    EXPECT_TRUE(sized);
}

}  // namespace
}  // namespace zephlin::installation
