// The daemon as a test double: the calls it records and the names it fails,
// as pieces and through the control channel.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "DUVA_IPC_NS_API.h"
#include "call_log.h"
#include "control_protocol.h"
#include "fault_table.h"
#include "support.h"
#include "wire_status.h"

namespace {

using Kind = ControlCommand::Kind;

// The table walks the limits from both sides. A start of 9999999999999999999 (19 digits) is
// accepted while 10000000000000000000 is refused, although both fit in 64 bits, so the parser's
// limit is tighter than the type's. "list " with its trailing space carries one empty argument and
// is valid; "list" carries none and is refused.
TEST(TestDoubleProtocol, LinesAreParsedOrRefusedWithAReason) {
  struct Case {
    std::string line;
    Kind kind;
    // The name is expected after percent-decoding, so "a%20b" on the line becomes "a b" here; the
    // error stays empty for an accepted line.
    std::string name, error;
    uint64_t from;
    int32_t status;
  } cases[] = {
      {"calls 0", Kind::Calls, "", "", 0, 0},
      {"calls 9999999999999999999", Kind::Calls, "", "", 9999999999999999999ull, 0},
      {"clear-calls", Kind::ClearCalls, "", "", 0, 0},
      {"fail speed -2", Kind::Fail, "speed", "", 0, -2},
      {"fail a%20b 7", Kind::Fail, "a b", "", 0, 7},
      {"fail x -2147483648", Kind::Fail, "x", "", 0, INT32_MIN},
      {"fail x 2147483647", Kind::Fail, "x", "", 0, INT32_MAX},
      {"unfail speed", Kind::Unfail, "speed", "", 0, 0},
      {"list ", Kind::List, "", "", 0, 0},
      {"list caf%C3%A9", Kind::List, "caf\xc3\xa9", "", 0, 0},
      {"list", Kind::Bad, "", "list takes 1 argument", 0, 0},
      {"calls", Kind::Bad, "", "calls takes 1 argument", 0, 0},
      {"calls -1", Kind::Bad, "", "calls wants the number of the first call", 0, 0},
      {"calls 10000000000000000000", Kind::Bad, "", "calls wants the number of the first call", 0,
       0},
      {"calls 1x", Kind::Bad, "", "calls wants the number of the first call", 0, 0},
      {"clear-calls now", Kind::Bad, "", "clear-calls takes 0 arguments", 0, 0},
      {"fail speed", Kind::Bad, "", "fail takes 2 arguments", 0, 0},
      {"fail speed 0", Kind::Bad, "", "fail wants a status other than 0, within 32 bits", 0, 0},
      {"fail speed -0", Kind::Bad, "", "fail wants a status other than 0, within 32 bits", 0, 0},
      {"fail speed -", Kind::Bad, "", "fail wants a status other than 0, within 32 bits", 0, 0},
      {"fail speed 2147483648", Kind::Bad, "", "fail wants a status other than 0, within 32 bits",
       0, 0},
      {"fail speed -2147483649", Kind::Bad, "", "fail wants a status other than 0, within 32 bits",
       0, 0},
      {"fail speed 1.5", Kind::Bad, "", "fail wants a status other than 0, within 32 bits", 0, 0},
      {"fail a%zz -2", Kind::Bad, "", "badly encoded name", 0, 0},
      {"unfail", Kind::Bad, "", "unfail takes 1 argument", 0, 0},
  };
  for (const auto& c : cases) {
    ControlCommand got = parseControlLine(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.error, c.error) << c.line;
    // A refused line is judged by its kind and reason alone; what the parser leaves in the other
    // fields is not part of the contract tested here.
    if (c.kind == Kind::Bad) continue;
    EXPECT_EQ(got.name, c.name) << c.line;
    EXPECT_EQ(got.from, c.from) << c.line;
    EXPECT_EQ(got.status, c.status) << c.line;
  }
}

TEST(CallLog, KeepsTheLatestCallsWithinItsCapAndNumbersThemFromTheStart) {
  CallLog log;
  EXPECT_EQ(log.page(0), "ok 0 0 0");
  log.record(CallLog::Kind::Write, "a b", "caf\xc3\xa9");
  log.record(CallLog::Kind::Read, "a b", "ignored for a read");
  // The three numbers are the first call on the page, the number to ask for next and the total
  // recorded. A write lists name and value, a read just its name; both are percent-encoded, so a
  // space can separate the fields.
  EXPECT_EQ(log.page(0), "ok 0 2 2 w a%20b caf%C3%A9 r a%20b");
  EXPECT_EQ(log.page(1), "ok 1 2 2 r a%20b");
  // A start beyond the total is pulled back to it, here from 5 to 2, so a caller can go on polling
  // from the number it gets back.
  EXPECT_EQ(log.page(5), "ok 2 2 2") << "past the end: nothing";
  // These come on top of the two calls above, so the cap is passed by exactly two: calls 0 and 1
  // go, and a page asked for from 0 begins at 2.
  for (size_t i = 0; i < CallLog::kMaxCalls; i++) log.record(CallLog::Kind::Read, "n", "");
  EXPECT_EQ(log.kept(), CallLog::kMaxCalls);
  EXPECT_EQ(log.total(), CallLog::kMaxCalls + 2);
  EXPECT_EQ(log.page(0).rfind("ok 2 ", 0), 0u) << "the two oldest are forgotten";
  // Clearing also restarts the numbering, so a start number obtained earlier no longer refers to
  // the same call.
  log.clear();
  EXPECT_EQ(log.page(0), "ok 0 0 0");
}

TEST(CallLog, AReplyIsBoundedAndPagesCoverEveryCallOnce) {
  CallLog log;
  const std::string value(4095, 'v');
  const size_t n = 50;
  for (size_t i = 0; i < n; i++) log.record(CallLog::Kind::Write, "n" + std::to_string(i), value);
  uint64_t from = 0;
  size_t seen = 0, pages = 0;
  while (from < log.total()) {
    std::string page = log.page(from);
    // The longest entry here is " w n49 " plus the 4095-byte value, 4102 bytes, which fits in the
    // 4200 allowed past the bound.
    ASSERT_LE(page.size(), CallLog::kMaxReplyBytes + 4200) << "at most one entry past the bound";
    unsigned long long first, next, total;
    ASSERT_EQ(std::sscanf(page.c_str(), "ok %llu %llu %llu", &first, &next, &total), 3);
    // Nothing has been dropped from this log, so a page must begin exactly where it was asked to;
    // a higher first number would mean a gap.
    EXPECT_EQ(first, from);
    // This has to end the test on failure: a page that made no progress would leave `from`
    // unchanged and the loop would not finish.
    ASSERT_GT(next, first);
    seen += next - first;
    from = next;
    pages++;
  }
  EXPECT_EQ(seen, n);
  EXPECT_GT(pages, 1u);
  // Names and values past the byte cap push the oldest out.
  CallLog big;
  // Each call holds 255 + 4095 = 4350 bytes, 8.7 million over the loop. The total still counts the
  // calls that were forgotten.
  for (size_t i = 0; i < 2000; i++) big.record(CallLog::Kind::Write, std::string(255, 'n'), value);
  EXPECT_LT(big.kept(), 2000u);
  EXPECT_EQ(big.total(), 2000u);
}

TEST(FaultTable, HoldsABoundedSetOfNames) {
  FaultTable faults;
  // Status 0 means the name is not failing, which is why a fault cannot be set with it.
  EXPECT_EQ(faults.statusFor("a"), 0);
  ASSERT_TRUE(faults.set("a", -2));
  ASSERT_TRUE(faults.set("a", -8)) << "a name already failing changes its status";
  EXPECT_EQ(faults.statusFor("a"), -8);
  // Starts at 1 because "a" already holds one place, its two settings counting once; the loop
  // therefore fills the table exactly.
  for (size_t i = 1; i < FaultTable::kMaxFaults; i++)
    ASSERT_TRUE(faults.set("n" + std::to_string(i), -1));
  EXPECT_FALSE(faults.set("one-too-many", -1));
  EXPECT_TRUE(faults.set("a", -3)) << "full, but a known name still changes";
  faults.erase("a");
  EXPECT_EQ(faults.statusFor("a"), 0);
  EXPECT_TRUE(faults.set("one-too-many", -1));
}

// One reply line per command, on a connection of its own.
std::string ask(const std::string& control, const std::string& line) {
  RawConnection c(control);
  if (!c.send(line + "\n")) return "";
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // A reply may arrive in pieces, so reading goes on until its newline or the deadline.
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    got += c.receive(50);
  // Without a newline, find gives npos and substr returns whatever arrived, so a daemon that stays
  // silent yields "".
  return got.substr(0, got.find('\n'));
}

// The members are built in declaration order: the paths need the directory and the daemon needs
// both paths. Destruction runs the other way, so the daemon goes before its directory.
class TestDoubleDaemon : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.started()); }
  TempDir dir;
  std::string socket = dir.file("s.uds");
  std::string control = dir.file("control.uds");
  Daemon daemon{daemonArgs(socket, {"--control", control})};
};

