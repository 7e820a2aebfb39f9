// The frame reader and the host loop over the seed corpus in fuzz_corpus/ and deterministic
// mutations of it (bit flips, byte changes, insertions, deletions, cuts, rewritten length
// prefixes), read in varying chunk sizes. Whatever the bytes, the reader either gives frames that
// re-encode to exactly the input, or stops with one of its refusals having taken no more than it
// should; the loop answers exactly the frames that parse, each with the answer its type calls for,
// and ends with 0 only at a clean end.

#include "recorder/frames.h"
#include "recorder/recorder_host.h"
#include "testing/build_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace zephlin::recorder {
namespace {

const std::string allowed = "chrome-extension://hbkdpmagfleocnijhkbpamdgoflecnij/";

std::vector<std::pair<std::string, std::string>> load_corpus() {
    std::vector<std::pair<std::string, std::string>> seeds;
    const auto folder = zephlin::testing::source_dir() / "src" / "recorder" / "fuzz_corpus";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(entry.path().filename().string(),
                           std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

std::string mutate(std::string data, std::mt19937& rng) {
    auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const int steps = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < steps; ++i) {
        switch (pick(6)) {
            case 0:
                if (!data.empty()) data[pick(data.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1:
                if (!data.empty()) data[pick(data.size())] = static_cast<char>(pick(256));
                break;
            case 2:
                data.insert(data.begin() + static_cast<std::ptrdiff_t>(pick(data.size() + 1)), static_cast<char>(pick(256)));
                break;
            case 3:
                if (!data.empty()) data.erase(data.begin() + static_cast<std::ptrdiff_t>(pick(data.size())));
                break;
            case 4:
                data.resize(pick(data.size() + 1));
                break;
            case 5: {
                // A prefix near the interesting lengths: the rest of the input, the limit, zero.
                const std::uint32_t choices[] = {0,
                                                 static_cast<std::uint32_t>(data.size() > 4 ? data.size() - 4 : 0),
                                                 static_cast<std::uint32_t>(data.size()), max_message_bytes,
                                                 max_message_bytes + 1, 0xFFFFFFFFu};
                const auto length = choices[pick(std::size(choices))];
                if (data.size() < 4) data.resize(4);
                std::memcpy(data.data(), &length, 4);
                break;
            }
        }
    }
    return data;
}

struct ChunkedInput {
    const std::string& data;
    std::mt19937& rng;
    std::size_t taken = 0;

    ReadSome reader() {
        return [this](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
            const std::size_t chunk = std::uniform_int_distribution<std::size_t>(1, 9)(rng);
            const std::size_t n = std::min({size, chunk, data.size() - taken});
            std::memcpy(buffer, data.data() + taken, n);
            taken += n;
            return n;
        };
    }
};

std::string frame_of(std::string_view body) {
    std::string out;
    const WriteAll collect = [&out](std::string_view bytes) -> std::expected<void, std::string> {
        out.append(bytes);
        return {};
    };
    EXPECT_TRUE(write_frame(collect, body));
    return out;
}

bool is_over_limit_refusal(const std::string& error) {
    constexpr std::string_view tail = " byte message is over the 1 MiB limit";
    if (!error.starts_with("a ") || !error.ends_with(tail)) return false;
    const auto digits = error.substr(2, error.size() - 2 - tail.size());
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
           std::stoull(digits) > max_message_bytes;
}

// The reader's properties on one input.
void check_reader(const std::string& input, std::mt19937& rng) {
    ChunkedInput source{input, rng};
    const auto read = source.reader();
    std::string reencoded;
    for (;;) {
        auto frame = read_frame(read);
        if (frame && !*frame) {
            ASSERT_EQ(reencoded, input);
            return;
        }
        if (frame) {
            ASSERT_LE((*frame)->size(), max_message_bytes);
            reencoded += frame_of(**frame);
            ASSERT_TRUE(input.starts_with(reencoded));
            continue;
        }
        const auto rest = input.size() - reencoded.size();
        ASSERT_TRUE(input.starts_with(reencoded));
        if (frame.error() == "the input closed inside a length prefix") {
            ASSERT_TRUE(rest >= 1 && rest <= 3) << rest;
        } else if (frame.error() == "the input closed inside a message") {
            ASSERT_EQ(source.taken, input.size());
        } else {
            ASSERT_TRUE(is_over_limit_refusal(frame.error())) << frame.error();
            // Only the prefix was taken: the body of a refused frame is never read.
            ASSERT_EQ(source.taken, reencoded.size() + 4);
        }
        return;
    }
}

// The loop's properties on one input: lookups that know of no installation answer every request
// at once with `not-installed`.
void check_loop(const std::string& input, std::mt19937& rng) {
    auto lookups = std::make_shared<HostLookups>();
    lookups->root_known = [] { return false; };
    lookups->stack_answers = [] { return false; };
    lookups->app_address = [] { return std::optional<std::string>{}; };

    // What the loop must answer, worked out from the frames alone.
    std::vector<std::string> expected_answers;
    int expected_exit = 1;
    {
        std::mt19937 copy = rng;
        ChunkedInput source{input, copy};
        const auto read = source.reader();
        for (;;) {
            auto frame = read_frame(read);
            if (!frame) break;
            if (!*frame) {
                expected_exit = 0;
                break;
            }
            auto message = read_host_message(**frame);
            if (!message) break;
            const auto type = message_type(*message);
            expected_answers.push_back(
                type ? host_answer_text(failure_answer(*type, RecorderHostError::not_installed))
                     : std::string(R"({"error":"unknown-message","ok":false})"));
        }
    }

    ChunkedInput source{input, rng};
    std::string out;
    const WriteAll collect = [&out](std::string_view bytes) -> std::expected<void, std::string> {
        out.append(bytes);
        return {};
    };
    const int exit = run_host_loop(allowed, lookups, source.reader(), collect);
    std::string expected_out;
    for (const auto& answer : expected_answers) expected_out += frame_of(answer);
    ASSERT_EQ(exit, expected_exit);
    ASSERT_EQ(out, expected_out);
}

TEST(FrameFuzz, SeedCorpusAndMutations) {
    const auto seeds = load_corpus();
    ASSERT_GE(seeds.size(), 10u) << "the seed corpus is missing";
    // Each worker's diagnostic lines would flood the log; the loop's answers are what is checked.
    ::testing::internal::CaptureStderr();
    std::mt19937 rng(20240611);
    for (const auto& [name, seed] : seeds) {
        SCOPED_TRACE(name);
        check_reader(seed, rng);
        check_loop(seed, rng);
        for (int i = 0; i < 300; ++i) {
            const auto input = mutate(seed, rng);
            SCOPED_TRACE(i);
            check_reader(input, rng);
            check_loop(input, rng);
            if (::testing::Test::HasFatalFailure()) break;
        }
        if (::testing::Test::HasFatalFailure()) break;
    }
    (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace zephlin::recorder
