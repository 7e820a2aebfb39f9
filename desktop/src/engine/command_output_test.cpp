/*
 * Pins down how raw command output becomes readable text, how a failure text is matched to one
 * fixed sentence, and how a search for an engine ends in an endpoint or a problem. The first two
 * tests are tables: each row goes through one call and its result is compared with the expected
 * text. The last test calls its function directly for both outcomes. The tests share no state, so
 * they can run in any order, and a new case for a table needs only a new row.
 */
#include "engine/command_output.h"

#include <gtest/gtest.h>

namespace zephlin::engine {
namespace {

TEST(CleanCommandOutput, TableOfCases) {
    // `bytes` is built from a string literal, which ends at its first zero byte, so a row that
    // needs a zero byte inside must give the length explicitly.
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // The UTF-8 form of U+FFFD. The expected count follows the invalid sequences, not the bytes:
    // E2 82 before "z" is one truncated character and gives one, while ED A0 80 gives three,
    // because A0 may not follow ED and each byte then fails alone.
    const std::string fffd = "\xEF\xBF\xBD";
    // Some literals are split, as in "a\x1B" "7b", because a hex escape takes in every hex digit
    // after it and would swallow the "7b". In the unfinished sequence "[12;3 ?! 0123\n9" no byte
    // lies in 0x40..0x7E ("?" is 0x3F), so the scan runs to the end and takes the line feed and
    // the "9" with it. In "a\x1B\xC3\xA9z" the character after ESC is two bytes long, so both go
    // and "az" is left.
    const Case cases[] = {
        {"plain text stays", "hello world", "hello world"},
        {"progress line keeps only its text", "\x1B[2Kpulling layer\x1B[1A", "pulling layer"},
        {"colour codes inside a line", "\x1B[31mError:\x1B[0m no such image", "Error: no such image"},
        {"control sequence with parameters and intermediates", "a\x1B[38;5;196mb\x1B[?25lc", "abc"},
        {"unfinished control sequence drops the rest", "kept\x1B[12;3 ?! 0123\n9", "kept"},
        {"non-ASCII inside an unfinished sequence", "kept\x1B[1\xC3\xA9", "kept"},
        {"ESC with another character drops both", "a\x1B" "7b\x1B(c", "abc"},
        {"ESC with a multibyte character drops the whole character", "a\x1B\xC3\xA9z", "az"},
        {"ESC at the very end", "text\x1B", "text"},
        {"only escapes and blanks", "\x1B[2K\r\n  \x1B[1A\n\t", ""},
        {"empty", "", ""},
        {"CRLF becomes LF", "one\r\ntwo\r\nthree\r\n", "one\ntwo\nthree"},
        {"leading and trailing blank lines go", "\r\n\r\n  first\n\nsecond  \r\n\n", "first\n\nsecond"},
        {"a lone carriage return inside a line stays", "50%\r100%\ndone", "50%\r100%\ndone"},
        {"compose notice dropped", "Executing external compose provider \"/usr/bin/x\".\nreal line",
         "real line"},
        {"compose notice after marks dropped", ">>>> Executing external compose provider anything\nnext",
         "next"},
        {"compose notice after blanks and marks", "first\n  \t>> \t Executing external compose provider\nlast",
         "first\nlast"},
        {"compose notice after a unicode blank", "\xE2\x80\x83>\xC2\xA0" "Executing external compose provider",
         ""},
        {"phrase later in a line stays", "note: Executing external compose provider",
         "note: Executing external compose provider"},
        {"phrase compared with case", "executing external compose provider", "executing external compose provider"},
        {"marks without a blank after them", ">>Executing external compose provider x\ny", "y"},
        {"invalid byte becomes U+FFFD and cleaning goes on", "bad\xFF" "byte\r\nnext\x1B[0m", "bad" + fffd + "byte\nnext"},
        {"truncated character is one U+FFFD", "a\xE2\x82z", "a" + fffd + "z"},
        {"surrogate encoding is three U+FFFD", "\xED\xA0\x80", fffd + fffd + fffd},
        {"overlong encoding is two U+FFFD", "\xC0\xAF", fffd + fffd},
        {"stray continuation bytes each", "\x80\x80", fffd + fffd},
        {"valid multibyte text stays", "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x90\xB3", "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x90\xB3"},
        {"unicode white space trimmed at both ends", "\xE3\x80\x80\xC2\x85text\xE2\x80\xA8\xC2\xA0", "text"},
        {"non-white-space format character kept", "\xE2\x80\x8Btext", "\xE2\x80\x8Btext"},
    };
    for (const auto& c : cases) {
        // An EXPECT lets the remaining rows run after a mismatch, and the row's name tells which
        // one failed.
        EXPECT_EQ(clean_command_output(c.bytes), c.text) << c.name;
    }
}

}  // namespace
}  // namespace zephlin::engine

