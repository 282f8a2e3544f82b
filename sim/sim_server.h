#pragma once

#include <atomic>
#include <string>

#include "sim/sim_device.h"

namespace kelvo::sim {

struct ServerOptions {
  bool pace = false;      // carry bytes no faster than 115200 baud 8N1
  int boot_delay_ms = 0;  // silent for this long after start
  int hold_ms = 0;        // each answer this much later, as an adapter's latency timer holds it
  std::string save_flash;
  std::string save_eeprom;
};

// Serves a SimDevice behind a pseudo-terminal.
class SimServer {
 public:
  SimServer(SimDevice& device, ServerOptions options)
      : device_(device), options_(std::move(options)) {}
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Creates the pseudo-terminal; path() then names the device a programmer opens.
  bool Open(std::string* error);
  const std::string& path() const { return path_; }
  // Serves until stop becomes true; memory is saved after each reset command.
  void Serve(const std::atomic<bool>& stop);
  // Writes the memory to the save files that were given; false when one could not be written.
  bool SaveMemory();

 private:
  SimDevice& device_;
  ServerOptions options_;
  int master_ = -1;
  int slave_keep_ = -1;  // keeps the line up while no programmer has it open
  std::string path_;
};

// Announces a simulator's terminal to the port lists while it lives: a file named by the process
// id in folder (the user's own, see SimulatorFolder), removed again when the object goes. An
// empty folder announces nothing; why a folder could not be used is in error().
class Announcement {
 public:
  Announcement(const std::string& folder, const std::string& terminal);
  ~Announcement();
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;

  const std::string& error() const { return error_; }

 private:
  std::string file_;
  std::string error_;
};

}  // namespace kelvo::sim
