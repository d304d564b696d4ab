// tarvexd: a stand-in for the tarvex driver that keeps named string variables
// and serves them over the name-service protocol on a Unix-domain socket.
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "listen_socket.h"
#include "server.h"
#include "store.h"
#include "vars_file.h"

namespace {

enum ExitCode {
  kExitStopped = 0,
  kExitSystem = 1,
  kExitUsage = 2,
  kExitVarsFile = 3,
  kExitPathInUse = 4,
};

constexpr const char* kDefaultSocket = "/tmp/IPC_NS_Socket.uds";
constexpr size_t kWantedClients = 4096;
constexpr rlim_t kReservedFds = 32;

const char kUsage[] =
    "Usage: tarvexd [--socket PATH] [--vars FILE] [--mode OCTAL] [--latency MS] [--quiet]\n"
    "               [--stall-timeout MS] [--control PATH] [--control-mode OCTAL]\n"
    "               [--stop-on-stdin-eof]\n"
    "\n"
    "Keeps named string variables and serves them to name-service clients.\n"
    "\n"
    "  --socket PATH   Unix-domain socket to listen on (default /tmp/IPC_NS_Socket.uds)\n"
    "  --vars FILE     initial variables, a JSON object of strings: {\"name\": \"value\"}\n"
    "  --mode OCTAL    permission mode of the socket file (default 0660)\n"
    "  --latency MS    hold back every reply this many milliseconds (0 to 60000)\n"
    "  --quiet         no notes about individual clients on stderr\n"
    "  --stall-timeout MS  drop a client that leaves a frame incomplete or its\n"
    "                  replies unread this long, or that sends no greeting this long\n"
    "                  after connecting (default 10000)\n"
    "  --control PATH  also listen on PATH for the control channel: set, get, drop-all,\n"
    "                  pause, resume, latency (docs/protocol.md)\n"
    "  --control-mode OCTAL  permission mode of the control socket (default 0600)\n"
    "  --stop-on-stdin-eof  stop (as on SIGTERM) once stdin reaches its end: a test\n"
    "                  harness that dies takes the daemon with it\n"
    "  --help          this text\n"
    "\n"
    "Signals: SIGTERM or SIGINT stop it and remove its socket; SIGUSR1 drops every\n"
    "client connection; SIGUSR2 prints the number of clients and variables.\n"
    "\n"
    "Exit codes: 0 stopped by a signal; 1 a system call failed; 2 usage error;\n"
    "3 the variables file cannot be read or is invalid; 4 the socket path is taken\n"
    "(a live daemon, or something that is not a socket).\n";

struct Options {
  std::string socket_path = kDefaultSocket;
  std::string vars_file;
  mode_t mode = 0660;
  std::string control_path;
  mode_t control_mode = 0600;
  ServerOptions server;
};

bool parseNumber(const char* text, int base, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, base);
  if (errno || end == text || *end || v < min || v > max) return false;
  out = v;
  return true;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "tarvexd: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// Returns -1 when the options are good, else the exit code to stop with.
int parseOptions(int argc, char** argv, Options& o) {
  static const option longOptions[] = {{"socket", required_argument, nullptr, 's'},
                                       {"vars", required_argument, nullptr, 'v'},
                                       {"mode", required_argument, nullptr, 'm'},
                                       {"latency", required_argument, nullptr, 'l'},
                                       {"quiet", no_argument, nullptr, 'q'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"stall-timeout", required_argument, nullptr, 't'},
                                       {"control", required_argument, nullptr, 'c'},
                                       {"control-mode", required_argument, nullptr, 'M'},
                                       {"stop-on-stdin-eof", no_argument, nullptr, 'E'},
                                       {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int opt;
  long number;
  while ((opt = getopt_long(argc, argv, ":", longOptions, nullptr)) != -1) {
    switch (opt) {
      case 's':
        o.socket_path = optarg;
        break;
      case 'v':
        o.vars_file = optarg;
        break;
      case 'm':
        if (!parseNumber(optarg, 8, 0, 0777, number))
          return usageError(std::string("--mode wants an octal mode up to 0777: ") + optarg);
        o.mode = mode_t(number);
        break;
      case 'l':
        if (!parseNumber(optarg, 10, 0, 60000, number))
          return usageError(std::string("--latency wants 0 to 60000 ms: ") + optarg);
        o.server.latency_ms = int(number);
        break;
      case 't':
        if (!parseNumber(optarg, 10, 1, 3600000, number))
          return usageError(std::string("--stall-timeout wants 1 to 3600000 ms: ") + optarg);
        o.server.stall_ms = int(number);
        break;
      case 'c':
        if (!*optarg) return usageError("--control wants a path");
        o.control_path = optarg;
        break;
      case 'M':
        if (!parseNumber(optarg, 8, 0, 0777, number))
          return usageError(std::string("--control-mode wants an octal mode up to 0777: ") +
                            optarg);
        o.control_mode = mode_t(number);
        break;
      case 'E':
        o.server.stop_on_stdin_eof = true;
        break;
      case 'q':
        o.server.quiet = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return kExitStopped;
      case ':':
        return usageError(std::string(argv[optind - 1]) + " wants a value");
      default:
        return usageError(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return usageError(std::string("unexpected argument ") + argv[optind]);
  if (o.control_path == o.socket_path) return usageError("--control wants a path of its own");
  return -1;
}

// As many clients as descriptors allow, up to kWantedClients.
size_t raiseDescriptorLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1000;
  rlim_t want = kWantedClients + kReservedFds;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > want ? want : lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur <= kReservedFds) return 1;
  return lim.rlim_cur - kReservedFds < kWantedClients ? size_t(lim.rlim_cur - kReservedFds)
                                                      : kWantedClients;
}

int blockedSignalFd() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int stop = parseOptions(argc, argv, options);
  if (stop >= 0) return stop;
  signal(SIGPIPE, SIG_IGN);

  VariableStore store;
  std::string error;
  if (!options.vars_file.empty() && !loadVariablesFile(options.vars_file, store, error)) {
    std::fprintf(stderr, "tarvexd: %s\n", error.c_str());
    return kExitVarsFile;
  }

  int signal_fd = blockedSignalFd();
  if (signal_fd < 0) {
    std::perror("tarvexd: signalfd");
    return kExitSystem;
  }
  options.server.max_clients = raiseDescriptorLimit();

  ListenSocket listener;
  switch (listener.open(options.socket_path, options.mode, error)) {
    case ListenSocket::Result::Ok:
      break;
    case ListenSocket::Result::PathInUse:
      std::fprintf(stderr, "tarvexd: %s\n", error.c_str());
      return kExitPathInUse;
    case ListenSocket::Result::Failed:
      std::fprintf(stderr, "tarvexd: %s\n", error.c_str());
      return kExitSystem;
  }

  ListenSocket control;
  if (!options.control_path.empty()) {
    ListenSocket::Result r = control.open(options.control_path, options.control_mode, error);
    if (r != ListenSocket::Result::Ok) {
      std::fprintf(stderr, "tarvexd: control socket: %s\n", error.c_str());
      listener.close();
      return r == ListenSocket::Result::PathInUse ? kExitPathInUse : kExitSystem;
    }
  }

  Server server(listener.fd(), signal_fd, store, options.server);
  if (control.fd() >= 0) server.setControlSocket(control.fd());
  std::printf("tarvexd: listening on %s\n", options.socket_path.c_str());
  std::fflush(stdout);
  int rc = server.run();
  listener.close();
  control.close();
  close(signal_fd);
  return rc == 0 ? kExitStopped : kExitSystem;
}
