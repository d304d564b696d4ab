// What makes the daemon a test double: the calls it saw and the names it is
// told to fail, read and set through the control channel. A daemon without a
// control channel keeps neither.
#pragma once

#include <string>

#include "call_log.h"
#include "control_protocol.h"
#include "fault_table.h"

struct TestDouble {
  CallLog calls;
  FaultTable faults;

  // The reply to calls, clear-calls, fail and unfail.
  std::string control(const ControlCommand& command);
};