TEST_F(TestDoubleDaemon, RecordsReadsAndWritesInOrderAndFailsNamesUntilUnfailed) {
  EXPECT_EQ(ask(control, "set speed 10"), "ok");
  _IPC_NS_Client* client = dv_ipc_ns_open_path(socket.c_str());
  ASSERT_NE(client, nullptr);
  char buf[50];
  EXPECT_EQ(ask(control, "calls 0"), "ok 0 0 0")
      << "neither the greeting nor the control's set count";
  ASSERT_EQ(dv_ipc_ns_write_var(client, "speed", "20"), DV_IPC_NS_OK);
  ASSERT_EQ(dv_ipc_ns_read_var(client, buf, 50, "speed"), DV_IPC_NS_OK);
  EXPECT_EQ(dv_ipc_ns_read_var(client, buf, 50, "missing"), DV_IPC_NS_ERR_NOT_FOUND);
  EXPECT_EQ(ask(control, "calls 0"), "ok 0 3 3 w speed 20 r speed r missing");

  EXPECT_EQ(ask(control, "fail speed -8"), "ok");
  // The calls run while the array is being filled, and a braced list is evaluated left to right.
  // That fixes the order in which the log must show them below.
  struct Case {
    const char* what;
    int32_t got, want;
  } failing[] = {
      {"read", dv_ipc_ns_read_var(client, buf, 50, "speed"), DV_IPC_NS_ERR_STORE_FULL},
      {"write", dv_ipc_ns_write_var(client, "speed", "30"), DV_IPC_NS_ERR_STORE_FULL},
      {"another name", dv_ipc_ns_write_var(client, "mode", "on"), DV_IPC_NS_OK},
  };
  for (const auto& c : failing) EXPECT_EQ(c.got, c.want) << c.what;
  // The control channel's own get still answers while "speed" is failing for clients, which lets
  // the stored value be checked here.
  EXPECT_EQ(ask(control, "get speed"), "ok 20") << "a failed write changes nothing";
  EXPECT_EQ(ask(control, "calls 3"), "ok 3 6 6 r speed w speed 30 w mode on")
      << "failed calls are seen too";

  EXPECT_EQ(ask(control, "unfail speed"), "ok");
  // Lifting a fault that was not set is no error, so cleanup need not know what was set.
  EXPECT_EQ(ask(control, "unfail never-failed"), "ok");
  ASSERT_EQ(dv_ipc_ns_read_var(client, buf, 50, "speed"), DV_IPC_NS_OK);
  EXPECT_STREQ(buf, "20");
  EXPECT_EQ(ask(control, "clear-calls"), "ok");
  ASSERT_EQ(dv_ipc_ns_read_var(client, buf, 50, "mode"), DV_IPC_NS_OK);
  EXPECT_EQ(ask(control, "calls 0"), "ok 0 1 1 r mode");

  // The status that says the connection is gone makes the library drop it.
  EXPECT_EQ(ask(control, "fail mode -2147483648"), "ok");
  EXPECT_EQ(dv_ipc_ns_read_var(client, buf, 50, "mode"), DV_IPC_NS_LOST_CONNECTION);
  dv_ipc_ns_close(client);
}

