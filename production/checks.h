#pragma once

// The production rules that the one-shot commands and every station slot go through, by what
// they check or make: the files (file_checks.h), the ports (port_checks.h), the unit and its id
// (unit_checks.h), the run's request (run_plan.h) and its record (run_record.h).
#include "production/fault.h"
#include "production/file_checks.h"
#include "production/port_checks.h"
#include "production/run_plan.h"
#include "production/run_record.h"
#include "production/unit_checks.h"
