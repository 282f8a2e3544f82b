#include "production/fault.h"

#include "production/options.h"
#include "production/stop.h"

namespace kelvo::production {

Fault MakeFault(FaultKind kind, std::string subject, std::string text) {
  Fault fault;
  fault.kind = kind;
  fault.subject = std::move(subject);
  fault.text = std::move(text);
  return fault;
}

Fault SystemFault(FaultKind kind, std::string subject, const std::string& text, int error_number) {
  Fault fault = MakeFault(kind, std::move(subject), text + ": " + FileErrorText(error_number));
  fault.system = SystemErrorOf(error_number);
  return fault;
}

int ExitStatusOf(const Fault& fault) {
  if (fault.kind == FaultKind::Usage) return kExitUsage;
  if (fault.kind == FaultKind::Stopped) return StoppedStatus();
  return kExitFailed;
}

void Faults::Add(Fault fault) {
  if (out) out(fault.text);
  found.push_back(std::move(fault));
}

bool Faults::Refused() const {
  for (const Fault& f : found) {
    if (!f.warning) return true;
  }
  return false;
}

int Faults::ExitStatus() const {
  // A stop outranks a usage error, and that any other refusal.
  int status = kExitOk;
  for (const Fault& f : found) {
    if (f.warning) continue;
    const int s = ExitStatusOf(f);
    if (s >= 128 || (status < 128 && s > status)) status = s;
  }
  return status;
}

std::string Faults::Joined() const {
  std::string text;
  for (const Fault& f : found) text += (text.empty() ? "" : "; ") + f.text;
  return text;
}

}  // namespace kelvo::production
