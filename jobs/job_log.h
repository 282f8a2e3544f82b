#pragma once

#include <string>
#include <string_view>

#include "jobs/job_host.h"
#include "link/controller.h"

namespace kelvo {

// The one renderer of a job's events: the log texts every front end shows, and the reasons a
// front end with room for them gives.

// The phase's name as its step text says it, without the dots: "Writing Flash".
std::string_view PhaseTitle(Phase phase);

// The log text of an event, byte for byte as the log shows it: "Writing Flash..." for a phase
// that starts, " Ok!\r\n" for one that ends well. Empty for events the log does not show.
std::string LogText(const JobEvent& event);

// A HEX result in words, without the log's leading space and line end: "Warning: check sum!".
std::string ResultWords(HexResult result);

// Why the job failed, in words a person can act on, e.g. "write flash page 17 (0x02200): wrong
// reply byte 0x00, expected 0x31 ('1')".
std::string FailureReason(const JobFailed& failed);
std::string DescribeCommandFailure(const CommandFailure& failure);
// What follows a failed save's reason when its temporary file could not be removed: that
// file's name, so that nobody wonders where it came from; "" when nothing was left.
std::string LeftBehindText(const std::string& left_behind);

// The line a window adds under a failed phase: the reason, or for a file that did not open,
// the file and the system's words. Empty when the phase's own text says it all (a file without
// data, a reader's warning).
std::string ReasonLine(const JobFailed& failed);

// What a front end says of the connection, e.g. "no answer from the bootloader within 60 s (is
// the instrument switched on?)"; empty for a step that needs no words.
std::string LinkText(const LinkEvent& event);
// The end of the log's open "Connecting... " line for a probe that got no answer.
std::string LinkLogText(const LinkEvent& event);

// A record's machine words: "writing_flash" ("connecting" before the job), and "ok",
// "warning", "no_data", "failed", "stopped".
std::string_view PhaseWord(Phase phase);
std::string_view OutcomeWord(PhaseOutcome outcome);

// The controller's note as the log shows it: "/dev/ttyUSB0: Connecting... ", " OK!\r\n",
// "Port already opened!\r\n", ... A port's name is shown with its control characters escaped.
std::string ControllerText(const ControllerNote& note);
// The line a window adds under a port that did not open: why, in DescribePortError's words.
std::string PortErrorLine(const PortError& error);

// What a window says beside the jobs' texts.
enum class WindowNote {
  Instructions,         // what to do, when the window is up
  NotConnected,         // Go! with no instrument connected
  StillConnecting,      // Go! while the probe waits for the instrument
  RestartedAfterUpdate  // the update's reset was confirmed: the link is closed
};
std::string_view NoteText(WindowNote note);

}  // namespace kelvo
