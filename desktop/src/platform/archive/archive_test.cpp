/*
 * Drives TarGzReader against archives built in memory by libarchive's own writer. A list of
 * fixtures goes through pack to become archive bytes, walk pulls the entries and their data back
 * out of a reader, and expect_matches compares the two lists in order. The reader works on one
 * current entry: next moves to it, and the data calls then act on it. The tests cover entries
 * given back as stored, data that is capped, streamed or skipped, damaged or foreign input, and an
 * archive without entries.
 */
#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <random>
#include <vector>

#include "testing/temp_home.h"

namespace zephlin::archive {
namespace {

using zephlin::testing::TempDir;

// One entry to pack, and also what the reader is expected to give back for it. The link is used
// for symbolic and hard links only; the mode holds permission bits, while the file type comes from
// the type field.
struct FixtureEntry {
    std::string path;
    EntryType type = EntryType::File;
    std::string data;
    std::string link;
    unsigned mode = 0644;
};

// TarGz is the normal form. The other two each lack one layer: PlainTar has no gzip around it, and
// GzipNotTar is valid gzip whose content has no tar headers.
enum class Packing { TarGz, PlainTar, GzipNotTar };

// Write callback for libarchive; the out pointer is the client data given to archive_write_open.
// Returning the full length reports every byte as taken, since a smaller count would make
// libarchive offer the rest again.
la_ssize_t append_to_string(struct ::archive*, void* out, const void* buffer, size_t length) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// Builds an archive with libarchive's own writer, which stores paths exactly as given.
// With `utf8_locale`, paths are taken as UTF-8 and stored in pax path records; otherwise they are
// stored as raw bytes (a name the C locale cannot translate is written as binary, with a warning).
std::string pack(const std::vector<FixtureEntry>& entries, Packing packing = Packing::TarGz, bool utf8_locale = false) {
    std::string out;
    // Copied into a string because setlocale returns storage that a later call may overwrite. The
    // locale belongs to the whole process, so it is put back before pack returns.
    std::string previous_locale = std::setlocale(LC_CTYPE, nullptr);
    if (utf8_locale) std::setlocale(LC_CTYPE, "C.UTF-8");
    struct ::archive* writer = archive_write_new();
    if (packing != Packing::PlainTar) archive_write_add_filter_gzip(writer);
    if (packing == Packing::GzipNotTar) {
        // The raw format writes the entry's data alone and accepts a single regular file, so
        // GzipNotTar needs a list with exactly one File fixture.
        archive_write_set_format_raw(writer);
    } else {
        archive_write_set_format_pax_restricted(writer);
    }
    // Turns off padding of the last block. With padding, zero bytes would follow the gzip trailer,
    // and cutting a few bytes off the end would no longer damage the stream.
    archive_write_set_bytes_in_last_block(writer, 1);
    EXPECT_EQ(archive_write_open(writer, &out, nullptr, append_to_string, nullptr), ARCHIVE_OK);
    for (const auto& fixture : entries) {
        struct archive_entry* entry = archive_entry_new();
        if (utf8_locale) {
            archive_entry_set_pathname_utf8(entry, fixture.path.c_str());
        } else {
            archive_entry_set_pathname(entry, fixture.path.c_str());
        }
        archive_entry_set_perm(entry, fixture.mode);
        // Links, folders and FIFOs keep this zero size; only the File case replaces it. The header
        // must announce the right size before any data is written.
        archive_entry_set_size(entry, 0);
        switch (fixture.type) {
            case EntryType::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(fixture.data.size()));
                break;
            case EntryType::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case EntryType::SymbolicLink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, fixture.link.c_str());
                break;
            case EntryType::HardLink:
                archive_entry_set_filetype(entry, AE_IFREG);
                // A hard link is stored as a regular entry that names another path and carries no
                // content, so the reader should report size 0 for it.
                archive_entry_set_hardlink(entry, fixture.link.c_str());
                break;
            case EntryType::Other: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        int written = archive_write_header(writer, entry);
        EXPECT_TRUE(written == ARCHIVE_OK || written == ARCHIVE_WARN) << archive_error_string(writer);
        if (!fixture.data.empty()) {
            EXPECT_EQ(archive_write_data(writer, fixture.data.data(), fixture.data.size()),
                      static_cast<la_ssize_t>(fixture.data.size()));
        }
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and the gzip trailer through the callback, so the string
    // is a complete archive only after this call.
    EXPECT_EQ(archive_write_close(writer), ARCHIVE_OK);
    archive_write_free(writer);
    std::setlocale(LC_CTYPE, previous_locale.c_str());
    return out;
}

// The fixed seed gives the same bytes in every run. Such bytes barely compress, so a large entry
// stays large in the packed archive and spans many blocks.
std::string random_text(std::size_t size) {
    std::mt19937 gen(42);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// An entry as the reader gave it, with its data. The data stays empty for anything but a file, and
// for files too when walk is told not to read.
struct Walked {
    Entry entry;
    std::string data;
};

// Opens and walks a whole archive, reading each file's data; the first error ends the walk.
std::expected<std::vector<Walked>, std::string> walk(std::expected<TarGzReader, std::string> opened,
                                                     bool read_files = true) {
    // The prefix names the stage that failed, so a test can tell a refused open from an error met
    // later in the walk.
    if (!opened) return std::unexpected("open: " + opened.error());
    std::vector<Walked> out;
    for (;;) {
        auto next = opened->next();
        if (!next) return std::unexpected("next: " + next.error());
        // An empty optional inside a successful result is the clean end of the archive, distinct
        // from the error handled above.
        if (!*next) return out;
        Walked walked{**next, {}};
        // With read_files off, the data is left untouched and the following next call has to get
        // past it by itself.
        if (read_files && walked.entry.type == EntryType::File) {
            // The cap of 1 << 24 bytes is 16 MiB, far above the largest fixture of 300 KiB, so it
            // does not come into play here.
            auto data = opened->read_data(1 << 24);
            if (!data) return std::unexpected("data: " + data.error());
            walked.data = *data;
        }
        out.push_back(std::move(walked));
    }
}

// Covers each entry type along with paths a reader might be tempted to clean up: parent steps, a
// leading slash, doubled slashes, backslashes and bytes that are not UTF-8. The long path cannot
// fit the plain tar fields: split at either slash, one part is 164 characters, over the 100
// allowed for the name and the 155 for the prefix, so it needs a pax record.
std::vector<FixtureEntry> mixed_entries() {
    return {
        {"zephlin-0.3.2/", EntryType::Folder, "", "", 0755},
        {"zephlin-0.3.2/docker-compose.yml", EntryType::File, "services: {}\n", "", 0644},
        {"zephlin-0.3.2/run.sh", EntryType::File, "#!/bin/sh\n", "", 0755},
        {"zephlin-0.3.2/empty", EntryType::File, "", "", 0600},
        {"../evil", EntryType::File, "escape", "", 0644},
        {"/etc/absolute", EntryType::File, "rooted", "", 0644},
        {"zephlin-0.3.2//doubled/./name", EntryType::File, "odd", "", 0644},
        {"zephlin-0.3.2\\back\\slashes", EntryType::File, "win", "", 0644},
        {"zephlin-0.3.2/link", EntryType::SymbolicLink, "", "../../outside", 0777},
        {"zephlin-0.3.2/hard", EntryType::HardLink, "", "zephlin-0.3.2/docker-compose.yml", 0644},
        {"zephlin-0.3.2/fifo", EntryType::Other, "", "", 0644},
        {"zephlin-0.3.2/caf\xc3\xa9/\xc3\xbc.txt", EntryType::File, "utf-8 name", "", 0644},
        {"zephlin-0.3.2/bytes\xff\xfe", EntryType::File, "not utf-8 at all", "", 0644},
        {"zephlin-0.3.2/" + std::string(150, 'a') + "/long-name.txt", EntryType::File, "pax path", "", 0644},
        {"zephlin-0.3.2/large.bin", EntryType::File, random_text(300 * 1024), "", 0644},
    };
}

void expect_matches(const std::vector<Walked>& walked, const std::vector<FixtureEntry>& fixtures) {
    // Stops this helper on a count mismatch, since the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(walked.size(), fixtures.size());
    for (std::size_t i = 0; i < fixtures.size(); ++i) {
        const auto& got = walked[i];
        const auto& want = fixtures[i];
        // Labels failures with the fixture's path, cut to 40 characters because one path has a
        // 150-letter folder name.
        SCOPED_TRACE(want.path.substr(0, 40));
        EXPECT_EQ(got.entry.path, want.path);
        EXPECT_EQ(got.entry.type, want.type);
        EXPECT_EQ(got.entry.size, want.data.size());
        EXPECT_EQ(got.entry.mode, want.mode);
        EXPECT_EQ(got.entry.link_target, want.link);
        EXPECT_EQ(got.data, want.data);
    }
}

// The same bytes are opened from memory and from disk, and both walks must match the one fixture
// list, including order, modes and link targets.
TEST(TarGzReader, GivesEveryEntryAsStoredFromMemoryAndFromFile) {
    auto fixtures = mixed_entries();
    auto bytes = pack(fixtures);

    auto from_memory = walk(TarGzReader::open_memory(bytes));
    ASSERT_TRUE(from_memory) << from_memory.error();
    expect_matches(*from_memory, fixtures);

    TempDir dir;
    auto file = dir.write("release.tar.gz", bytes);
    auto from_file = walk(TarGzReader::open_file(file));
    ASSERT_TRUE(from_file) << from_file.error();
    expect_matches(*from_file, fixtures);

    // UTF-8 pax path records come through whatever the process locale is.
    const std::vector<FixtureEntry> unicode = {
        {"zephlin-0.3.2/caf\xc3\xa9.yml", EntryType::File, "short"},
        {"zephlin-0.3.2/" + std::string(120, 'b') + "/\xc3\xbc.yml", EntryType::File, "long"},
    };
    // The packed string is a temporary that lives to the end of this full expression, so its bytes
    // remain valid during the walk.
    auto utf8 = walk(TarGzReader::open_memory(pack(unicode, Packing::TarGz, true)));
    ASSERT_TRUE(utf8) << utf8.error();
    expect_matches(*utf8, unicode);
}

// One reader goes through four entries, each handled differently, to show that how one entry's
// data is treated does not disturb the next.
TEST(TarGzReader, DataCanBeSkippedCappedOrStreamed) {
    auto large = random_text(200 * 1024);
    auto bytes = pack({
        {"top/first", EntryType::File, std::string(1000, 'x')},
        {"top/second", EntryType::File, large},
        {"top/third", EntryType::File, "third"},
        {"top/fourth", EntryType::File, "fourth"},
    });
    auto reader = TarGzReader::open_memory(bytes);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_FALSE(reader->read_data(10)) << "no entry yet";

    ASSERT_EQ(reader->next().value()->path, "top/first");
    // The entry holds 1000 bytes, so a cap of 999 is one too few and must give an error, not the
    // first 999 bytes.
    auto capped = reader->read_data(999);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), "the entry is larger than 999 bytes");

