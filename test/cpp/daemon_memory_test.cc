// tarvexd with its memory all but spent: the store is filled until the heap
// refuses, then many clients each ask for many of the largest replies, held
// back so that they wait in the daemon. Replies that find no memory cost their
// clients, and the daemon goes on serving and stops cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "DUVA_IPC_NS_API.h"
#include "support.h"

namespace {

constexpr int kGreedyClients = 200;
constexpr int kReadsEach = 16;  // about 64 KiB of replies: all a client may have waiting

std::string largestName(long i) {
  std::string name = std::to_string(i);
  name.resize(DV_IPC_NS_NAME_MAX, '.');
  return name;
}

// Writes the largest variables until the store is full; how many it took.
long fillUntilFull(const std::string& socket, long at_most) {
  _IPC_NS_Client* c = dv_ipc_ns_open_path(socket.c_str());
  if (!c) return -1;
  std::string value(DV_IPC_NS_VALUE_MAX, 'v');
  long written = 0;
  while (written < at_most &&
         dv_ipc_ns_write_var(c, largestName(written).c_str(), value.c_str()) == DV_IPC_NS_OK)
    written++;
  dv_ipc_ns_close(c);
  return written;
}

// The daemon still serves a variable of the largest size, in full.
bool servesLargest(const std::string& socket) {
  _IPC_NS_Client* c = dv_ipc_ns_open_path(socket.c_str());
  if (!c) return false;
  char buf[DV_IPC_NS_VALUE_MAX + 1];
  bool ok = dv_ipc_ns_read_var(c, buf, sizeof buf, largestName(0).c_str()) == DV_IPC_NS_OK &&
            std::strlen(buf) == size_t(DV_IPC_NS_VALUE_MAX);
  dv_ipc_ns_close(c);
  return ok;
}

TEST(DaemonMemory, RepliesWithoutMemoryCostTheirClientsNotTheDaemon) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit";
#endif
  TempDir dir;
  std::string socket = dir.file("s.uds"), control = dir.file("c.uds");
  DaemonLaunch limited;
  limited.address_space = rlim_t(256) << 20;
  Daemon daemon(daemonArgs(socket, {"--max-bytes", "4G", "--control", control}), limited);
  ASSERT_TRUE(daemon.started()) << daemon.stderrText();
  // Connected while there is memory for them; their replies will find none.
  std::vector<std::unique_ptr<RawConnection>> greedy;
  for (int i = 0; i < kGreedyClients; i++) {
    greedy.push_back(std::make_unique<RawConnection>(socket));
    ASSERT_TRUE(greedy.back()->send(helloFrame()));
    ASSERT_NE(greedy.back()->receive(2000), "") << "greeted";
  }
  long written = fillUntilFull(socket, 200000);
  ASSERT_GT(written, 0);
  ASSERT_LT(written, 200000) << "the heap never ran out";
  // Filled at full speed; from now on replies wait in the daemon.
  RawConnection operator_line(control);
  ASSERT_TRUE(operator_line.send("latency 50\n"));
  ASSERT_EQ(operator_line.receive(2000), "ok\n");

  std::string requests;
  for (int i = 0; i < kReadsEach; i++) requests += readFrame(largestName(i));
  for (auto& c : greedy) c->send(requests);  // may fail once the daemon closed it
  // Each is answered or closed; some bytes, a close or a short wait show it.
  for (auto& c : greedy) c->receive(20);
  greedy.clear();  // and their memory is the daemon's again

  bool served = false;
  for (int i = 0; i < 50 && !(served = servesLargest(socket)); i++) usleep(20000);
  EXPECT_TRUE(served) << daemon.stderrText();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.stderrText();
  EXPECT_NE(daemon.stderrText().find("out of memory for a reply"), std::string::npos)
      << "the fixture never ran the daemon out of memory: " << daemon.stderrText();
}

}  // namespace