// A name no client can send is refused as a client's write of it would be,
// and takes no place among the failing names.
TEST_F(TestDoubleDaemon, FailRefusesNamesNoClientCanSend) {
  // The longest name sits in the table both as it is, accepted, and with one byte added, refused,
  // which pins the limit exactly.
  const std::string longest(TVX_NAME_MAX, 'n');
  struct Case {
    const char* what;
    std::string name;  // encoded
    std::string reply;
  } cases[] = {
      {"empty", "", "error -3 invalid name"},
      {"a NUL", "a%00b", "error -3 invalid name"},
      {"only a NUL", "%00", "error -3 invalid name"},
      {"one byte too long", longest + "n", "error -4 name too long"},
      {"about 16 KB", std::string(16000, 'n'), "error -4 name too long"},
      {"the longest a client sends", longest, "ok"},
      {"one byte", "x", "ok"},
  };
  _IPC_NS_Client* client = dv_ipc_ns_open_path(socket.c_str());
  ASSERT_NE(client, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(control, "fail " + c.name + " -8"), c.reply);
    // The same expected reply serves both commands, so the refusals of fail and set cannot drift
    // apart unnoticed.
    if (c.reply != "ok") {
      EXPECT_EQ(ask(control, "set " + c.name + " v"), c.reply) << "as a write of it is refused";
      continue;
    }
    // The control line takes the encoded name but the client library takes the plain bytes, so it
    // is decoded before the write.
    std::string decoded;
    ASSERT_TRUE(percentDecode(c.name, decoded));
    EXPECT_EQ(dv_ipc_ns_write_var(client, decoded.c_str(), "v"), DV_IPC_NS_ERR_STORE_FULL)
        << "the name fails from now on";
    // Lifting the fault and writing again shows that the earlier failure came from the table, and
    // leaves no fault behind for the next case.
    EXPECT_EQ(ask(control, "unfail " + c.name), "ok");
    EXPECT_EQ(dv_ipc_ns_write_var(client, decoded.c_str(), "v"), DV_IPC_NS_OK);
  }
  EXPECT_EQ(dv_ipc_ns_write_var(client, "other", "v"), DV_IPC_NS_OK) << "everything else works";
  dv_ipc_ns_close(client);
}

}  // namespace
