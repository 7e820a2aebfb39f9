# The build line of the status record and the About item: when and from which commit this build
# was made (empty: the values written in commands/build_settings.cpp).
function(zephlin_build_number_setting name doc)
  set(${name} "" CACHE STRING "${doc}")
  if(NOT "${${name}}" STREQUAL "")
    if(NOT "${${name}}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${name} must be a whole number, not '${${name}}'")
    endif()
    zephlin_setting_definition("${name}=${${name}}")
  endif()
endfunction()
zephlin_build_number_setting(ZEPHLIN_BUILD_YEAR "Year of the build (UTC)")
zephlin_build_number_setting(ZEPHLIN_BUILD_MONTH "Month of the build, 1 to 12 (UTC)")
zephlin_build_number_setting(ZEPHLIN_BUILD_DAY "Day of the month of the build (UTC)")
zephlin_build_number_setting(ZEPHLIN_BUILD_HOUR "Hour of the build, 0 to 23 (UTC)")
zephlin_build_number_setting(ZEPHLIN_BUILD_MINUTE "Minute of the build, 0 to 59 (UTC)")
zephlin_build_setting(ZEPHLIN_BUILD_COMMIT "The first eight characters of the commit the build was made from")

# A build of a git checkout is from its commit: unless the build line's settings are given, configure
# takes the commit HEAD names and that commit's time (UTC) as them, so every way of building tells
# which commit it is; a build outside a checkout keeps the values of build_settings.cpp. They stay
# definitions of the settings unit alone, so a new commit recompiles that unit and nothing else.
function(zephlin_build_line_from_checkout)
  foreach(name ZEPHLIN_BUILD_YEAR ZEPHLIN_BUILD_MONTH ZEPHLIN_BUILD_DAY ZEPHLIN_BUILD_HOUR ZEPHLIN_BUILD_MINUTE
               ZEPHLIN_BUILD_COMMIT)
    if(NOT "${${name}}" STREQUAL "")
      return()
    endif()
  endforeach()
  find_program(ZEPHLIN_GIT_PROGRAM git)
  if(NOT ZEPHLIN_GIT_PROGRAM)
    return()
  endif()
  set(git ${ZEPHLIN_GIT_PROGRAM} -C ${CMAKE_CURRENT_SOURCE_DIR})
  # Only a checkout of this project: sources unpacked inside another repository are none.
  execute_process(COMMAND ${git} rev-parse --show-toplevel
    RESULT_VARIABLE failed OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    return()
  endif()
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${CMAKE_SOURCE_DIR}" source_top)
  if(NOT top STREQUAL source_top)
    return()
  endif()
  execute_process(COMMAND ${git} rev-parse --short=8 HEAD
    RESULT_VARIABLE failed OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR NOT commit MATCHES "^[0-9a-f]+$")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${git} show -s --date=format-local:%Y-%m-%d-%H-%M --format=%cd HEAD
    RESULT_VARIABLE failed OUTPUT_VARIABLE built ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "-" ";" built "${built}")
  list(LENGTH built parts)
  if(failed OR NOT parts EQUAL 5)
    return()
  endif()
  string(SUBSTRING "${commit}" 0 8 commit)
  zephlin_setting_definition("ZEPHLIN_BUILD_COMMIT=\"${commit}\"")
  foreach(name YEAR MONTH DAY HOUR MINUTE)
    list(POP_FRONT built number)
    # Without its leading zero, so that 08 is no octal number to the compiler.
    string(REGEX REPLACE "^0+([0-9])" "\\1" number "${number}")
    zephlin_setting_definition("ZEPHLIN_BUILD_${name}=${number}")
  endforeach()
  # Configure again when HEAD moves: a commit, a checkout or a reset rewrites HEAD, its reflog or the
  # branch it names (loose or packed). A worktree's HEAD and reflog are its own, its branches shared.
  execute_process(COMMAND ${git} symbolic-ref -q HEAD OUTPUT_VARIABLE branch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(watched HEAD logs/HEAD packed-refs)
  if(NOT branch STREQUAL "")
    list(APPEND watched ${branch})
  endif()
  foreach(entry ${watched})
    execute_process(COMMAND ${git} rev-parse --path-format=absolute --git-path ${entry}
      OUTPUT_VARIABLE path ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT path STREQUAL "" AND EXISTS "${path}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    endif()
  endforeach()
  message(STATUS "Build line: commit ${commit}")
endfunction()
zephlin_build_line_from_checkout()
