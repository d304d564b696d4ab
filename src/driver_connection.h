// One connection to the tarvex driver through the name-service client library.
// Knows nothing of JavaScript; every failure is a std::runtime_error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "DUVA_IPC_NS_API.h"

class TarvexInterface {
 public:
  static const std::string DEFAULT_UDS_INTERFACE_PATH;
  static constexpr int32_t C_STRING_SIZE = 50;

  // Opens a client on the socket at `path`.
  explicit TarvexInterface(const std::string& path);
  TarvexInterface(const TarvexInterface&) = delete;
  TarvexInterface& operator=(const TarvexInterface&) = delete;

  // False once a read or a write found the connection lost; never true again.
  bool isConnected() const { return connected; }
  std::string read(const std::string& name);
  void write(const std::string& name, const std::string& value);

 private:
  [[noreturn]] void loseConnection();

  bool connected;
  std::unique_ptr<_IPC_NS_Client, std::function<void(_IPC_NS_Client*)>> client;
};
