#include "jobs/job_log.h"

#include <cstdio>

namespace kelvo {

void LogMismatch(JobHost& host, const uint8_t* sent, const uint8_t* read, uint32_t from,
                 uint32_t length) {
  host.AppendLog(kFailedText);
  uint32_t first = 0;
  uint32_t count = 0;
  for (uint32_t at = from; at < from + length; ++at) {
    if (sent[at] == read[at]) continue;
    if (count++ == 0) first = at;
  }
  char why[128];
  std::snprintf(why, sizeof why,
                "verify: first difference at 0x%05X (device 0x%02X, file 0x%02X); %u %s", first,
                read[first], sent[first], count, count == 1 ? "byte differs" : "bytes differ");
  host.Explain(why);
}

}  // namespace kelvo
