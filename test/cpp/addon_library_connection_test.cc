// LibraryConnection against the scripted library: what each call returns, and
// which library calls it makes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "library_connection.h"
#include "scripted_ipc.h"

namespace {

// The tests share the one script that current() returns, so it is reset before each of them;
// otherwise calls counted in one test would show up in the next.
class LibraryConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { script().reset(); }
  static IpcScript& script() { return IpcScript::current(); }
};

TEST_F(LibraryConnectionTest, ReadAndWriteStatusesBecomeCodes) {
  struct Case {
    int32_t status;
    bool nul;
    CallCode code;
  };
  // A status of 0 is not enough for a read: without a NUL in the buffer it becomes Unterminated.
  // INT32_MIN + 1 checks that a status close to the lowest value is still an ordinary failure.
  const Case cases[] = {
      {0, true, CallCode::Done},
      {0, false, CallCode::Unterminated},
      {DV_IPC_NS_ERR_BUFFER_TOO_SMALL, true, CallCode::Failed},
      {1, true, CallCode::Failed},
      {INT32_MIN + 1, true, CallCode::Failed},
      {INT32_MAX, true, CallCode::Failed},
      {DV_IPC_NS_LOST_CONNECTION, true, CallCode::Lost},
  };
  for (const Case& c : cases) {
    for (bool reading : {true, false}) {
      if (!reading && !c.nul) continue;  // only a read has a buffer
      script().reset();
      script().read = [c](char* buf, int32_t size, const char*) {
        // The whole buffer is filled, so a read that finds a terminator can only have found the
        // one at index 3, which makes the value "vvv". Without it there is none within the size.
        std::memset(buf, 'v', size_t(size));
        if (c.nul) buf[3] = '\0';
        return c.status;
      };
      script().write = [c](const char*, const char*) { return c.status; };
      LibraryConnection connection;
      ASSERT_EQ(connection.open("p").code, CallCode::Done);
      CallResult r = reading ? connection.read("n") : connection.write("n", "v");
      EXPECT_EQ(r.code, c.code) << c.status << " read " << reading;
      // The library's own status is kept beside the code, so an Unterminated read still reports 0.
      EXPECT_EQ(r.status, c.status) << c.status << " read " << reading;
      // A failed read returns no value, even though its buffer held "vvv".
      EXPECT_EQ(r.value, reading && c.code == CallCode::Done ? "vvv" : "") << c.status;
      EXPECT_EQ(connection.usable(), c.code != CallCode::Lost) << c.status;
    }
  }
}

TEST_F(LibraryConnectionTest, ALostConnectionMakesNoFurtherCallsAndIsClosedOnce) {
  script().write = [](const char*, const char*) { return DV_IPC_NS_LOST_CONNECTION; };
  {
    LibraryConnection connection;
    connection.open("p");
    EXPECT_EQ(connection.write("n", "v").code, CallCode::Lost);
    // Taken after the loss: the three calls that follow must be refused without reaching the
    // library, so the count stays the same.
    size_t calls = script().calls.size();
    EXPECT_EQ(connection.read("n").code, CallCode::NotConnected);
    EXPECT_EQ(connection.write("n", "v").code, CallCode::NotConnected);
    EXPECT_EQ(connection.open("p").code, CallCode::NotConnected);  // no second client
    EXPECT_EQ(script().calls.size(), calls);
    EXPECT_EQ(script().count("close"), 0);  // lost is not closed
    connection.close();
    // The second close finds nothing left to close and must not reach the library.
    connection.close();
    EXPECT_EQ(script().count("close"), 1);
    EXPECT_EQ(connection.read("n").code, CallCode::NotConnected);
  }
  EXPECT_EQ(script().count("close"), 1);  // not again when it goes
  EXPECT_EQ(script().count("read"), 0);
}

TEST_F(LibraryConnectionTest, OpenMakesOneClientAndAFailedOneNone) {
  {
    LibraryConnection never;
    EXPECT_EQ(never.read("n").code, CallCode::NotConnected);
    EXPECT_FALSE(never.usable());
    script().open_fails = true;
    CallResult failed = never.open("p");
    EXPECT_EQ(failed.code, CallCode::OpenFailed);
    EXPECT_EQ(failed.status, 0);  // the library's open has no status
    EXPECT_FALSE(never.usable());
    script().open_fails = false;
    // A failed open can be tried again on the same object, unlike an open after a loss.
    EXPECT_EQ(never.open("p").code, CallCode::Done);
    EXPECT_EQ(never.open("q").code, CallCode::Done);
    EXPECT_TRUE(never.usable());
  }
  // Three opens, two library calls: the failed one and the one that succeeded. The open of "q"
  // found a client already there and returned Done without making another.
  EXPECT_EQ(script().count("open"), 2);
  // Only the successful open left a client to close when the object went out of scope.
  EXPECT_EQ(script().count("close"), 1);
}

}  // namespace
