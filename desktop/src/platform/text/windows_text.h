#pragma once
// Text at the Windows system interface: the program's UTF-8 to and from the system's UTF-16, and
// the system's message for an error code. Windows only.

#ifdef _WIN32

#include <string>
#include <string_view>

namespace zephlin::text {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// "<the system's message> (os error <code>)" for a GetLastError or WSAGetLastError code.
std::string windows_error_text(unsigned long code);

}  // namespace zephlin::text

#endif
