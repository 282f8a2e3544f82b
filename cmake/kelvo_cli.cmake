# kelvo-flash: the command line, on both systems.
add_library(kelvo_cli STATIC
  cli/commands.cpp
  cli/device_job.cpp
  cli/run_checks.cpp
  cli/station.cpp
  cli/station_file.cpp
  cli/console_host.cpp
  cli/run_record.cpp
  cli/read_input_${kelvo_system}.cpp
  cli/signals_${kelvo_system}.cpp
  cli/system_${kelvo_system}.cpp)
target_include_directories(kelvo_cli PUBLIC ${CLI11_INCLUDE_DIR})
# zlib by name (from the MinGW package on Windows), so that a static kelvo-flash takes libz.a.
target_link_libraries(kelvo_cli PUBLIC kelvo_core z)
if(WIN32)
  # wmain (the command line in UTF-16), with its version resource and manifest.
  add_executable(kelvo-flash cli/main.cpp res/kelvo-flash.rc)
  target_link_options(kelvo-flash PRIVATE -municode)
else()
  add_executable(kelvo-flash cli/main.cpp)
endif()
target_link_libraries(kelvo-flash PRIVATE kelvo_cli)
