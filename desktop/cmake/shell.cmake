# The application shell: the embedded asset table (generated from the interface's build output)
# and the Qt backend library that the program links. The core library stays free of Qt.

# ---- embedded asset table ----------------------------------------------------------------------
# Regenerated on every build; the generator rewrites its output only when a dist file changed, so
# the compile that follows happens only then. Without desktop/ui/dist the table is empty.
find_program(ZEPHLIN_NODE node REQUIRED)
set(ZEPHLIN_UI_DIST ${CMAKE_CURRENT_SOURCE_DIR}/ui/dist)
set(ZEPHLIN_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_target(zephlin_assets
  COMMAND ${ZEPHLIN_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_assets.mjs ${ZEPHLIN_UI_DIST} ${ZEPHLIN_ASSETS_CPP}
  BYPRODUCTS ${ZEPHLIN_ASSETS_CPP}
  COMMENT "Embedding the interface's pages"
  VERBATIM)
if(TARGET zephlin_ui)
  add_dependencies(zephlin_assets zephlin_ui)
endif()
target_sources(zephlin_core PRIVATE ${ZEPHLIN_ASSETS_CPP})
add_dependencies(zephlin_core zephlin_assets)

# ---- Qt backend ----------------------------------------------------------------------------------
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network WebChannel WebEngineCore WebEngineWidgets)
file(GLOB_RECURSE zephlin_qt_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/app/qt/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/app/qt/*.h)
list(FILTER zephlin_qt_sources EXCLUDE REGEX "_test\\.cpp$")
add_library(zephlin_qt STATIC ${zephlin_qt_sources})
set_target_properties(zephlin_qt PROPERTIES AUTOMOC ON)
target_compile_options(zephlin_qt PRIVATE ${ZEPHLIN_WARNINGS})
target_link_libraries(zephlin_qt PUBLIC zephlin_core
  Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::WebChannel Qt6::WebEngineCore Qt6::WebEngineWidgets)
target_link_libraries(zephlin_main PRIVATE zephlin_qt)
target_link_libraries(zephlin-desktop PRIVATE zephlin_qt)
if(TARGET zephlin-desktop-road)
  target_link_libraries(zephlin-desktop-road PRIVATE zephlin_qt)
endif()

# The backend's own tests, run offscreen.
file(GLOB zephlin_qt_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/app/qt/*_test.cpp)
if(zephlin_qt_test_sources)
  zephlin_add_test_executable(platform_app_qt_tests "${zephlin_qt_test_sources}" "")
  target_link_libraries(platform_app_qt_tests PRIVATE zephlin_qt)
endif()

# The yardsticks of the start-up benchmark (desktop/bench/startup_bench.mjs): the empty page, and
# the built interface from the embedded table with no shell. Not in a sanitizer tree.
if(NOT ZEPHLIN_SANITIZE)
  add_executable(bare_webengine ${CMAKE_CURRENT_SOURCE_DIR}/bench/bare_webengine.cpp)
  target_link_libraries(bare_webengine PRIVATE zephlin_qt)
endif()
