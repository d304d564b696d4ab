#include "inherited_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "listen_socket.h"

#ifdef TARVEX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

constexpr int kFirstPassedFd = 3;  // SD_LISTEN_FDS_START

// A decimal number with nothing around it, 1 or more and at most `max`.
bool parsePositive(const char* text, long long max, long long& out) {
  if (!text || !*text) return false;
  long long v = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Checked after each digit, so v is at most max before the next multiplication and cannot
    // overflow with the 31-bit limits used here.
    if (v > max) return false;
  }
  if (v < 1) return false;
  out = v;
  return true;
}

#ifdef TARVEX_HAVE_SYSTEMD
int passedSockets() {
  // The argument 1 asks for the LISTEN_ variables to be removed, so child processes do not see
  // them.
  return sd_listen_fds(1);
}

bool listensOnUnixStream(int fd) {
  return sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0;
}
#else
// What sd_listen_fds(1) does, for builds without libsystemd.
int passedSockets() {
  // Counted before the variables are unset, because getenv() returns pointers into the
  // environment.
  int n = countPassedSockets(getenv("LISTEN_PID"), getenv("LISTEN_FDS"), getpid());
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  // A negative errno, as sd_listen_fds() returns, lets the caller pass -n to strerror() in both
  // builds.
  if (n < 0) return -EINVAL;
  for (int fd = kFirstPassedFd; fd < kFirstPassedFd + n; fd++) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return -errno;
  }
  return n;
}

bool listensOnUnixStream(int fd) {
  return isListeningUnixStream(fd);
}
#endif

// The path `fd` is bound at, or a description in angle brackets.
std::string boundPath(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::string("<") + std::strerror(errno) + ">";
  size_t offset = offsetof(sockaddr_un, sun_path);
  if (len <= offset) return "<no address>";
  if (addr.sun_path[0] == '\0') return "<an abstract address>";
  // A path that fills sun_path may have no terminating NUL, so the search for one stops at the
  // length the kernel reported.
  size_t room = std::min<size_t>(len - offset, sizeof addr.sun_path);
  return std::string(addr.sun_path, strnlen(addr.sun_path, room));
}

// `NAME="value"` for a message: the value cut to a few dozen bytes, anything
// but printable ASCII shown as '?', since it comes from the environment.
std::string shownVariable(const char* name) {
  constexpr size_t kMostShown = 40;
  const char* value = getenv(name);
  if (!value) return std::string(name) + " unset";
  std::string shown;
  for (const char* p = value; *p && shown.size() < kMostShown; p++)
    shown += (*p >= ' ' && *p <= '~') ? *p : '?';
  if (std::strlen(value) > kMostShown) shown += "...";
  return std::string(name) + "=\"" + shown + "\"";
}

}  // namespace

int countPassedSockets(const char* listen_pid, const char* listen_fds, pid_t self) {
  if (!listen_pid) return 0;
  long long pid, fds;
  if (!parsePositive(listen_pid, 0x7fffffff, pid)) return -1;
  // The process is judged before the count: with LISTEN_PID=100 in process 200 the answer is 0,
  // even if LISTEN_FDS is malformed.
  if (pid != self) return 0;
  if (!listen_fds) return 0;
  // The maximum leaves room for the first descriptor, so kFirstPassedFd + n still fits an int.
  if (!parsePositive(listen_fds, 0x7fffffff - kFirstPassedFd, fds)) return -1;
  return int(fds);
}

bool isListeningUnixStream(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return false;
  sockaddr_storage addr{};
  len = sizeof addr;
  // The family is checked as well, since a listening TCP socket passes the tests above.
  return getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         len >= sizeof(sa_family_t) && addr.ss_family == AF_UNIX;
}

Inherited inheritListenSocket(const std::string& path, ListenSocket& into, std::string& error) {
  // Read before passedSockets(), which unsets them.
  std::string got = shownVariable("LISTEN_PID") + ", " + shownVariable("LISTEN_FDS");
  int n = passedSockets();
  if (n == 0) return Inherited::None;
  if (n < 0) {
    error = std::string("the sockets the service manager passed (LISTEN_PID, LISTEN_FDS) ") +
            "cannot be taken: " + std::strerror(-n) + "; got " + got;
    return Inherited::Refused;
  }
  if (n != 1) {
    error = "the service manager passed " + std::to_string(n) + " sockets; tarvexd serves on one";
    return Inherited::Refused;
  }
  int fd = kFirstPassedFd;
  if (!listensOnUnixStream(fd)) {
    error =
        "descriptor 3, passed by the service manager, is not a listening Unix stream "
        "socket (a socket unit wants ListenStream= with a path)";
    return Inherited::Refused;
  }
  std::string bound = boundPath(fd);
  if (bound != path) {
    error = "the socket the service manager passed is bound at " + bound + ", not at " + path +
            " (--socket and the socket unit's ListenStream= must name one path)";
    return Inherited::Refused;
  }
  // Serving accepts until the queue is empty, so it must never block.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = std::string("cannot make the passed socket non-blocking: ") + std::strerror(errno);
    return Inherited::Refused;
  }
  into.adopt(fd, path);
  return Inherited::Taken;
}
