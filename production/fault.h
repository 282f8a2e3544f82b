#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/system_error.h"

namespace kelvo::production {

// What a production rule refused, by what it is about: a front end picks its exit status by it.
enum class FaultKind {
  Usage,    // what was asked cannot run as given: an option, the station file, the page
  Input,    // a firmware file, or its pin
  Output,   // a file the run writes or appends to: an output, the log, a backup, their folder
  Port,     // a port given: not found, given twice
  Unit,     // a unit id, given, scanned or read from the unit; its per-unit bytes
  Stopped,  // a stop came while it was being checked
};

// One refusal of the production rules (or, as a warning, what --force let through): its kind,
// what it is about (a path, a port or a unit id, as given), the system's error where the system
// refused, and the words a person reads, with every name in them made printable.
struct Fault {
  FaultKind kind = FaultKind::Usage;
  std::string subject;
  SystemError system;  // error_number 0: no system call failed
  std::string text;
  bool warning = false;  // let through: said and recorded, nothing refused
};

// A fault whose words are the text alone.
Fault MakeFault(FaultKind kind, std::string subject, std::string text);
// A fault the system gave, as an errno kind: text, then ": " and the system's words for it.
Fault SystemFault(FaultKind kind, std::string subject, const std::string& text, int error_number);
// The exit status a run refused for it ends with: usage 2, a stop 128 + its signal, else 1.
int ExitStatusOf(const Fault& fault);

// Where a front end says a text as it comes (kelvo-flash: on stderr).
using SayFn = std::function<void(const std::string& text)>;

// What the checks before a run found, in the order they found it; each is said through out as
// it is added (unset: kept for the record alone), and the record's reason joins them.
struct Faults {
  std::vector<Fault> found;
  SayFn out;
  void Add(Fault fault);
  // Whether any was refused (a warning refuses nothing).
  bool Refused() const;
  // The exit status to end with: the worst of the refusals' (ExitStatusOf).
  int ExitStatus() const;
  // The texts, joined by "; ".
  std::string Joined() const;
};

}  // namespace kelvo::production
