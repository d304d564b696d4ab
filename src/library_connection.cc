#include "library_connection.h"

#include <cstring>

CallResult LibraryConnection::open(const std::string& path) {
  if (client_) return {lost_ ? CallCode::NotConnected : CallCode::Done, 0, {}};
  client_.reset(dv_ipc_ns_open_path(path.c_str()));
  if (!client_) return {CallCode::OpenFailed, 0, {}};
  lost_ = false;
  return {CallCode::Done, 0, {}};
}

// Only DV_IPC_NS_OK and DV_IPC_NS_LOST_CONNECTION have a meaning of their own;
// every other status is a failure of that one request.
CallResult LibraryConnection::refused(int32_t status) {
  if (status != DV_IPC_NS_LOST_CONNECTION) return {CallCode::Failed, status, {}};
  lost_ = true;
  return {CallCode::Lost, status, {}};
}

CallResult LibraryConnection::read(const std::string& name) {
  if (!usable()) return {CallCode::NotConnected, 0, {}};
  char buffer[kReadBufferSize] = {};
  int32_t status = dv_ipc_ns_read_var(client_.get(), buffer, kReadBufferSize, name.c_str());
  if (status != DV_IPC_NS_OK) return refused(status);
  // A buffer without its NUL holds no whole value; never read past it.
  const void* end = std::memchr(buffer, '\0', sizeof buffer);
  if (!end) return {CallCode::Unterminated, status, {}};
  size_t length = static_cast<size_t>(static_cast<const char*>(end) - buffer);
  return {CallCode::Done, status, std::string(buffer, length)};
}

CallResult LibraryConnection::write(const std::string& name, const std::string& value) {
  if (!usable()) return {CallCode::NotConnected, 0, {}};
  int32_t status = dv_ipc_ns_write_var(client_.get(), name.c_str(), value.c_str());
  if (status != DV_IPC_NS_OK) return refused(status);
  return {CallCode::Done, status, {}};
}
