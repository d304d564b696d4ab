// What every anchor does with the library: a connection opened once on a
// socket, a read into a 50-byte buffer. Only the way calls reach the
// connection differs between the anchors.
#pragma once

#include <cstdint>
#include <string>

#include "DUVA_IPC_NS_API.h"

struct AnchorRead {
  int32_t status = 0;
  std::string value;
};

class AnchorConnection {
 public:
  explicit AnchorConnection(const std::string& path) : client_(dv_ipc_ns_open_path(path.c_str())) {}
  AnchorConnection(const AnchorConnection&) = delete;
  AnchorConnection& operator=(const AnchorConnection&) = delete;
  ~AnchorConnection() {
    if (client_) dv_ipc_ns_close(client_);
  }
  bool opened() const { return client_ != nullptr; }

  AnchorRead read(const std::string& name) {
    char buf[50];
    buf[0] = '\0';
    AnchorRead r;
    r.status = dv_ipc_ns_read_var(client_, buf, sizeof buf, name.c_str());
    buf[sizeof buf - 1] = '\0';
    if (r.status == 0) r.value = buf;
    return r;
  }

 private:
  _IPC_NS_Client* client_;
};
