# What keeps a build fast on a small machine: a faster linker, debug information the many test links
# do not pay for, and precompiled headers for the headers nearly every unit parses. None of it
# changes what a unit compiles to beyond its debug information.

# mold (or lld) links the forty-odd test executables, each holding the whole static core, in a
# fraction of the default linker's time.
find_program(ZEPHLIN_MOLD mold)
find_program(ZEPHLIN_LLD ld.lld)
if(ZEPHLIN_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(ZEPHLIN_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Debug information: line tables, which is all a test's or a sanitizer report's stack needs; full
# information cost a quarter of each unit's compile (33 s of processor against 24 s for the
# telemetry events unit). ZEPHLIN_FULL_DEBUG_INFO=ON keeps full information, in split files beside
# the objects so links do not copy it, for a tree a debugger is used on.
# The sanitizer tree also optimises less (-O1, the level the sanitizers are meant for), which cuts
# the optimiser's share of each compile. At -O1 GCC 12 takes the strings inside std::optional for
# uninitialised, a known false report; the normal tree keeps that warning.
option(ZEPHLIN_FULL_DEBUG_INFO "Full debug information in the normal tree (line tables otherwise)" OFF)
if(ZEPHLIN_SANITIZE)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  add_compile_options(-Wno-maybe-uninitialized)
elseif(ZEPHLIN_FULL_DEBUG_INFO)
  string(APPEND CMAKE_CXX_FLAGS_RELWITHDEBINFO " -gsplit-dwarf")
  string(APPEND CMAKE_CXX_FLAGS_DEBUG " -gsplit-dwarf")
else()
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
endif()

# Precompiled headers, off by default: they save 10-25% of a unit's compile, but each header holds
# its clone's absolute paths, so a fresh clone (CI makes one for each run) misses the compiler cache
# in every unit that uses one, and a warm cache is worth far more than the cut. ZEPHLIN_PCH=ON for a
# long-lived tree. Targets with the same compile flags share one header: the core's units one, the
# test support's and every test executable another.
option(ZEPHLIN_PCH "Precompile the headers most units include" OFF)
set(ZEPHLIN_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <string> <string_view> <system_error> <thread> <utility>
  <vector> <nlohmann/json.hpp> <fmt/format.h> <asio.hpp>)

# A header the compiler refuses is compiled as text: -Winvalid-pch says so rather than silently
# losing the cut. Through a precompiled header GCC 12 no longer treats the standard library's
# inlined string copies as system code and reports its known false out-of-bounds warnings in them.
function(zephlin_pch_warnings target)
  target_compile_options(${target} PRIVATE -Winvalid-pch -Wno-array-bounds -Wno-stringop-overread)
  # At -O2 only (the normal tree) it also reports those copies as overflowing their buffer.
  if(NOT ZEPHLIN_SANITIZE)
    target_compile_options(${target} PRIVATE -Wno-stringop-overflow)
  endif()
endfunction()

# zephlin_precompile(target HEADERS...): the target's own precompiled header.
function(zephlin_precompile target)
  if(ZEPHLIN_PCH)
    target_precompile_headers(${target} PRIVATE ${ZEPHLIN_PCH_COMMON} ${ARGN})
    zephlin_pch_warnings(${target})
  endif()
endfunction()

# zephlin_precompile_like(target from): the target uses `from`'s precompiled header; both must have
# the same compile flags and definitions.
function(zephlin_precompile_like target from)
  if(ZEPHLIN_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
    zephlin_pch_warnings(${target})
  endif()
endfunction()

# Unity batches: a target's units compiled a few at a time as one, so the headers they share (the
# standard library, JSON, Asio, GoogleTest) are parsed once per batch rather than once per unit;
# on an empty compiler cache that is most of a build. A small batch keeps the rebuild after one
# changed file close to one unit's. CMake's own unity build names each unit by its absolute path,
# so in a fresh clone every batch would miss the compiler cache; these batches name their units
# relative to themselves. A unit with compile settings of its own, a generated one, or one marked
# SKIP_UNITY_BUILD_INCLUSION compiles alone. Units of one batch share their file-local names:
# two files of a target must not define the same one.
option(ZEPHLIN_UNITY "Compile each target's units in small batches" ON)
set(ZEPHLIN_UNITY_BATCH_SIZE 4 CACHE STRING "Units per unity batch")

# zephlin_unity(target): the target's units in batches, once every directory has added its
# sources and source settings.
function(zephlin_unity target)
  if(ZEPHLIN_UNITY AND ZEPHLIN_UNITY_BATCH_SIZE GREATER 1)
    # A deferred call reads its arguments when it runs: the target's name goes in now.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL zephlin_unity_batches [[${target}]])")
  endif()
endfunction()

function(zephlin_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(alone "")
  set(batched "")
  foreach(source ${sources})
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.cpp$")
      list(APPEND alone ${source})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    set(own "")
    foreach(property GENERATED SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS
        COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own ${property})
      endif()
    endforeach()
    if(own)
      list(APPEND alone ${source})
    else()
      list(APPEND batched ${path})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  list(SORT batched)
  set(batches "")
  math(EXPR last "(${count} - 1) / ${ZEPHLIN_UNITY_BATCH_SIZE}")
  foreach(index RANGE ${last})
    math(EXPR first "${index} * ${ZEPHLIN_UNITY_BATCH_SIZE}")
    list(SUBLIST batched ${first} ${ZEPHLIN_UNITY_BATCH_SIZE} members)
    set(batch ${binary_dir}/unity/${target}_${index}.cpp)
    set(content "/* Units of ${target} compiled as one (cmake/build_speed.cmake). */\n")
    foreach(member ${members})
      file(RELATIVE_PATH relative ${binary_dir}/unity ${member})
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    # Rewritten only when its units change, so a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
    list(APPEND batches ${batch})
  endforeach()
  # GCC says nothing of a file-local type inside an outside-visible one in the file it compiles,
  # only in a file that file includes, as a batch includes its units.
  set_source_files_properties(${batches} TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_OPTIONS -Wno-subobject-linkage)
  set_property(TARGET ${target} PROPERTY SOURCES ${alone} ${batches})
endfunction()
