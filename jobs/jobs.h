#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "hex/hex_result.h"
#include "jobs/job_host.h"
#include "link/port.h"

namespace kelvo {

// The image to send and what the device returns, each FlashSize bytes. Their first bytes also
// serve as the cells of the probe exchange.
struct JobBuffers {
  std::array<uint8_t, FlashSize> image;
  std::array<uint8_t, FlashSize> readback;
  // How much later than the line's own time each read's reply came, in ms: what an adapter
  // that holds replies (a latency timer) costs. Written by the job thread, read once it ended.
  std::vector<float> reply_excess_ms;
};

// The EEPROM fields that a default (partial) update rewrites.
inline constexpr EepromField PartialEepromFields[] = {{6, 2}, {14, 3}};

// The job thread's body: asks the host for its request and runs that job. Returns 0 after
// success and failure alike.
unsigned JobThreadProc(JobHost& host, Port& port, JobBuffers& buffers);

// The bytes a whole job moves on the line, both ways, for a time left over the whole job: an
// update writes and verifies all it sends (with only changed pages it moves less).
uint32_t JobWireBytes(JobKind kind, bool all_eeprom, std::span<const UnitBytes> unit_bytes = {});

// The EEPROM commands that write or read the given ranges, none crossing a 32-byte block: the
// device writes its EEPROM a page at a time.
std::vector<EepromField> EepromCommandsFor(std::span<const EepromField> ranges);

void RunUpdateJob(JobHost& host, const JobRequest& request, Port& port, JobBuffers& buffers);
// Reads the device and compares it with the two files, writing nothing: the whole flash, and
// the EEPROM fields an update would write (or the whole EEPROM when the request says so).
void RunVerifyJob(JobHost& host, const JobRequest& request, Port& port, JobBuffers& buffers);
void RunReadoutJob(JobHost& host, const JobRequest& request, Port& port, JobBuffers& buffers);
// Reads request.eeprom_ranges and sends their bytes, writing nothing.
void RunEepromBytesJob(JobHost& host, const JobRequest& request, Port& port, JobBuffers& buffers);

}  // namespace kelvo
