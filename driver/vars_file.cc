/*
 * Reads a file of variables into memory under a size bound and a deadline, then writes its members
 * to the store one at a time. Failures travel back as text: readBounded() gives the reason,
 * readVarsFile() puts the path before it, and loadVariablesText() puts the label, line and column
 * before its own. Members stored before a fault stay in the store, so a false return can leave it
 * partly filled.
 */
#include "vars_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>

#include "flat_json.h"
#include "wire_status.h"

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr int kReadDeadlineMs = 10000;  // for a pipe whose writer dawdles

// The figures in these texts are written out by hand, so they must change together with
// TVX_NAME_MAX and TVX_VALUE_MAX.
const char* refusal(int32_t status) {
  switch (status) {
    case TVX_STATUS_INVALID_NAME:
      return "the name is empty or holds a NUL character";
    case TVX_STATUS_NAME_TOO_LONG:
      return "the name is longer than 255 bytes";
    case TVX_STATUS_VALUE_TOO_LONG:
      return "the value is longer than 4095 bytes";
    case TVX_STATUS_INVALID_VALUE:
      return "the value holds a NUL character";
    case TVX_STATUS_STORE_FULL:
      return "the store is full (see --max-bytes)";
    default:
      return "refused";
  }
}

// Monotonic, so setting the system clock neither shortens nor stretches a deadline.
int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string tooLarge() {
  return "larger than " + std::to_string(kMaxVarsFileBytes >> 20) + " MiB";
}

// Waits for more input from a pipe or a device; false once the deadline passed.
bool awaitInput(int fd, int64_t deadline) {
  // The time left is worked out anew each round, so a signal that interrupts poll() does not
  // extend the wait.
  for (;;) {
    int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, int(left));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// The whole file, read with the size bound checked before and while reading,
// so neither a huge file nor an endless device is taken in.
bool readBounded(int fd, const struct stat& st, std::string& text, std::string& why) {
  if (S_ISREG(st.st_mode)) {
    if (uint64_t(st.st_size) > kMaxVarsFileBytes) return why = tooLarge(), false;
    text.reserve(size_t(st.st_size));
  }
  // Set once, before the first read, and consulted only when read() would block.
  int64_t deadline = nowMs() + kReadDeadlineMs;
  char chunk[kChunkBytes];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n > 0) {
      // A pipe has no size to check beforehand and a regular file can grow while it is read, so
      // the bound is tested before each append. Exactly 64 MiB still passes.
      if (text.size() + size_t(n) > kMaxVarsFileBytes) return why = tooLarge(), false;
      text.append(chunk, size_t(n));
    } else if (errno == EAGAIN) {
      if (!awaitInput(fd, deadline))
        return why = "nothing more to read for " + std::to_string(kReadDeadlineMs / 1000) + " s",
               false;
    } else if (errno != EINTR) {
      return why = std::strerror(errno), false;
    }
  }
}

bool readVarsFile(const std::string& path, std::string& text, std::string& error) {
  // Non-blocking, so that a pipe without a writer cannot hold up the start.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return error = path + ": " + std::strerror(errno), false;
  struct stat st;
  std::string why;
  bool ok = false;
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = "is a directory, not a file of variables";
  } else {
    // reserve() and append() may throw; catching that here lets the close() below run on this path
    // too.
    try {
      ok = readBounded(fd, st, text, why);
    } catch (const std::bad_alloc&) {
      why = "not enough memory to read it";
    }
  }
  close(fd);
  if (!ok) error = path + ": " + why;
  return ok;
}

std::string where(const std::string& label, TextPosition& position, size_t offset) {
  auto [line, column] = position.at(offset);
  return label + ": line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

}  // namespace

bool loadVariablesText(std::string_view text, const std::string& label, VariableStore& store,
                       std::string& error) {
  FlatObjectReader reader(text);
  TextPosition position(text);
  std::unordered_map<std::string, size_t> first_line;
  for (;;) {
    switch (reader.next()) {
      case FlatObjectReader::Step::End:
        return true;
      case FlatObjectReader::Step::Fault:
        error = where(label, position, reader.faultOffset()) + reader.fault();
        return false;
      case FlatObjectReader::Step::Member:
        break;
    }
    const std::string& name = reader.name();
    std::string at = where(label, position, reader.memberOffset());
    size_t line = position.at(reader.memberOffset()).first;
    auto [seen, fresh] = first_line.emplace(name, line);
    if (!fresh) {
      error = at + "variable " + quotedForMessage(name) + " is given twice (first on line " +
              std::to_string(seen->second) + ")";
      return false;
    }
    int32_t status = store.write(name, reader.value());
    if (status != TVX_STATUS_OK) {
      error = at + "variable " + quotedForMessage(name) + ": " + refusal(status);
      return false;
    }
  }
}

bool loadVariablesFile(const std::string& path, VariableStore& store, std::string& error) {
  std::string text;
  if (!readVarsFile(path, text, error)) return false;
  // Covers what loading itself allocates, such as the table of names; store.write() reports its
  // own shortage as a full store.
  try {
    return loadVariablesText(text, path, store, error);
  } catch (const std::bad_alloc&) {
    error = path + ": not enough memory to load it";
    return false;
  }
}
