#include "store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "DUVA_IPC_NS_API.h"
#include "support.h"
#include "vars_file.h"

namespace {

TEST(Store, WriteCreatesThenReplaces) {
  VariableStore store;
  std::string_view value;
  EXPECT_EQ(store.read("speed", &value), DV_IPC_NS_ERR_NOT_FOUND);
  EXPECT_EQ(store.write("speed", "1"), DV_IPC_NS_OK);
  EXPECT_EQ(store.write("speed", "22"), DV_IPC_NS_OK);
  ASSERT_EQ(store.read("speed", &value), DV_IPC_NS_OK);
  EXPECT_EQ(value, "22");
  EXPECT_EQ(store.size(), 1u);
}

TEST(Store, RefusalsLeaveTheStoreUnchanged) {
  VariableStore store(2);
  ASSERT_EQ(store.write("a", "old"), DV_IPC_NS_OK);
  struct Case {
    std::string name, value;
    int32_t status;
  } cases[] = {
      {"", "v", DV_IPC_NS_ERR_INVALID_NAME},
      {std::string("a\0b", 3), "v", DV_IPC_NS_ERR_INVALID_NAME},
      {std::string(256, 'n'), "v", DV_IPC_NS_ERR_NAME_TOO_LONG},
      {"a", std::string(4096, 'v'), DV_IPC_NS_ERR_VALUE_TOO_LONG},
      {"a", std::string("x\0y", 3), DV_IPC_NS_ERR_INVALID_VALUE},
  };
  for (const auto& c : cases) EXPECT_EQ(store.write(c.name, c.value), c.status) << c.name;
  std::string_view value;
  ASSERT_EQ(store.read("a", &value), DV_IPC_NS_OK);
  EXPECT_EQ(value, "old");
  EXPECT_EQ(store.write(std::string(255, 'n'), std::string(4095, 'v')), DV_IPC_NS_OK);
  EXPECT_EQ(store.write("third", "v"), DV_IPC_NS_ERR_STORE_FULL);
  EXPECT_EQ(store.write("a", "replacing is not growing"), DV_IPC_NS_OK);
}

class VarsFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    std::string path = dir.file("vars.json");
    std::ofstream(path) << text;
    return path;
  }
  TempDir dir;
};

TEST_F(VarsFile, LoadsAnObjectOfStrings) {
  VariableStore store;
  std::string error;
  ASSERT_TRUE(loadVariablesFile(write(R"({"speed": "10", "label": "caf\u00e9"})"), store, error))
      << error;
  std::string_view value;
  ASSERT_EQ(store.read("label", &value), DV_IPC_NS_OK);
  EXPECT_EQ(value, "caf\xc3\xa9");
}

TEST_F(VarsFile, BadFilesAreRefusedWithAReason) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"{\"a\": \"1\",\n \"b\" x}", "line 2, column"},
      {"[\"a\"]", "expected a JSON object"},
      {R"({"a": 1})", "variable \"a\": expected a string, found number"},
      {R"({"": "v"})", "the name is empty"},
      {R"({"a": "x\u0000y"})", "holds a NUL"},
  };
  for (const auto& c : cases) {
    VariableStore store;
    std::string error;
    EXPECT_FALSE(loadVariablesFile(write(c.text), store, error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  VariableStore store;
  std::string error;
  EXPECT_FALSE(loadVariablesFile(dir.file("missing.json"), store, error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