namespace zephlin::engine {
namespace {

// Many texts fit several rows of the classifier, so these cases guard the order as well as the
// phrases. "pull access denied ... unauthorized" also fits the permission row, but missing image
// is tried first. A phrase added to an early row can take over texts that a later row answers now.
TEST(ClassifySetupFailure, FirstMatchingRowWins) {
    struct Case {
        const char* text;
        // Views of the header's constants, which live as long as the program; the comparison is by
        // content.
        std::string_view sentence;
    };
    const Case cases[] = {
        {"Error: pull access denied for x, repository does not exist or may require 'docker login'",
         missing_image_sentence},
        {"manifest unknown: manifest unknown", missing_image_sentence},
        {"Error: localhost/x: not found: manifest", missing_image_sentence},
        {"pull access denied ... unauthorized: authentication required", missing_image_sentence},
        {"Bind for 0.0.0.0:3001 failed: port is already allocated", port_in_use_sentence},
        {"listen tcp 127.0.0.1:5432: bind: address already in use", port_in_use_sentence},
        {"port is already allocated after timeout", port_in_use_sentence},
        {"write /var/lib/x: no space left on device", disk_full_sentence},
        {"failed to resolve reference \"ghcr.io/x\"", network_sentence},
        {"Error pulling image: EOF", network_sentence},
        {"pinging container registry ghcr.io: Get https://ghcr.io/v2/", network_sentence},
        {"ERROR RESPONSE FROM DAEMON: Get \"https://ghcr.io/v2/\": DIAL TCP: lookup ghcr.io", network_sentence},
        {"Error response from daemon: connection refused", network_sentence},
        {"Copying blob sha256:73d2\nError: writing blob: storing blob to file \"/var/tmp/storage3426395315/1\": "
         "happened during read: unexpected EOF",
         network_sentence},
        {"error response from daemon: i/o timeout", network_sentence},
        {"connection refused", engine_unreachable_sentence},
        {"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?",
         engine_unreachable_sentence},
        {"CANNOT CONNECT to Podman", engine_unreachable_sentence},
        // An engine that stopped answering is no network failure, whatever else its client wrote.
        {"Error response from daemon: Post \"http://d/v4.3.1/libpod/images/pull\": dial unix "
         "/run/user/0/podman/podman.sock: connect: connection refused",
         engine_unreachable_sentence},
        {"Cannot connect to Podman. Please verify your connection to the Linux system using `podman system "
         "connection list`\nError: unable to connect to Podman socket: Get \"http://d/v4.3.1/libpod/_ping\": dial "
         "tcp 127.0.0.1:50123: connect: connection refused",
         engine_unreachable_sentence},
        {"Error response from daemon: error during connect: Post \"http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine"
         "/v1.45/images/create\": open //./pipe/dockerDesktopLinuxEngine: The system cannot find the file specified.",
         engine_unreachable_sentence},
        {"error pulling image: the docker daemon is not running", engine_unreachable_sentence},
        {"dial unix /run/podman/podman.sock: connect: no such file or directory", engine_unreachable_sentence},
        // A refused registry behind an answering engine stays a network failure, and a socket the user
        // may not open stays a permission failure.
        {"Error response from daemon: Get \"https://ghcr.io/v2/\": dial tcp 140.82.1.1:443: connect: connection "
         "refused",
         network_sentence},
        {"Got permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock: "
         "dial unix /var/run/docker.sock: connect: permission denied",
         permission_sentence},
        {"dial tcp 1.2.3.4:443: i/o timeout", time_out_sentence},
        {"context deadline exceeded (Client.Timeout exceeded)", time_out_sentence},
        {"operation timed out", time_out_sentence},
        {"Error response from daemon: unauthorized", permission_sentence},
        {"open /var/run/docker.sock: permission denied", permission_sentence},
        {"manifest un\xE2\x84\xAAnown", missing_image_sentence},  // KELVIN SIGN lower-cases to k
        {"t\xC4\xB0meout", other_failure_sentence},                 // dotted capital I is not i
        {"something odd", other_failure_sentence},
        {"", other_failure_sentence},
        {"bad \xFF bytes", other_failure_sentence},
    };
    // The rows have no name, so a failure prints the input text instead.
    for (const auto& c : cases) EXPECT_EQ(classify_setup_failure(c.text), c.sentence) << c.text;
}

TEST(NotAnsweringProblem, EndpointOrTheStillNotAnsweringSentence) {
    const engine::ContainerRuntime podman{.engine = engine::Engine::podman, .connection = "machine"};
    auto found = not_answering_problem(podman, "ignored");
    // Stops the test here on failure, since reading the value of an `expected` that holds an error
    // is undefined; the check on `missing` below does the same for `error()`.
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, podman);

    auto missing = not_answering_problem(std::nullopt, "podman machine is stopped");
    ASSERT_FALSE(missing);
    // The sentence is spelled out rather than taken from `not_answering_sentence`, so a change of
    // its wording must be made here too.
    EXPECT_EQ(missing.error().said, "Zephlin set up the software it runs on, but it is still not answering. Try again.");
    EXPECT_EQ(missing.error().detail, "podman machine is stopped");
    // A detail of nothing but white space is left out altogether, not kept as an empty string.
    EXPECT_EQ(not_answering_problem(std::nullopt, " \n\t").error().detail, std::nullopt);
}

}  // namespace
}  // namespace zephlin::engine
