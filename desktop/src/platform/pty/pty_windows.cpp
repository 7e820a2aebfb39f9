// Windows branch of the pseudo-terminal: the system pseudo-console. Not built yet: every opening
// reports that, so a sign-in on Windows fails with its "terminal could not be opened" sentence
// instead of running without a terminal.

#ifdef _WIN32

#include "platform/pty/pty.h"

#include <windows.h>

namespace zephlin::pty {
namespace {
const std::string not_built = "the pseudo-console is not available in this build";
}

struct Reader::Impl {};
Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;
std::expected<std::size_t, std::string> Reader::read(char*, std::size_t) { return std::unexpected(not_built); }
void Reader::close() {}

struct Writer::Impl {};
Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;
std::expected<void, std::string> Writer::write(std::string_view) { return std::unexpected(not_built); }
std::expected<void, std::string> Writer::flush() { return std::unexpected(not_built); }

struct Child::Impl {};
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;
std::expected<std::optional<int>, std::string> Child::try_wait() { return std::unexpected(not_built); }
std::expected<void, std::string> Child::kill() { return std::unexpected(not_built); }
std::expected<int, std::string> Child::wait() { return std::unexpected(not_built); }
std::int64_t Child::id() const { return 0; }

struct Terminal::Impl {};
Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;
Terminal::~Terminal() = default;
std::expected<Child, std::string> Terminal::spawn(const std::vector<std::string>&) { return std::unexpected(not_built); }
std::expected<Writer, std::string> Terminal::writer() { return std::unexpected(not_built); }
std::expected<Reader, std::string> Terminal::reader() { return std::unexpected(not_built); }

std::expected<Terminal, std::string> open_terminal(Size) { return std::unexpected(not_built); }
std::expected<PipedChild, std::string> spawn_piped(const std::vector<std::string>&) { return std::unexpected(not_built); }

std::int64_t this_process_id() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

}  // namespace zephlin::pty

#endif
