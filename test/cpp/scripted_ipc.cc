/*
 * Records each library call in the one process-wide IpcScript before answering it, so a refused
 * open is logged too, and takes the answers to reads and writes from the script's replaceable
 * functions.
 */
#include "scripted_ipc.h"

struct _IPC_NS_Client {
  int number;
};

IpcScript& IpcScript::current() {
  static IpcScript script;
  return script;
}

int IpcScript::count(const std::string& op) const {
  int n = 0;
  for (const auto& c : calls) n += c.op == op;
  return n;
}

extern "C" {

_IPC_NS_Client* dv_ipc_ns_open_path(const char* path) {
  IpcScript& s = IpcScript::current();
  s.calls.push_back({"open", 0, path, "", 0});
  if (s.open_fails) return nullptr;
  return new _IPC_NS_Client{++s.opened};
}

int32_t dv_ipc_ns_read_var(_IPC_NS_Client* c, char* buf, int32_t size, const char* name) {
  IpcScript& s = IpcScript::current();
  s.calls.push_back({"read", c->number, name, "", size});
  return s.read(buf, size, name);
}

int32_t dv_ipc_ns_write_var(_IPC_NS_Client* c, const char* name, const char* value) {
  IpcScript& s = IpcScript::current();
  s.calls.push_back({"write", c->number, name, value, 0});
  return s.write(name, value);
}

void dv_ipc_ns_close(_IPC_NS_Client* c) {
  // Clients are numbered from 1, so -1 can only mean that null was closed.
  IpcScript::current().calls.push_back({"close", c ? c->number : -1, "", "", 0});
  delete c;
}
}
