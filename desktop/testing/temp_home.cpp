/*
 * Gives tests scratch folders, temporary environment changes and folder snapshots. Folders and
 * variables are tied to object lifetime: constructors create or set, destructors remove or
 * restore, so cleanup also happens when a test returns early. The environment half rests on one
 * get/set pair per platform, where nullopt means unset and is kept apart from an empty value.
 */
#include "testing/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include "platform/text/windows_text.h"

#include <stdlib.h>
#include <windows.h>
#endif

namespace zephlin::testing {

TempDir::TempDir() {
    std::random_device seed;
    std::mt19937_64 gen(seed());
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("zephlin-test-" + std::to_string(gen()));
        std::error_code ec;
        // False without an error when the name already exists, so a folder is adopted only if this
        // call made it; otherwise another name is drawn, up to 16 times.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view bytes) const {
    auto target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return target;
}

namespace {

#ifdef _WIN32
// The wide environment, which the program reads (texts are UTF-8 on both sides).
using text::widen;

std::optional<std::string> get_env(const std::string& name) {
    const wchar_t* value = ::_wgetenv(widen(name).c_str());
    if (value == nullptr) return std::nullopt;
    return text::narrow(value);
}

// _wputenv_s changes the C runtime's copy and the process's own, which children inherit; an empty
// value removes the variable there, so an empty one is set through the system alone.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wide = widen(name);
    if (!value) {
        ::_wputenv_s(wide.c_str(), L"");
        ::SetEnvironmentVariableW(wide.c_str(), nullptr);
    } else if (value->empty()) {
        ::_wputenv_s(wide.c_str(), L"");
        ::SetEnvironmentVariableW(wide.c_str(), L"");
    } else {
        ::_wputenv_s(wide.c_str(), widen(*value).c_str());
    }
}
#else
std::optional<std::string> get_env(const std::string& name) {
    // Copied at once, since a later setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name.c_str())) return std::string(old);
    return std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value must be read before it is overwritten; nested scopes on one name then unwind
    // correctly in reverse order.
    previous_ = get_env(name_);
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps line endings as stored; a file that cannot be opened reads as an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::map<std::string, std::string> file_tree(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto relative = std::filesystem::relative(it->path(), folder).generic_string();
        // Links are tested first because the other two checks follow them. A folder "a" holding
        // "b.txt" yields the keys "a/" and "a/b.txt".
        if (it->is_symlink()) files[relative] = "-> " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_regular_file()) files[relative] = read_file(it->path());
        else if (it->is_directory()) files[relative + "/"] = "";
    }
    return files;
}

}  // namespace zephlin::testing