    // The refused entry does not spoil the walk.
    ASSERT_EQ(reader->next().value()->path, "top/second");
    std::string streamed;
    int blocks = 0;
    ASSERT_TRUE(reader->read_data_blocks([&](std::string_view block) {
        streamed.append(block);
        ++blocks;
        return true;
    }));
    EXPECT_EQ(streamed, large);
    // More than one call shows that the 200 KiB entry was handed over in pieces, not collected
    // first.
    EXPECT_GT(blocks, 1);

    ASSERT_EQ(reader->next().value()->path, "top/third");
    ASSERT_TRUE(reader->skip_data());
    ASSERT_EQ(reader->next().value()->path, "top/fourth");
    // The word is 6 bytes long and the cap is 6: the limit is inclusive.
    auto exact = reader->read_data(6);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(*exact, "fourth");
    EXPECT_EQ(reader->next().value(), std::nullopt);
}

// A walk that simply stopped early would look like a smaller but valid archive, so every damaged
// input here has to end in an error.
TEST(TarGzReader, BrokenInputIsAnErrorNeverAShortWalk) {
    auto good = pack({
        {"top/", EntryType::Folder},
        {"top/docker-compose.yml", EntryType::File, "services: {}\n"},
        {"top/payload.bin", EntryType::File, random_text(256 * 1024)},
        {"top/after", EntryType::File, "after"},
    });
    // Byte 3 of a gzip header holds its flags. At zero the header is just its fixed 10 bytes, so
    // index 10 is the first byte of deflate data. There 0x07 is binary 111: the low bit marks the
    // last block and the two above it give type 3.
    ASSERT_EQ(static_cast<unsigned char>(good[3]), 0u) << "the gzip header carries no optional fields";
    auto corrupt = good;
    corrupt[10] = '\x07';  // first deflate block header: a reserved block type

    struct Case {
        std::string name;
        std::string bytes;
        bool read_files;
    };
    // The random payload makes up nearly all of the packed size, so half the archive ends inside
    // it. Dropping 4 bytes cuts only the gzip trailer: all tar entries are whole, yet the walk
    // must still fail.
    const Case cases[] = {
        {"truncated in the data, reading", good.substr(0, good.size() / 2), true},
        {"truncated in the data, skipping", good.substr(0, good.size() / 2), false},
        {"truncated in the trailer", good.substr(0, good.size() - 4), true},
        {"corrupt deflate data", corrupt, true},
        {"gzip but not tar", pack({{"data", EntryType::File, "just some text, no tar headers"}}, Packing::GzipNotTar), true},
        {"tar without gzip", pack({{"top/a", EntryType::File, "a"}}, Packing::PlainTar), true},
        {"not an archive at all", "this is not an archive, just plain words that go on", true},
        {"gzip magic only", std::string("\x1f\x8b", 2), true},
        {"empty", "", true},
    };
    for (const auto& c : cases) {
        auto walked = walk(TarGzReader::open_memory(c.bytes), c.read_files);
        EXPECT_FALSE(walked) << c.name << ": walked " << walked.value().size() << " entries";
        if (!walked) {
            EXPECT_FALSE(walked.error().empty());
            // Looks at the first letter after the stage prefix, which must not be upper case: in
            // "open: not a gzip stream" the space is at index 5, so index 6, the n, is checked.
            EXPECT_FALSE(std::isupper(static_cast<unsigned char>(walked.error()[walked.error().find(' ') + 1])))
                << walked.error();
        }
    }
    EXPECT_EQ(walk(TarGzReader::open_memory(pack({}, Packing::PlainTar))).error(), "open: not a gzip stream");

    // A spent reader keeps saying so.
    auto reader = TarGzReader::open_memory(std::string_view(good).substr(0, good.size() / 2));
    ASSERT_TRUE(reader);
    std::string first_error;
    // Walks until the first failure, from next or from reading a file. Ten rounds are enough for
    // the four entries and keep a faulty reader from looping forever.
    for (int i = 0; i < 10 && first_error.empty(); ++i) {
        auto next = reader->next();
        if (!next) first_error = next.error();
        else if (*next && (*next)->type == EntryType::File && !reader->read_data(1 << 24)) first_error = "data";
    }
    ASSERT_FALSE(first_error.empty());
    EXPECT_FALSE(reader->next());
    EXPECT_FALSE(reader->read_data(10));

    TempDir dir;
    std::filesystem::create_directories(dir / "folder");
    // Both a missing path and a folder must fail in open_file itself, before any call to next.
    for (const auto& path : {dir / "missing.tar.gz", dir / "folder"}) {
        auto opened = TarGzReader::open_file(path);
        EXPECT_FALSE(opened) << path;
    }
}

// A valid archive with nothing in it is a success with an empty list, unlike the empty byte
// string, which is an error.
TEST(TarGzReader, EmptyArchiveHasNoEntries) {
    auto walked = walk(TarGzReader::open_memory(pack({})));
    ASSERT_TRUE(walked) << walked.error();
    EXPECT_TRUE(walked->empty());
}

}  // namespace
}  // namespace zephlin::archive
