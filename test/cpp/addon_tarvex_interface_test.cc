// TarvexInterface against the scripted library.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "scripted_ipc.h"
#include "tarvex_interface.h"

namespace {

class Connection : public ::testing::Test {
 protected:
  void SetUp() override { script().reset(); }
  static IpcScript& script() { return IpcScript::current(); }
  // Copies the value with its NUL, cut to the buffer's size: 49 characters and the NUL fill 50
  // bytes exactly. The lambda captures status and value by copy because it runs after this
  // function has returned.
  static void answerRead(int32_t status, std::string value = "") {
    script().read = [status, value](char* buf, int32_t size, const char*) {
      std::memcpy(buf, value.c_str(), std::min<size_t>(value.size() + 1, size_t(size)));
      return status;
    };
  }
};

// The message as C text, or its first `bytes` bytes: the exception keeps the
// whole string, NULs included, behind what().
template <typename F>
std::string messageOf(F&& f, size_t bytes = 0) {
  // Only a std::runtime_error is caught; another exception type passes through and fails the test.
  try {
    f();
  } catch (const std::runtime_error& e) {
    // A nonzero `bytes` reads past the first NUL, so it must not exceed the message's length.
    return bytes ? std::string(e.what(), bytes) : std::string(e.what());
  }
  // Matches no expected message, so a call that wrongly succeeds fails the comparison.
  return "(nothing thrown)";
}

TEST_F(Connection, AFailedOpenThrowsAndClosesNothing) {
  script().open_fails = true;
  EXPECT_EQ(messageOf([] { TarvexInterface t("/some/path"); }),
            "Couldn't open connection to tarvex");
  ASSERT_EQ(script().calls.size(), 1u);
  EXPECT_EQ(script().calls[0].a, "/some/path");
  // The failed open made no client, so there is none to close.
  EXPECT_EQ(script().count("close"), 0);
}

TEST_F(Connection, AReadPassesItsBufferOf50BytesAndTheName) {
  // The longest value that fits: 49 characters and a NUL in 50 bytes.
  answerRead(0, std::string(49, 'v'));
  TarvexInterface t(TarvexInterface::DEFAULT_UDS_INTERFACE_PATH);
  EXPECT_TRUE(t.isConnected());
  EXPECT_EQ(t.read("speed"), std::string(49, 'v'));  // 49 bytes come back whole
  answerRead(0, "");
  EXPECT_EQ(t.read(""), "");
  // One open and two reads.
  ASSERT_EQ(script().calls.size(), 3u);
  EXPECT_EQ(script().calls[0].a, "/tmp/IPC_NS_Socket.uds");
  EXPECT_EQ(script().calls[1].op, "read");
  EXPECT_EQ(script().calls[1].size, 50);
  EXPECT_EQ(script().calls[1].a, "speed");
  EXPECT_EQ(script().calls[2].a, "");  // an empty name is an empty C string
}

TEST_F(Connection, ABufferWithoutNulIsAFailedRead) {
  // Reports success but leaves no terminator anywhere in the buffer.
  script().read = [](char* buf, int32_t size, const char*) {
    std::memset(buf, 'x', size_t(size));
    return 0;
  };
  TarvexInterface t("p");
  EXPECT_EQ(messageOf([&] { t.read("full"); }), "Couldn't read full");
  // An unusable value fails that one read; the connection stays open for the next.
  EXPECT_TRUE(t.isConnected());
}

TEST_F(Connection, StatusesOtherThanZeroAndLostAreOrdinaryFailures) {
  TarvexInterface t("p");
  for (int32_t status : {1, -1, -2, INT32_MAX, INT32_MIN + 1}) {
    // The buffer gets text even though the status is a failure, and the message must not contain
    // it.
    answerRead(status, "ignored");
    script().write = [status](const char*, const char*) { return status; };
    EXPECT_EQ(messageOf([&] { t.read("speed"); }), "Couldn't read speed") << status;
    EXPECT_EQ(messageOf([&] { t.write("speed", "42"); }), "Couldn't write 42 to speed") << status;
    EXPECT_TRUE(t.isConnected()) << status;
  }
  // One read for each of the five statuses, so a failure did not stop the later calls.
  EXPECT_EQ(script().count("read"), 5);  // every call reached the library again
}

TEST_F(Connection, LostConnectionIsFinalAndCallsNoMore) {
  // Either call can be the one that discovers the loss, and both must leave the object in the same
  // state.
  for (bool by_read : {true, false}) {
    script().reset();
    answerRead(INT32_MIN);
    script().write = [](const char*, const char*) { return INT32_MIN; };
    {
      TarvexInterface t("p");
      EXPECT_EQ(messageOf([&] {
                  if (by_read)
                    t.read("a");
                  else
                    t.write("a", "b");
                }),
                "Lost connection to tarvex");
      EXPECT_FALSE(t.isConnected());
      // Counted after the loss, so that the two refused calls below can be shown to add nothing.
      size_t calls = script().calls.size();
      EXPECT_EQ(messageOf([&] { t.read("a"); }), "Tried to read from closed tarvex connection");
      EXPECT_EQ(messageOf([&] { t.write("a", "b"); }),
                "Tried to write to closed tarvex connection");
      EXPECT_EQ(script().calls.size(), calls);
      EXPECT_EQ(script().count("close"), 0);  // lost is not closed
    }
    // The client is closed once, by the object's destruction at the end of the block above.
    EXPECT_EQ(script().count("close"), 1);
  }
}

TEST_F(Connection, EmbeddedNulReachesTheLibraryAsAPrefixButTheMessageQuotesAll) {
  answerRead(-1);
  script().write = [](const char*, const char*) { return -1; };
  TarvexInterface t("p");
  // The lengths are given because building a string from a plain literal would stop at its first
  // NUL, leaving "na" and "va".
  std::string name("na\0me", 5), value("va\0lue", 6);
  std::string read_message = "Couldn't read " + name;
  std::string write_message = "Couldn't write " + value + " to " + name;
  // Passing the full length makes the comparison cover the bytes after the NUL, which what() read
  // as C text would drop.
  EXPECT_EQ(messageOf([&] { t.read(name); }, read_message.size()), read_message);
  EXPECT_EQ(messageOf([&] { t.write(name, value); }, write_message.size()), write_message);
  // Call 0 is the open, so the read is call 1 and the write call 2. The library takes C strings
  // and sees only what comes before the NUL.
  EXPECT_EQ(script().calls[1].a, "na");
  EXPECT_EQ(script().calls[2].a, "na");
  EXPECT_EQ(script().calls[2].b, "va");
}

TEST_F(Connection, EachObjectClosesItsOwnClientExactlyOnce) {
  auto first = std::make_unique<TarvexInterface>("one");
  auto second = std::make_unique<TarvexInterface>("two");
  first->write("n", "v");
  second->write("n", "v");
  // Calls 0 and 1 are the two opens. Clients are numbered from 1 in the order they were opened, so
  // each write must carry its own object's number.
  EXPECT_EQ(script().calls[2].client, 1);
  EXPECT_EQ(script().calls[3].client, 2);
  first.reset();
  // Destroying the first object must close client 1 and leave client 2 open.
  ASSERT_EQ(script().count("close"), 1);
  EXPECT_EQ(script().calls.back().client, 1);
  second.reset();
  EXPECT_EQ(script().count("close"), 2);
  EXPECT_EQ(script().calls.back().client, 2);
}

}  // namespace
