// An in-process fake of the four library functions, linked in place of the
// library, recording every call and answering from a script.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DUVA_IPC_NS_API.h"

struct IpcCall {
  std::string op;  // "open", "read", "write", "close"
  int client = 0;  // 1-based client number; 0 for open
  std::string a, b;
  int32_t size = 0;
};

struct IpcScript {
  bool open_fails = false;
  // Answers a read: fills the buffer and returns the status.
  std::function<int32_t(char* buf, int32_t size, const char* name)> read = [](char* buf, int32_t,
                                                                              const char*) {
    buf[0] = '\0';
    return 0;
  };
  std::function<int32_t(const char* name, const char* value)> write = [](const char*, const char*) {
    return 0;
  };
  std::vector<IpcCall> calls;
  int opened = 0;

  static IpcScript& current();
  void reset() { *this = IpcScript(); }
  int count(const std::string& op) const;
};
