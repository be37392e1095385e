# The desktop window: the generated application context with the embedded front end, and the GTK/WebKit shell.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

# Build tool that turns a folder of page files into a compressed, perfect-hashed table.
add_executable(brisquel-embed-assets context/tools/embed_assets.cpp context/asset_table.cpp)
target_include_directories(brisquel-embed-assets PRIVATE "${CMAKE_SOURCE_DIR}/context")
target_link_libraries(brisquel-embed-assets PRIVATE brisquel_lib)

set(BRISQUEL_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${BRISQUEL_GENERATED_DIR}")

# The small built-in page: the fallback the tests use, and the program's page while no front end is built.
file(GLOB_RECURSE FALLBACK_PAGE_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/context/page/*")
add_custom_command(OUTPUT "${BRISQUEL_GENERATED_DIR}/fallback_assets.cpp"
  COMMAND brisquel-embed-assets fallback_asset_table "${CMAKE_SOURCE_DIR}/context/page"
          "${BRISQUEL_GENERATED_DIR}/fallback_assets.cpp"
  DEPENDS brisquel-embed-assets ${FALLBACK_PAGE_FILES}
  COMMENT "Embedding the built-in page" VERBATIM)

# The front end's built files (scripts/build.sh builds frontend/ first); the built-in page stands in without them.
set(FRONTEND_DIST "${CMAKE_SOURCE_DIR}/frontend/dist")
# Globbed so that a page built after the configure step is picked up.
file(GLOB FRONTEND_INDEX CONFIGURE_DEPENDS "${FRONTEND_DIST}/index.html")
if(FRONTEND_INDEX)
  file(GLOB_RECURSE APP_PAGE_DEPENDS CONFIGURE_DEPENDS "${FRONTEND_DIST}/*")
  set(APP_PAGE_DIR "${FRONTEND_DIST}")
else()
  set(APP_PAGE_DIR "${CMAKE_SOURCE_DIR}/context/page")
  set(APP_PAGE_DEPENDS ${FALLBACK_PAGE_FILES})
endif()
message(STATUS "Embedded page: ${APP_PAGE_DIR}")
add_custom_command(OUTPUT "${BRISQUEL_GENERATED_DIR}/app_assets.cpp"
  COMMAND brisquel-embed-assets app_asset_table "${APP_PAGE_DIR}" "${BRISQUEL_GENERATED_DIR}/app_assets.cpp"
  DEPENDS brisquel-embed-assets ${APP_PAGE_DEPENDS}
  COMMENT "Embedding the front end" VERBATIM)

add_library(brisquel_context STATIC
  context/asset_table.cpp context/app_context.cpp
  "${BRISQUEL_GENERATED_DIR}/app_assets.cpp" "${BRISQUEL_GENERATED_DIR}/fallback_assets.cpp")
target_include_directories(brisquel_context PUBLIC "${CMAKE_SOURCE_DIR}/context")
target_link_libraries(brisquel_context PUBLIC brisquel_lib)

file(GLOB SHELL_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/shell/*.cpp")
list(FILTER SHELL_SOURCES EXCLUDE REGEX "/desktop\\.cpp$")
add_library(brisquel_shell STATIC ${SHELL_SOURCES})
target_link_libraries(brisquel_shell PUBLIC brisquel_context brisquel_lib PkgConfig::WEBKIT)
set_target_properties(brisquel_shell brisquel_context PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The window as a module the program loads only for the desktop mode: the console modes start without the window
# toolkit's and the web view's libraries. It holds the shell and the context; everything below resolves against the
# program, which links every layer whole and exports its symbols.
add_library(brisquel_desktop MODULE "${CMAKE_SOURCE_DIR}/src/shell/desktop.cpp")
set_target_properties(brisquel_desktop PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
target_include_directories(brisquel_desktop PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/context"
  "${ORT_DIR}/include")
target_compile_definitions(brisquel_desktop PRIVATE BRISQUEL_VERSION="${PROJECT_VERSION}")
target_link_libraries(brisquel_desktop PRIVATE
  $<TARGET_FILE:brisquel_shell> $<TARGET_FILE:brisquel_context> PkgConfig::WEBKIT)
add_dependencies(brisquel_desktop brisquel_shell brisquel_context)

if(BRISQUEL_BUILD_BENCH)
  add_executable(bench_window_startup bench/shell/window_startup.cpp)
  target_link_libraries(bench_window_startup PRIVATE brisquel_shell)
  target_compile_definitions(bench_window_startup PRIVATE BRISQUEL_BENCH_DIR="${CMAKE_SOURCE_DIR}/bench")
  add_executable(bench_window_seller bench/shell/window_seller.cpp)
  target_link_libraries(bench_window_seller PRIVATE brisquel_lib PkgConfig::HTTPLIB)
  # The page benchmarks' stall monitor is read from the source tree.
  target_compile_definitions(bench_window_seller PRIVATE BRISQUEL_BENCH_DIR="${CMAKE_SOURCE_DIR}/bench")
endif()

# The byte channel's half in the web process: WebKit loads every module of the folder beside the program.
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(brisquel_web_extension MODULE "${CMAKE_SOURCE_DIR}/src/shell/web_extension/byte_channel_extension.cpp")
set_target_properties(brisquel_web_extension PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/web-extensions")
target_link_libraries(brisquel_web_extension PRIVATE PkgConfig::WEBKIT_EXTENSION)
add_dependencies(brisquel_desktop brisquel_web_extension)
