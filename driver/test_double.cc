/*
 * Carries out a parsed control command on the call log or the fault table and turns the outcome
 * into reply text, where a failure starts with "error ".
 */
#include "test_double.h"

std::string TestDouble::control(const ControlCommand& command) {
  switch (command.kind) {
    case ControlCommand::Kind::Calls:
      return calls.page(command.from);
    case ControlCommand::Kind::ClearCalls:
      calls.clear();
      return "ok";
    case ControlCommand::Kind::Fail:
      if (!faults.set(command.name, command.status))
        return "error fail holds at most " + std::to_string(FaultTable::kMaxFaults) + " names";
      return "ok";
    case ControlCommand::Kind::Unfail:
      faults.erase(command.name);
      return "ok";
    default:
      return "error " + command.error;
  }
}
