/*
 * Checks the asset table in three ways: lookup and decompression against a small fixture built
 * from fixed Brotli bytes, the table compiled into the program against the interface's build
 * folder, and the generator script run through node on temporary folders. The fixture tests need
 * nothing from outside. The built-in table test skips itself when that table is empty, and the
 * generator test needs node on the path.
 */
#include "platform/app/assets.h"

#include "testing/build_paths.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fmt/core.h>

namespace zephlin::app {
namespace {

// "<!doctype html><title>x</title>" (31 bytes), compressed with node's zlib brotli.
constexpr std::array<std::uint8_t, 19> page_brotli = {0x1b, 0x1e, 0x00, 0xf8, 0x25, 0x5f, 0x78, 0xf0, 0xb2, 0x10,
                                                      0x4e, 0x84, 0x49, 0x06, 0x30, 0x50, 0xe1, 0x72, 0x07};
constexpr std::string_view page_text = "<!doctype html><title>x</title>";
constexpr std::array<std::uint8_t, 5> garbage = {0xde, 0xad, 0xbe, 0xef, 0x00};

// The first three entries share one compressed page, so their answers can differ only in the
// content type taken from the path. The last two fail for different reasons: one holds bytes that
// are no Brotli stream, the other a valid 31-byte page recorded as 32.
constexpr AssetEntry fixture_entries[] = {
    {"/index.html", page_brotli, page_text.size()},
    {"/assets/app.js", page_brotli, page_text.size()},
    {"/fonts/inter.woff2", page_brotli, page_text.size()},
    {"/broken.css", garbage, 10},
    {"/wrong-size.svg", page_brotli, page_text.size() + 1},
};
constexpr AssetTable fixture{fixture_entries, "'sha256-x'"};

// The requests that must not be found are near misses: different case, no leading slash, a
// trailing slash, a bare folder. They pin down that a path is not normalised before lookup.
TEST(AssetTable, ServesByExactPathWithTheRootAsIndex) {
    struct Case {
        std::string_view request;
        std::optional<std::string_view> content_type;  // none: not found
    };
    const Case cases[] = {
        {"/", "text/html; charset=utf-8"},
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/app.js", "text/javascript; charset=utf-8"},
        {"/fonts/inter.woff2", "font/woff2"},
        {"/favicon.ico", std::nullopt},
        {"/INDEX.HTML", std::nullopt},
        {"/assets/", std::nullopt},
        {"index.html", std::nullopt},
        {"/index.html/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = fixture.serve(c.request);
        if (!c.content_type) {
            // ASSERT leaves the test on failure, which matters because error() may be read only
            // when there is no value.
            ASSERT_FALSE(served);
            EXPECT_EQ(served.error(), AssetError::not_found);
            continue;
        }
        ASSERT_TRUE(served);
        EXPECT_EQ(served->bytes, page_text);
        EXPECT_EQ(served->content_type, *c.content_type);
    }
}

// Both kinds of bad entry must be reported as corrupt, not as not_found, since the path itself
// exists in the table.
TEST(AssetTable, DamagedDataIsRefusedNotServed) {
    for (std::string_view path : {"/broken.css", "/wrong-size.svg"}) {
        SCOPED_TRACE(path);
        auto served = fixture.serve(path);
        ASSERT_FALSE(served);
        EXPECT_EQ(served.error(), AssetError::corrupt);
    }
    // One byte short of the stream's real size is refused as well as one byte over.
    EXPECT_FALSE(brotli_decompress(page_brotli, page_text.size() - 1));
    // The right size is the control case: the same bytes decode here, so the refusal above comes
    // from the size alone. With 30 expected, the 31-byte buffer holds the whole page and the final
    // size comparison refuses it.
    EXPECT_TRUE(brotli_decompress(page_brotli, page_text.size()));
}

// Covers letter case in the extension, a dot in a folder name that must not count, and the
// fallback for a name with no extension or an unlisted one.
TEST(AssetTable, ContentTypeFollowsTheExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a.css", "text/css; charset=utf-8"},   {"/a.svg", "image/svg+xml"},
        {"/a.JSON", "application/json"},         {"/a.png", "image/png"},
        {"/assets/x.mjs", "text/javascript; charset=utf-8"},
        {"/no-extension", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
        {"/a.exe", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// The built-in table is the interface's build output byte for byte, fonts included (whose
// compressed form can be larger than the file).
TEST(EmbeddedAssets, EveryEntryDecompressesToTheBuiltFile) {
    const std::filesystem::path dist = zephlin::testing::source_dir() / "ui" / "dist";
    const auto& table = embedded_assets();
    // Skipping also ends the test here, so the checks for "/index.html" further down run only with
    // a filled table.
    if (table.entries().empty()) GTEST_SKIP() << "the interface was not built before the program";
    for (const auto& entry : table.entries()) {
        SCOPED_TRACE(std::string(entry.path));
        // Removes the leading slash. Joined with "/index.html", an absolute path would replace
        // dist instead of extending it.
        const auto file = dist / std::filesystem::path(std::string(entry.path.substr(1)));
        if (!std::filesystem::exists(file)) continue;  // rebuilt since; the next build embeds it
        auto served = table.serve(entry.path);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->bytes, testing::read_file(file));
    }
    // Asked outside the loop because the loop passes over entries whose built file is gone; the
    // index page must be in the table either way.
    EXPECT_TRUE(table.find("/index.html"));
    ASSERT_TRUE(table.serve("/"));
    EXPECT_EQ(table.serve("/")->bytes, table.serve("/index.html")->bytes);
}

// The generator makes a table of whatever the folder holds (nothing when it is missing) and
// leaves its output alone when nothing changed.
TEST(EmbeddedAssets, GeneratorTakesWhatIsThereAndRewritesOnlyOnChange) {
    testing::TempDir dir;
    const auto script = zephlin::testing::source_dir() / "cmake" / "embed_assets.mjs";
    const auto out = dir / "out.cpp";
    // Runs the generator as a child process with the source folder and the output file as
    // arguments. The single quotes keep a path with spaces together in a POSIX shell, and 0 means
    // success.
    auto run = [&](const std::filesystem::path& dist) {
        const std::string command = fmt::format("node '{}' '{}' '{}'", script.string(), dist.string(), out.string());
        return std::system(command.c_str());
    };

    ASSERT_EQ(run(dir / "missing"), 0);
    // A folder that does not exist is no error: the output still defines a table, with an empty
    // span and an empty script hash.
    EXPECT_NE(testing::read_file(out).find("std::span<const AssetEntry>(), \"\""), std::string::npos);

    dir.write("dist/index.html", "<p>hi</p>");
    dir.write("dist/assets/app.js", "console.log(1)");
    // An empty file must get an entry of its own like the others.
    dir.write("dist/assets/empty.txt", "");
    ASSERT_EQ(run(dir / "dist"), 0);
    const std::string source = testing::read_file(out);
    for (std::string_view key : {"\"/index.html\"", "\"/assets/app.js\"", "\"/assets/empty.txt\""})
        EXPECT_NE(source.find(key), std::string::npos) << key;
    EXPECT_NE(source.find("'sha256-"), std::string::npos);

    // The output is dated back one hour before the second run. A rewrite would set the current
    // time, so the difference shows even where file times are coarse or both runs fall in the same
    // instant.
    const auto written = std::filesystem::last_write_time(out);
    std::filesystem::remove(out.string() + ".tmp");
    std::filesystem::last_write_time(out, written - std::chrono::hours(1));
    ASSERT_EQ(run(dir / "dist"), 0);
    EXPECT_EQ(std::filesystem::last_write_time(out), written - std::chrono::hours(1));
}

}  // namespace
}  // namespace zephlin::app
