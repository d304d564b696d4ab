/*
 * Checks that variables written as a JSON object load into a VariableStore, and that input which
 * cannot be loaded is refused with a message giving its place and reason. The VarsText tests pass
 * text straight to loadVariablesText under a made-up file name, while the VarsFile tests go
 * through loadVariablesFile with real paths, most of them in a temporary directory. Table cases
 * each get a fresh store and error string, so one case cannot affect the next. Refusals are
 * matched by prefix and by a fragment of the message, not by the full text.
 */
#include "vars_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support.h"
#include "wire_status.h"

namespace {

std::string valueOf(const VariableStore& store, const std::string& name) {
  std::string_view value;
  return store.read(name, &value) == TVX_STATUS_OK ? std::string(value) : "<none>";
}

TEST(VarsText, WellFormedObjectsLoad) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<std::string, std::string>> vars;
  } cases[] = {
      {"two strings", R"({"speed": "10", "mode": "eco"})", {{"speed", "10"}, {"mode", "eco"}}},
      {"an empty object", " {\n} \n", {}},
      {"every escape", R"({"e": "\"\\\/\b\f\n\r\t"})", {{"e", "\"\\/\b\f\n\r\t"}}},
      {"\\u escapes, a surrogate pair",
       R"({"u": "caf\u00e9 \ud83d\ude00 \u20AC"})",
       {{"u", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac"}}},
      {"raw UTF-8", "{\"n\xc3\xa4me\": \"\xe2\x82\xac\"}", {{"n\xc3\xa4me", "\xe2\x82\xac"}}},
      {"a byte order mark", "\xef\xbb\xbf{\"a\": \"1\"}", {{"a", "1"}}},
      {"an empty value", R"({"a": ""})", {{"a", ""}}},
  };
  for (const auto& c : cases) {
    VariableStore store;
    std::string error;
    ASSERT_TRUE(loadVariablesText(c.text, "vars.json", store, error)) << c.what << ": " << error;
    // The lookups below would not notice a surplus variable; the size does.
    EXPECT_EQ(store.size(), c.vars.size()) << c.what;
    for (const auto& [name, value] : c.vars) EXPECT_EQ(valueOf(store, name), value) << c.what;
  }
}

TEST(VarsText, EveryFaultNamesTheFileLineAndColumn) {
  // Deep enough to threaten the stack of a parser that recursed into it. Both cases that use it
  // expect the refusal at the first bracket, before any nesting matters.
  std::string deep(100000, '[');
  struct Case {
    std::string text;
    // A fragment to be found anywhere in the message, so some cases leave out the position. Lines
    // and columns start at 1. In the "caf\xc3\xa9" case the faulty 2 is the 21st byte but stands
    // in column 20, because the two-byte letter counts once.
    const char* says;  // after "vars.json: "
  } cases[] = {
      {"", "line 1, column 1: the file is empty"},
      {"  [\"a\"]", "line 1, column 3: expected a JSON object of strings, found an array"},
      {"\"a\"", "line 1, column 1: expected a JSON object of strings, found something else"},
      {"{\"a\": \"1\",\n \"b\" x}", "line 2, column 6: expected ':' after the name"},
      {"{\"a\": ", "line 1, column 7: the file ends where a value should be"},
      {"{\"a\": \"1\"", "line 1, column 10: the file ends where ',' or '}' after a value"},
      {"{\"a\": \"1\",}", "line 1, column 11: expected a variable's name in double quotes"},
      {"{a: \"1\"}", "line 1, column 2: expected a variable's name"},
      {"{\"a\": 1}", "line 1, column 7: variable \"a\": expected a string, found a number"},
      {"{\"a\": null}", "found null"},
      {"{\"a\": true}", "found a boolean"},
      {"{\"a\": {\"b\": \"c\"}}",
       "line 1, column 7: variable \"a\": expected a string, found an object"},
      {"{\"a\": " + deep + "}",
       "line 1, column 7: variable \"a\": expected a string, found an array"},
      {deep, "line 1, column 1: expected a JSON object of strings, found an array"},
      {"{\"a\": \"1\"} {}", "line 1, column 12: unexpected text after the object"},
      {"{\"a\": \"1\"}}", "line 1, column 11: unexpected text"},
      {"{\"a\": \"x\ny\"}", "line 1, column 9: a control character in a string must be escaped"},
      {"{\"a\": \"\\q\"}", "line 1, column 8: unknown escape"},
      {"{\"a\": \"\\u12g4\"}", "line 1, column 8: \\u wants four hexadecimal digits"},
      {"{\"a\": \"\\ud83d\"}", "lone high surrogate"},
      {"{\"a\": \"\\ude00\"}", "lone low surrogate"},
      {"{\"a\": \"\xc3\"}", "line 1, column 8: invalid UTF-8"},
      {"{\"a\": \"\xc0\xaf\"}", "invalid UTF-8"},          // overlong
      {"{\"a\": \"\xed\xa0\x80\"}", "invalid UTF-8"},      // a surrogate
      {"{\"a\": \"\xf4\x90\x80\x80\"}", "invalid UTF-8"},  // past U+10FFFF
      {"{\"a\": \"unclosed}", "line 1, column 7: the string is not closed"},
      {"{\"caf\xc3\xa9\": \"1\", \"x\": 2}",
       "line 1, column 20: variable \"x\""},  // columns count characters
      {"{\"a\": \"1\",\n\"b\": \"2\",\n  \"a\": \"3\"}",
       "line 3, column 3: variable \"a\" is given twice (first on line 1)"},
      {"{\"\": \"v\"}", "line 1, column 2: variable \"\": the name is empty"},
      {"{\"a\": \"x\\u0000y\"}", "variable \"a\": the value holds a NUL"},
      {"{\"" + std::string(256, 'n') + "\": \"v\"}", "the name is longer than 255 bytes"},
      {"{\"a\": \"" + std::string(4096, 'v') + "\"}", "the value is longer than 4095 bytes"},
      {"{\"a\\nb\\\"\": 5}", "variable \"a\\x0ab\\x22\": expected a string"},
  };
  for (const auto& c : cases) {
    VariableStore store;
    std::string error;
    // Only the first 60 bytes are printed, which keeps the 100000 brackets out of a failure
    // report.
    EXPECT_FALSE(loadVariablesText(c.text, "vars.json", store, error)) << c.text.substr(0, 60);
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(error.rfind("vars.json: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.says << "\n  got: " << error;
  }
}

TEST(VarsText, AFileLargerThanTheStoreIsRefusedAtTheVariableThatDoesNotFit) {
  // The second limit is in bytes and has room for exactly two entries with a one-byte name and a
  // one-byte value. "a" and "b" use it up, so "c" is the first that cannot fit.
  VariableStore store(VariableStore::kDefaultCapacity, 2 * VariableStore::entryBytes(1, 1));
  std::string error;
  EXPECT_FALSE(
      loadVariablesText("{\"a\": \"1\",\n\"b\": \"2\",\n\"c\": \"3\"}", "v", store, error));
  EXPECT_NE(error.find("line 3, column 1: variable \"c\": the store is full"), std::string::npos)
      << error;
}

class VarsFile : public ::testing::Test {
 protected:
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is returned. A second call in the same test overwrites the first file.
  std::string write(const std::string& text) {
    std::string path = dir.file("vars.json");
    std::ofstream(path) << text;
    return path;
  }
  // Loads a path that must fail and returns the message for the caller to match. It uses EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string refusal(const std::string& path) {
    VariableStore store;
    std::string error;
    EXPECT_FALSE(loadVariablesFile(path, store, error)) << path;
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    return error;
  }
  TempDir dir;
};

TEST_F(VarsFile, LoadsAFile) {
  VariableStore store;
  std::string error;
  ASSERT_TRUE(loadVariablesFile(write(R"({"speed": "10"})"), store, error)) << error;
  EXPECT_EQ(valueOf(store, "speed"), "10");
}

TEST_F(VarsFile, WhatCannotBeReadIsRefusedWithoutReadingWithoutEnd) {
  std::string sparse = dir.file("huge.json");  // a hole: no disk used, nothing read
  int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
  // One byte over the limit, the smallest size that must be refused. The cast comes first, so the
  // addition is done in off_t.
  ASSERT_EQ(ftruncate(fd, off_t(kMaxVarsFileBytes) + 1), 0);
  close(fd);
  std::string fifo = dir.file("fifo");  // nobody writes it: must not wait for a writer
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero never reports an end of file, so a loader that read to the end before checking the
  // size would not return. The fifo has no writer and must give the same message as empty text.
  struct Case {
    std::string path;
    const char* says;
  } cases[] = {
      {dir.path(), "is a directory"},
      {"/dev/zero", "larger than 64 MiB"},
      {sparse, "larger than 64 MiB"},
      {dir.file("missing.json"), "No such file"},
      {fifo, "line 1, column 1: the file is empty"},
  };
  for (const auto& c : cases) {
    std::string error = refusal(c.path);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

}  // namespace
