// The connection object of the JavaScript class TarvexInterface: one library
// connection whose every failure is a std::runtime_error with the message
// JavaScript receives. Knows nothing of JavaScript.
#pragma once

#include <string>

#include "library_connection.h"

class TarvexInterface {
 public:
  static const std::string DEFAULT_UDS_INTERFACE_PATH;

  // Opens a client on the socket at `path`.
  explicit TarvexInterface(const std::string& path);
  TarvexInterface(const TarvexInterface&) = delete;
  TarvexInterface& operator=(const TarvexInterface&) = delete;

  // False once a read or a write found the connection lost; never true again.
  bool isConnected() const { return connection_.usable(); }
  std::string read(const std::string& name);
  void write(const std::string& name, const std::string& value);

 private:
  LibraryConnection connection_;
};
