#pragma once
// Calls into operations that other parts of the program have not landed yet. Each stands in for
// one operation until its owner ships it; then the callers switch to the real one and the stand-in
// goes.

#include "platform/text/utf8.h"

#include <string>
#include <string_view>
#include <vector>

namespace zephlin::host::pending {

// Stands in for the stack's `collect_lines`: the output split at line feeds, each piece trimmed of
// white space, empty pieces dropped, order kept.
inline std::vector<std::string> collect_lines(std::string_view output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const auto line = text::trim_white_space(output.substr(start, end - start));
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace zephlin::host::pending
