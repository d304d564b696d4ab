#include "driver_connection.h"

#include <cstring>
#include <stdexcept>

namespace {

// The only two statuses with a meaning of their own; every other one is a
// failure of that one request.
constexpr int32_t STATUS_OK = 0;
constexpr int32_t STATUS_LOST_CONNECTION = INT32_MIN;  // 0x80000000

}  // namespace

const std::string TarvexInterface::DEFAULT_UDS_INTERFACE_PATH = "/tmp/IPC_NS_Socket.uds";

// The closing function is called, never taken by address: an address binds at
// load, which would make a library without it fail before the addon can say
// what it lacks (library_check.h).
TarvexInterface::TarvexInterface(const std::string& path)
    : connected(true),
      client(dv_ipc_ns_open_path(path.c_str()), [](_IPC_NS_Client* c) { dv_ipc_ns_close(c); }) {
  if (!client) throw std::runtime_error("Couldn't open connection to tarvex");
}

void TarvexInterface::loseConnection() {
  // The client stays open until this object goes; only its use ends here.
  connected = false;
  throw std::runtime_error("Lost connection to tarvex");
}

std::string TarvexInterface::read(const std::string& name) {
  if (!connected) throw std::runtime_error("Tried to read from closed tarvex connection");
  char buffer[C_STRING_SIZE] = {};
  int32_t status = dv_ipc_ns_read_var(client.get(), buffer, C_STRING_SIZE, name.c_str());
  if (status == STATUS_LOST_CONNECTION) loseConnection();
  // A buffer without its NUL holds no whole value; never read past it.
  const void* end = std::memchr(buffer, '\0', C_STRING_SIZE);
  if (status != STATUS_OK || end == nullptr) throw std::runtime_error("Couldn't read " + name);
  return std::string(buffer, static_cast<size_t>(static_cast<const char*>(end) - buffer));
}

void TarvexInterface::write(const std::string& name, const std::string& value) {
  if (!connected) throw std::runtime_error("Tried to write to closed tarvex connection");
  int32_t status = dv_ipc_ns_write_var(client.get(), name.c_str(), value.c_str());
  if (status == STATUS_LOST_CONNECTION) loseConnection();
  if (status != STATUS_OK) throw std::runtime_error("Couldn't write " + value + " to " + name);
}
