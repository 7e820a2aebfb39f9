/*
 * Checks the framing functions first on bytes in memory, where chunk sizes and failures can be
 * chosen exactly, then through POSIX pipes, where the system decides how reads and writes are
 * split. Input is built by hand with prefix, independently of write_frame, so a mistake shared by
 * reader and writer would still show. MemoryInput plays the source and keeps its position between
 * reads, and next turns each result into text for comparison.
 */
#include "recorder/frames.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

namespace zephlin::recorder {
namespace {

// Accepts any length, also ones write_frame refuses, so tests can announce more than the limit or
// more than they supply.
std::string prefix(std::uint32_t length) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &length, 4);
    return out;
}

// One read as text, so results compare in one expectation: "end", "frame <bytes>", "error <text>".
std::string next(const ReadSome& read) {
    // An empty message gives "frame " with nothing after it, so it stays distinct from "end".
    auto frame = read_frame(read);
    if (!frame) return "error " + frame.error();
    if (!*frame) return "end";
    return "frame " + **frame;
}

// Bytes handed out at most `chunk` at a time; counts what the reader took.
struct MemoryInput {
    std::string data;
    std::size_t chunk = 1 << 20;
    std::size_t taken = 0;

    // The returned callable points back at this object, which must outlive it and stay in place.
    ReadSome reader() {
        return [this](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
            // Once all the data is taken the third term is 0, and a count of 0 is how the reader
            // learns of the end.
            const std::size_t n = std::min({size, chunk, data.size() - taken});
            std::memcpy(buffer, data.data() + taken, n);
            taken += n;
            return n;
        };
    }
};

TEST(Frames, ReadTable) {
    struct Case {
        const char* name;
        std::string input;
        std::expected<std::optional<std::string>, std::string> result;
    };
    const std::string limit(max_message_bytes, 'x');
    const Case cases[] = {
        {"closed at once", "", std::optional<std::string>{}},
        {"two bytes of a prefix", std::string("\x02\x00", 2), std::unexpected("the input closed inside a length prefix")},
        {"three bytes of a prefix", std::string("\x02\x00\x00", 3), std::unexpected("the input closed inside a length prefix")},
        {"a message", prefix(2) + "{}", std::optional<std::string>{"{}"}},
        {"an empty message", prefix(0), std::optional<std::string>{""}},
        {"exactly the limit", prefix(max_message_bytes) + limit, std::optional<std::string>{limit}},
        {"one byte over", prefix(max_message_bytes + 1) + "x", std::unexpected("a 1048577 byte message is over the 1 MiB limit")},
        {"the largest prefix", prefix(0xFFFFFFFF), std::unexpected("a 4294967295 byte message is over the 1 MiB limit")},
        {"a short body", prefix(5) + "{}", std::unexpected("the input closed inside a message")},
    };
    // Chunks of 1 and 3 split the prefix itself: with 3, its four bytes arrive as three and then
    // one. The last size satisfies each request in a single read.
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            MemoryInput input{c.input, chunk};
            auto frame = read_frame(input.reader());
            // Stops the test on a mismatch, so the branches below never take a value from one side
            // and an error from the other.
            ASSERT_EQ(frame.has_value(), c.result.has_value());
            if (frame) {
                EXPECT_EQ(*frame, *c.result);
            } else {
                EXPECT_EQ(frame.error(), c.result.error());
            }
        }
    }
}

TEST(Frames, OverLimitPrefixIsRefusedBeforeTheBody) {
    // The 64 body bytes are there for the taking, so a count of 4 shows that the reader left them
    // alone.
    MemoryInput input{prefix(max_message_bytes + 1) + std::string(64, 'x')};
    EXPECT_FALSE(read_frame(input.reader()));
    EXPECT_EQ(input.taken, 4u);
}

TEST(Frames, ConsecutiveFramesAndReadErrors) {
    // One reader serves all three calls: the first frame uses 5 bytes, the second 6, and the third
    // call finds nothing left.
    MemoryInput input{prefix(1) + "1" + prefix(2) + "22", 1};
    const auto read = input.reader();
    EXPECT_EQ(next(read), "frame 1");
    EXPECT_EQ(next(read), "frame 22");
    EXPECT_EQ(next(read), "end");

    const ReadSome broken = [](char*, std::size_t) -> std::expected<std::size_t, std::string> {
        return std::unexpected("Input/output error (os error 5)");
    };
    // The source's own error comes back unchanged, without a prefix or one of the framing texts.
    EXPECT_EQ(read_frame(broken).error(), "Input/output error (os error 5)");
}

TEST(Frames, Write) {
    std::string out;
    const WriteAll collect = [&out](std::string_view bytes) -> std::expected<void, std::string> {
        out.append(bytes);
        return {};
    };
    ASSERT_TRUE(write_frame(collect, R"({"ok":true})"));
    // The JSON is 11 bytes, hence 0x0b. The explicit 4 keeps the zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(out, std::string("\x0b\x00\x00\x00", 4) + R"({"ok":true})");

    out.clear();
    ASSERT_TRUE(write_frame(collect, std::string(max_message_bytes, 'x')));
    EXPECT_EQ(out.size(), max_message_bytes + 4u);
    out.clear();
    EXPECT_EQ(write_frame(collect, std::string(max_message_bytes + 1, 'x')).error(),
              "a 1048577 byte message is over the 1 MiB limit");
    EXPECT_TRUE(out.empty());
}

TEST(Frames, OverPipes) {
    int to_reader[2];
    ASSERT_EQ(::pipe(to_reader), 0);
    // Larger than a pipe's buffer, so the writer's partial writes and the reader's short reads
    // both happen.
    const std::string big(300'000, 'b');
    // Writing needs its own thread: once the pipe is full, write blocks until someone reads, so a
    // single thread would wait for itself.
    std::thread writer([&] {
        auto write = descriptor_writer(to_reader[1]);
        EXPECT_TRUE(write_frame(write, big));
        EXPECT_TRUE(write_frame(write, "{}"));
        ::close(to_reader[1]);
    });
    auto read = descriptor_reader(to_reader[0]);
    EXPECT_EQ(next(read), "frame " + big);
    EXPECT_EQ(next(read), "frame {}");
    // Arrives only because the writer closes its end after the second frame; with that end open,
    // the read would block.
    EXPECT_EQ(next(read), "end");
    writer.join();
    ::close(to_reader[0]);

    // A reader that went away is a write error, not a signal that ends the process.
    int gone[2];
    ASSERT_EQ(::pipe(gone), 0);
    ::close(gone[0]);
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    auto failed = write_frame(descriptor_writer(gone[1]), "{}");
    // Restored before the assertions, because a failing ASSERT leaves the test at once and would
    // otherwise leave the signal ignored for later tests.
    std::signal(SIGPIPE, previous);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Broken pipe (os error 32)");
    ::close(gone[1]);
}

}  // namespace
}  // namespace zephlin::recorder
