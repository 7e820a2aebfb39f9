# The built-in data files of shared/, compiled into the core library so the program never reads them
# from disk at run time. Each becomes a generated header holding the file's bytes; editing a file
# re-runs the configuration, which rewrites the header only when the bytes changed.
set(ZEPHLIN_SHARED_DATA_INCLUDE ${CMAKE_CURRENT_BINARY_DIR}/generated/shared_data)

# zephlin_embed_shared_file(harnesses.json harnesses_json) gives "shared_data/harnesses_json.h" with
# zephlin::shared_data::harnesses_json(), a std::string_view of the file's bytes.
function(zephlin_embed_shared_file file symbol)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/shared/${file})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} hex HEX)
  if(hex STREQUAL "")
    message(FATAL_ERROR "shared/${file} is empty")
  endif()
  # Bytes as a list of numbers rather than a string literal: any content is safe, and no compiler
  # limit on literal length applies.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(CONFIGURE OUTPUT ${ZEPHLIN_SHARED_DATA_INCLUDE}/shared_data/${symbol}.h CONTENT [=[
#pragma once
// Generated from shared/@file@ by cmake/shared_data.cmake. Do not edit.
#include <string_view>
namespace zephlin::shared_data {
inline constexpr unsigned char @symbol@_bytes[] = {@bytes@};
inline std::string_view @symbol@() {
    return {reinterpret_cast<const char*>(@symbol@_bytes), sizeof(@symbol@_bytes)};
}
}  // namespace zephlin::shared_data
]=] @ONLY)
endfunction()

zephlin_embed_shared_file(harnesses.json harnesses_json)
target_include_directories(zephlin_core PRIVATE ${ZEPHLIN_SHARED_DATA_INCLUDE})
