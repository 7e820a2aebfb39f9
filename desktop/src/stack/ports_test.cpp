/*
 * Tests reading ports from a `.env` file in three layers: splitting the text into listed keys,
 * turning one value into a port, and filling a whole `StackPorts` from a folder. Missing or empty
 * values fall back to defaults, while malformed ones are errors that name the key.
 */
#include "stack/ports.h"

#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <array>

namespace zephlin::stack {
namespace {

using zephlin::testing::TempDir;

TEST(ParseEnvText, LineRules) {
    // E is listed but has an empty value, so its absence from the result comes from the value and
    // not from the key filter.
    static constexpr std::array<std::string_view, 4> keys = {"A", "K", "Q", "E"};
    const auto values = parse_env_text(
        "# A=commented\r\n"
        "  K = a=b  \r\n"
        "A=first\n"
        "A=second\n"
        "Q=\"quoted\"\n"
        "E=\n"
        "NOT_LISTED=1\n"
        "no equals sign\n"
        "\n",
        keys);
    // The last A wins, K is split at its first equals sign only, and the quotes around Q stay part
    // of the value.
    EXPECT_EQ(values, (EnvValues{{"A", "second"}, {"K", "a=b"}, {"Q", "\"quoted\""}}));
    EXPECT_TRUE(parse_env_text("A=1", {}).empty());
}

TEST(ParsePort, Table) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
    };
    // Leading zeros do not count towards the size, so thirteen digits can still mean 80. 65535 and
    // 65536 sit on either side of the upper limit.
    const Case cases[] = {
        {"3010", 3010}, {"+03010", 3010}, {"1", 1}, {"65535", 65535}, {"0000000000080", 80},
        {"0", std::nullopt}, {"-1", std::nullopt}, {"70000", std::nullopt}, {"65536", std::nullopt},
        {"+", std::nullopt}, {"++1", std::nullopt}, {"30 10", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto port = parse_port("APP_PORT", c.text);
        if (c.port) {
            ASSERT_TRUE(port) << c.text;
            EXPECT_EQ(*port, *c.port);
        } else {
            ASSERT_FALSE(port) << c.text;
            EXPECT_EQ(port.error().message, "APP_PORT must be a port from 1 to 65535");
            EXPECT_EQ(port.error().kind, IoErrorKind::invalid_data);
        }
    }
}

TEST(ReadPorts, DefaultsValuesAndFailures) {
    TempDir root;
    auto ports = read_ports(root.path());
    ASSERT_TRUE(ports);
    EXPECT_EQ(*ports, StackPorts{});
    EXPECT_FALSE(ports->picked_harness_host);

    // 4201 is also the default LANGGRAPH_PORT: reading accepts a duplicate and leaves it as
    // written.
    root.write(".env", "APP_PORT=+03020\nSERVER_PORT=\nPICKED_HARNESS_HOST_PORT=4300\nBOT_PORT=4201\n");
    ports = read_ports(root.path());
    ASSERT_TRUE(ports);
    EXPECT_EQ(ports->app, 3020);
    EXPECT_EQ(ports->server, 3001);  // empty: the default
    EXPECT_EQ(ports->bot, 4201);
    EXPECT_EQ(ports->picked_harness_host, 4300);

    // Unlike an empty value, a zero is an error and does not select the default.
    root.write(".env", "SERVER_PORT=0\n");
    auto bad = read_ports(root.path());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "SERVER_PORT must be a port from 1 to 65535");

    // The byte 0xFF never occurs in valid UTF-8.
    root.write(".env", "APP_PORT=\xFF\n");
    EXPECT_EQ(read_ports(root.path()).error().kind, IoErrorKind::invalid_data);

    // The file has to go first, since a directory cannot be created over it.
    std::filesystem::remove(root / ".env");
    std::filesystem::create_directories(root / ".env");  // unreadable: a folder in its place
    EXPECT_FALSE(read_ports(root.path()));
    // The lenient reader gives an empty map where `read_ports` reports the failure.
    EXPECT_TRUE(try_read_env_file(root / ".env", std::array<std::string_view, 1>{"APP_PORT"}).empty());
}

}  // namespace
}  // namespace zephlin::stack
