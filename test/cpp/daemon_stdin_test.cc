// tarvexd --stop-on-stdin-eof: whoever started it holds its stdin; when that
// end closes (the starter exited or died), the daemon stops as on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "DUVA_IPC_NS_API.h"
#include "support.h"

namespace {

// Starts a daemon whose stdin is the read end of a pipe; returns the write end.
std::unique_ptr<Daemon> daemonOnPipe(const std::string& socket, int& write_end) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return nullptr;
  int saved = dup(STDIN_FILENO);
  dup2(p[0], STDIN_FILENO);  // inherited; the write end is not
  close(p[0]);
  auto daemon = std::make_unique<Daemon>(daemonArgs(socket, {"--stop-on-stdin-eof"}));
  dup2(saved, STDIN_FILENO);
  close(saved);
  write_end = p[1];
  return daemon;
}

TEST(StopOnStdinEof, WhatComesOnStdinIsIgnoredAndItsEndStopsTheDaemon) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  int write_end = -1;
  auto daemon = daemonOnPipe(socket, write_end);
  ASSERT_TRUE(daemon && daemon->started());
  ASSERT_EQ(write(write_end, "ignored\n", 8), 8);
  _IPC_NS_Client* c = dv_ipc_ns_open_path(socket.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(dv_ipc_ns_write_var(c, "v", "x"), DV_IPC_NS_OK);
  dv_ipc_ns_close(c);
  close(write_end);
  EXPECT_EQ(daemon->wait(), 0);
  struct stat st;
  EXPECT_NE(lstat(socket.c_str(), &st), 0) << "socket removed";
}

}  // namespace
