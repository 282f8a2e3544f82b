#pragma once

#include <string>
#include <string_view>

#include "link/controller.h"

namespace kelvo {

enum class PathBox { Flash, Eeprom };

// What a job needs of its front end. Each call is carried out before it returns, so log texts
// and progress positions appear in the order the job issues them.
class JobHost : public LogSink {
 public:
  virtual void SetProgress(int position) = 0;  // 0 to 100
  virtual bool WriteToMcu() = 0;               // the "Write to MCU" choice
  virtual bool RewriteAllEeprom() = 0;         // the "Rewrite All EEPROM Data" box
  virtual std::string ReadPath(PathBox box) = 0;
  // Asked before every command; a front end that can interrupt a job says true to end it there.
  virtual bool StopRequested() { return false; }
};

}  // namespace kelvo
