# The production rules, below every front end: the inputs' and outputs' checks, the run's
# request, the records, the station file and the stop of a run. No CLI11, no HTTP.
add_library(kelvo_production STATIC
  production/checks.cpp
  production/record.cpp
  production/station_file.cpp
  production/unit_history.cpp
  production/shift_counts.cpp
  production/unit_id_pattern.cpp
  production/read_input_${kelvo_system}.cpp
  production/stop_${kelvo_system}.cpp
  production/system_${kelvo_system}.cpp)
target_link_libraries(kelvo_production PUBLIC kelvo_jobs)
if(WIN32)
  target_include_directories(kelvo_production PRIVATE ${CLI11_INCLUDE_DIR})  # toml++, nlohmann
endif()

# kelvo-flash: the command line, on both systems.
add_library(kelvo_cli STATIC
  cli/commands.cpp
  cli/device_job.cpp
  cli/station.cpp
  cli/console_host.cpp
  cli/queued_output.cpp
  cli/signals_${kelvo_system}.cpp
  cli/system_${kelvo_system}.cpp)
target_include_directories(kelvo_cli PUBLIC ${CLI11_INCLUDE_DIR})
target_sources(kelvo_cli PRIVATE cli/station_board.cpp)

# The operator's page (kelvo-flash station --http) needs cpp-httplib, which Debian ships as a
# compiled library for Linux only; a build without it says so when --http is given.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
  foreach(part html css js)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/res/page/station.${part} KELVO_PAGE_${part})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS res/page/station.${part})
  endforeach()
  configure_file(cmake/station_page_files.h.in generated/cli/station_page_files.h @ONLY)
  target_sources(kelvo_cli PRIVATE cli/station_page.cpp cli/page_http.cpp
                             cli/page_watchers.cpp)
  target_include_directories(kelvo_cli PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated
                                               ${NLOHMANN_JSON_INCLUDE_DIR})
  target_link_libraries(kelvo_cli PUBLIC PkgConfig::HTTPLIB)
else()
  target_sources(kelvo_cli PRIVATE cli/station_page_none.cpp)
endif()
# zlib by name (from the MinGW package on Windows), so that a static kelvo-flash takes libz.a.
target_link_libraries(kelvo_cli PUBLIC kelvo_production z)
if(WIN32)
  # wmain (the command line in UTF-16), with its version resource and manifest.
  add_executable(kelvo-flash cli/main.cpp res/kelvo-flash.rc)
  target_link_options(kelvo-flash PRIVATE -municode)
else()
  add_executable(kelvo-flash cli/main.cpp)
endif()
target_link_libraries(kelvo-flash PRIVATE kelvo_cli)
