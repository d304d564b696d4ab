// `tarvexd --help` fits a terminal of 80 columns, and wrapping loses no word.
#include <gtest/gtest.h>

#include <sstream>

#include "support.h"

namespace {

std::string helpText() {
  TempDir dir;
  Daemon daemon(daemonArgs(dir.file("s.uds"), {"--help"}));
  EXPECT_EQ(daemon.wait(), 0);
  return daemon.stdoutText();
}

// The help of one option with its continuation lines joined by single spaces.
std::string helpOf(const std::string& text, const std::string& option) {
  std::istringstream lines(text);
  std::string line, joined;
  bool inside = false;
  while (std::getline(lines, line)) {
    // An option's line starts with two spaces and its dashes, a continuation with six spaces or
    // more; other lines are skipped.
    bool starts_option = line.rfind("  --", 0) == 0;
    bool continues = line.rfind("      ", 0) == 0;
    // The space after the name keeps "control" from also matching "--control-mode".
    if (starts_option) inside = line.rfind("  --" + option + " ", 0) == 0;
    if (!inside || !(starts_option || continues)) continue;
    // On an option's line the text starts after the first run of two spaces past the dashes, which
    // skips an argument such as the N of "--max-bytes N". Without such a run both searches give
    // npos, and the text is taken from the continuation lines alone.
    size_t word = line.find_first_not_of(' ', starts_option ? line.find("  ", 4) : 0);
    if (word == std::string::npos) continue;
    joined += (joined.empty() ? "" : " ") + line.substr(word);
  }
  return joined;
}

TEST(DaemonHelp, EveryLineFitsEightyColumns) {
  std::istringstream lines(helpText());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    count++;
    EXPECT_LE(line.size(), 80u) << line;
  }
  // Empty output would pass the loop above without a single check.
  EXPECT_GT(count, 10);
}

TEST(DaemonHelp, WrappedTextReadsWhole) {
  std::string text = helpText();
  struct Case {
    const char* option;
    const char* help;
  } cases[] = {
      {"stall-timeout",
       "drop a client that leaves a frame incomplete or its replies unread this long, or sends "
       "no greeting this long after connecting (default 10000)"},
      {"max-bytes", "memory the variables may take, in bytes or with K, M or G (default 64M)"},
      {"control-mode", "permission mode of the control socket (default 0600)"},
      {"stop-on-stdin-eof", "stop, as on SIGTERM, once stdin reaches its end"},
  };
  // Comparing the whole joined text catches a word lost, doubled or split where a line was
  // wrapped.
  for (const auto& c : cases) EXPECT_EQ(helpOf(text, c.option), c.help) << text;
}

}  // namespace
