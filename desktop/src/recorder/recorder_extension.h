#pragma once
// The Recorder's built-in data: the native-messaging host name, the extension's identifier and its
// store identifiers, and the extension origins that may start the host.
//
// The data is compiled into the program (no file is read at run time). `recorder_extension()`
// parses it once per process, on first use, also when several threads ask at the same moment, and
// hands out the same read-only value from then on. A defective build (text that is not JSON, or
// without `nativeHost` / `extensionId` strings) stops the process with the refusal on standard
// error; `parse_recorder_extension` gives that refusal as a value for tests.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::recorder {

struct RecorderExtension {
    std::string native_host;
    // Taken as it stands: it is the program's own constant.
    std::string extension_id;
    // Present only when the store member is a text of the identifier form (`is_extension_id`).
    std::optional<std::string> chrome_store_id;
    std::optional<std::string> edge_store_id;

    bool operator==(const RecorderExtension&) const = default;
};

// The built-in text, byte for byte (two-space indentation, a final line break).
std::string_view built_in_recorder_extension_text();

// "shared/recorder-extension.json is not JSON" or "shared/recorder-extension.json has no <key>".
std::expected<RecorderExtension, std::string> parse_recorder_extension(std::string_view text);

// The shared parsed built-in data.
const RecorderExtension& recorder_extension();

// Exactly 32 characters, each a lower-case letter "a" to "p".
bool is_extension_id(std::string_view text);

// "chrome-extension://<id>/" for the extension id, then the Chrome and the Edge store ids when
// present, without repeats.
std::vector<std::string> allowed_origins(const RecorderExtension& extension);
// The same for the built-in data, computed once.
const std::vector<std::string>& allowed_origins();

}  // namespace zephlin::recorder
