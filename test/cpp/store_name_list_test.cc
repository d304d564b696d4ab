// The control channel's list of names: pages in byte order that together give
// every name once, each within its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "control_protocol.h"
#include "name_list.h"
#include "store.h"

namespace {

TEST(NameList, APageIsTheNamesAfterTheGivenOneInByteOrder) {
  VariableStore store;
  for (const char* name : {"b", "a", "a b", "caf\xc3\xa9", "c", "~", "%"}) store.write(name, "v");
  struct Case {
    std::string after;
    std::string reply;
  } cases[] = {
      {"", "ok 7 0 %25 a a%20b b c caf%C3%A9 ~"},
      {"a", "ok 7 0 a%20b b c caf%C3%A9 ~"},
      {"bb", "ok 7 0 c caf%C3%A9 ~"},
      {"caf\xc3\xa9", "ok 7 0 ~"},
      {"~", "ok 7 0"},
      {"\xff", "ok 7 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(nameListPage(store, c.after), c.reply) << c.after;
  EXPECT_EQ(nameListPage(VariableStore(), ""), "ok 0 0");
}

// Names of every length in random order, so that a short name comes after a
// long one that did not fit: paging from the last name given must still
// miss none.
TEST(NameList, PagesCoverEveryNameOnceWithinTheBound) {
  VariableStore store(VariableStore::kDefaultCapacity, size_t(256) << 20);
  std::mt19937 random(29);
  std::set<std::string> names;
  while (names.size() < 3000) {
    std::string name(1 + random() % 255, 'x');
    for (char& ch : name) ch = char(1 + random() % 255);
    if (store.write(name, "") == TVX_STATUS_OK) names.insert(name);
  }
  std::vector<std::string> seen;
  std::string after;
  size_t pages = 0;
  for (;;) {
    std::string reply = nameListPage(store, after);
    ASSERT_LE(reply.size(), kMaxNameListBytes + 32) << "page " << pages;
    std::istringstream words(reply);
    std::string ok, word;
    size_t total, rest;
    words >> ok >> total >> rest;
    ASSERT_EQ(ok, "ok");
    EXPECT_EQ(total, names.size());
    size_t before = seen.size();
    while (words >> word) {
      std::string name;
      ASSERT_TRUE(percentDecode(word, name));
      seen.push_back(name);
    }
    pages++;
    EXPECT_EQ(rest, names.size() - seen.size()) << "page " << pages;
    if (rest == 0) break;
    ASSERT_GT(seen.size(), before) << "a page that leaves some names holds one";
    after = seen.back();
  }
  EXPECT_GT(pages, 10u);
  ASSERT_EQ(seen.size(), names.size());
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), names.begin()))
      << "every name once, in byte order";
}

}  // namespace
