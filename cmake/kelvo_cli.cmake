# The production rules, below every front end: the inputs' and outputs' checks, the run's
# request, the records, the station file and the stop of a run. No CLI11, no HTTP.
add_library(kelvo_production STATIC
  production/fault.cpp
  production/file_checks.cpp
  production/port_checks.cpp
  production/unit_checks.cpp
  production/run_plan.cpp
  production/run_record.cpp
  production/record.cpp
  production/station_file.cpp
  production/unit_history.cpp
  production/shift_counts.cpp
  production/unit_id_pattern.cpp
  production/unit_bytes.cpp
  production/read_input_${kelvo_system}.cpp
  production/stop_${kelvo_system}.cpp
  production/system_${kelvo_system}.cpp)
target_link_libraries(kelvo_production PUBLIC kelvo_jobs)
if(WIN32)
  target_include_directories(kelvo_production PRIVATE ${CLI11_INCLUDE_DIR})  # toml++, nlohmann
endif()

# The station: its slots, the scan grammar and the board that watchers see, over the production
# rules. No stream, no HTTP, no option parser.
add_library(kelvo_station STATIC station/station.cpp station/station_board.cpp)
target_link_libraries(kelvo_station PUBLIC kelvo_production)

# The operator's page (kelvo-flash station --http), a thin adapter over the board: cpp-httplib's
# single header from Debian's source package (scripts/fetch-httplib, which scripts/setup runs),
# compiled in without TLS and compression, so that kelvo-flash needs no library of its own at
# run time.
set(KELVO_HTTPLIB_DIR "" CACHE PATH "Folder of cpp-httplib's single httplib.h (scripts/fetch-httplib)")
if(NOT EXISTS "${KELVO_HTTPLIB_DIR}/httplib.h")
  message(FATAL_ERROR "KELVO_HTTPLIB_DIR names no folder with httplib.h: run scripts/fetch-httplib "
                      "and give its folder as -DKELVO_HTTPLIB_DIR=... (scripts/setup does both)")
endif()
find_package(Threads REQUIRED)
add_library(kelvo_httplib INTERFACE)
target_include_directories(kelvo_httplib SYSTEM INTERFACE ${KELVO_HTTPLIB_DIR})
target_link_libraries(kelvo_httplib INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(kelvo_httplib INTERFACE ws2_32)
endif()
foreach(part html css js)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/res/page/station.${part} KELVO_PAGE_${part})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS res/page/station.${part})
endforeach()
configure_file(cmake/station_page_files.h.in generated/page/station_page_files.h @ONLY)
add_library(kelvo_page STATIC
  page/station_page.cpp
  page/page_http.cpp
  page/page_watchers.cpp
  page/page_socket_${kelvo_system}.cpp
  page/page_token_${kelvo_system}.cpp)
target_include_directories(kelvo_page PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
if(NOT WIN32)  # on Windows it is in CLI11's folder, away from the host's other headers
  find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
  target_include_directories(kelvo_page SYSTEM PRIVATE ${NLOHMANN_JSON_INCLUDE_DIR})
else()
  target_include_directories(kelvo_page PRIVATE ${CLI11_INCLUDE_DIR})
endif()
target_link_libraries(kelvo_page PUBLIC kelvo_station kelvo_httplib)

# kelvo-flash: the command line, on both systems: option parsing, the console host, the
# station's terminal screen and standard input, the signals, its terminal's system files.
add_library(kelvo_cli STATIC
  cli/commands.cpp
  cli/device_job.cpp
  cli/station_run.cpp
  cli/console_host.cpp
  cli/queued_output.cpp
  cli/signals_${kelvo_system}.cpp
  cli/system_${kelvo_system}.cpp)
target_include_directories(kelvo_cli PUBLIC ${CLI11_INCLUDE_DIR})
# zlib by name (from the MinGW package on Windows), so that a static kelvo-flash takes libz.a.
target_link_libraries(kelvo_cli PUBLIC kelvo_page z)
if(WIN32)
  # wmain (the command line in UTF-16), with its version resource and manifest.
  add_executable(kelvo-flash cli/main.cpp res/kelvo-flash.rc)
  target_link_options(kelvo-flash PRIVATE -municode)
else()
  add_executable(kelvo-flash cli/main.cpp)
endif()
target_link_libraries(kelvo-flash PRIVATE kelvo_cli)
if(NOT WIN32 AND NOT KELVO_SANITIZE AND NOT KELVO_TSAN)
  # Scripts start kelvo-flash many times over; a static program starts in half the time. Static
  # as a PIE: a plain static link registers its frames with the unwinder at start-up, and the
  # first exception (CLI11 ends --help and --version with one) then sorts every frame; a static
  # PIE has the sorted frame table (.eh_frame_hdr) that the unwinder finds by itself.
  target_link_options(kelvo-flash PRIVATE -static-pie)
endif()
