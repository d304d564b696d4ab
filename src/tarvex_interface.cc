/*
 * Turns the result code of each open, read and write on the connection into a plain return or a
 * std::runtime_error, so callers handle exceptions and never see a CallCode.
 */
#include "tarvex_interface.h"

#include <stdexcept>
#include <utility>

#include "tarvex_constants.h"

// Built during static initialization, so another file's static initializer may run before it
// exists.
const std::string TarvexInterface::DEFAULT_UDS_INTERFACE_PATH = TARVEX_DEFAULT_SOCKET;

namespace {

constexpr const char* kLostConnection = "Lost connection to tarvex";

}  // namespace

TarvexInterface::TarvexInterface(const std::string& path) {
  // Throwing here leaves no object behind, so a constructed one has had a successful open.
  if (connection_.open(path).code != CallCode::Done)
    throw std::runtime_error("Couldn't open connection to tarvex");
}

std::string TarvexInterface::read(const std::string& name) {
  CallResult result = connection_.read(name);
  switch (result.code) {
    case CallCode::Done:
      // A member of a local is not moved implicitly: without std::move the string would be copied.
      return std::move(result.value);
    case CallCode::NotConnected:
      throw std::runtime_error("Tried to read from closed tarvex connection");
    case CallCode::Lost:
      throw std::runtime_error(kLostConnection);
    default:
      throw std::runtime_error("Couldn't read " + name);
  }
}

void TarvexInterface::write(const std::string& name, const std::string& value) {
  CallResult result = connection_.write(name, value);
  switch (result.code) {
    case CallCode::Done:
      return;
    case CallCode::NotConnected:
      throw std::runtime_error("Tried to write to closed tarvex connection");
    case CallCode::Lost:
      throw std::runtime_error(kLostConnection);
    default:
      // The value comes first: writing "5" to "speed" gives "Couldn't write 5 to speed".
      throw std::runtime_error("Couldn't write " + value + " to " + name);
  }
}
