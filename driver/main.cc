// tarvexd: a stand-in for the tarvex driver that keeps named string variables
// and serves them over the name-service protocol on a Unix-domain socket.
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inherited_socket.h"
#include "listen_socket.h"
#include "readiness.h"
#include "server.h"
#include "store.h"
#include "tarvex_constants.h"
#include "vars_file.h"

namespace {

// parseOptions() and its helpers return these too, with -1 meaning go on, so no code may be
// negative. The usage text lists the same numbers and must change with them.
enum ExitCode {
  ExitStopped = 0,
  ExitSystem = 1,
  ExitUsage = 2,
  ExitVarsFile = 3,
  ExitPathInUse = 4,
};

constexpr const char* kDefaultSocket = TARVEX_DEFAULT_SOCKET;
// Descriptors kept out of the client count, for whatever else the daemon has open.
constexpr rlim_t kReservedFds = 32;

// Every option, once: getopt's table and the usage text are made from it.
struct OptionSpec {
  const char* name;
  const char* value;  // nullptr for a flag
  // What getopt_long() returns for the option and applyOption() switches on. These letters are not
  // short options; only h is, through the option string in parseOptions().
  int key;
  const char* help;
};

constexpr OptionSpec kOptions[] = {
    {"socket", "PATH", 's', "socket to listen on (default " TARVEX_DEFAULT_SOCKET ")"},
    {"vars", "FILE", 'v', "initial variables, a JSON object {\"name\": \"value\", ...}"},
    {"mode", "OCTAL", 'm', "permission mode of the socket file (default 0660)"},
    {"max-bytes", "N", 'b',
     "memory the variables may take, in bytes or with K, M or G (default 64M)"},
    {"latency", "MS", 'l', "hold back every reply this long, 0 to 60000 (default 0)"},
    {"stall-timeout", "MS", 't',
     "drop a client that leaves a frame incomplete or its replies unread this long, "
     "or sends no greeting this long after connecting (default 10000)"},
    {"max-clients", "N", 'C',
     "serve at most N clients at once, 1 to 4096 (default 4096, fewer if the descriptor "
     "limit is lower)"},
    {"max-clients-per-user", "N", 'U',
     "the most connections one user may hold, 1 to 4096 (default three quarters of "
     "--max-clients: a quarter, at least one slot, stays for the other users)"},
    {"quiet", nullptr, 'q', "no notes about individual clients on stderr"},
    {"control", "PATH", 'c',
     "also listen on PATH for the control channel (docs/protocol.md of the tarvex package)"},
    {"control-mode", "OCTAL", 'M', "permission mode of the control socket (default 0600)"},
    {"stop-on-stdin-eof", nullptr, 'E', "stop, as on SIGTERM, once stdin reaches its end"},
    {"version", nullptr, 'V', "print the version and exit"},
    {"help", nullptr, 'h', "this text (also -h)"},
};

// Appended as it stands, without wrapping, so its lines have to be kept within the width by hand.
const char kUsageTail[] =
    "\n"
    "Signals: SIGTERM, SIGINT or SIGHUP stop it and remove its socket (one passed by\n"
    "systemd stays); SIGUSR1 drops every client connection; SIGUSR2 prints the\n"
    "number of clients and variables.\n"
    "\n"
    "Exit codes: 0 stopped by a signal; 1 a system call failed; 2 usage error;\n"
    "3 the variables file cannot be read or is invalid; 4 the socket path is taken\n"
    "(another daemon, or something that is not its socket).\n";

constexpr size_t kHelpColumn = 24;  // where each option's help text starts
constexpr size_t kHelpWidth = 80;   // no line of the usage text is longer

// Appends `help` after `left`, broken at spaces onto continuation lines that
// start at the help column, so that no line passes the width.
void appendWrapped(std::string& text, std::string left, const char* help) {
  // At least two spaces separate an option from its help. The widest, --max-clients-per-user N,
  // takes 26 characters with its indent, so its help starts after 28, while its continuation lines
  // start after 24 like the others.
  left.resize(std::max(left.size() + 2, kHelpColumn), ' ');
  std::string line = left;
  size_t words_on_line = 0;
  for (const char* p = help; *p;) {
    const char* end = std::strchr(p, ' ');
    if (!end) end = p + std::strlen(p);
    std::string word(p, end);
    // The first word on a line is placed whatever its length, so the loop cannot emit an empty
    // line and start over on the same word.
    if (words_on_line > 0 && line.size() + 1 + word.size() > kHelpWidth) {
      text += line + "\n";
      line.assign(kHelpColumn, ' ');
      words_on_line = 0;
    }
    if (words_on_line > 0) line += ' ';
    line += word;
    words_on_line++;
    p = *end ? end + 1 : end;
  }
  text += line + "\n";
}

std::string usage() {
  std::string text =
      "Usage: tarvexd [OPTION]...\n\nKeeps named string variables and serves them to "
      "name-service clients.\n\n";
  for (const auto& o : kOptions)
    appendWrapped(text, std::string("  --") + o.name + (o.value ? std::string(" ") + o.value : ""),
                  o.help);
  return text + kUsageTail;
}

struct Options {
  std::string socket_path = kDefaultSocket;
  std::string vars_file;
  mode_t mode = 0660;
  size_t max_bytes = VariableStore::kDefaultMaxBytes;
  std::string control_path;
  mode_t control_mode = 0600;
  // What was asked for; main() lowers it to what the descriptor limit allows and stores the result
  // in server.max_clients.
  size_t max_clients = kMaxClients;
  ServerOptions server;
};

bool parseNumber(const char* text, int base, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, base);
  // errno catches a number too big for long, end == text a text without digits, and *end anything
  // left after them. out is written only on success.
  if (errno || end == text || *end || v < min || v > max) return false;
  out = v;
  return true;
}

// Digits with an optional K, M or G (powers of 1024); at least 1, at most SIZE_MAX.
bool parseByteCount(const char* text, size_t& out) {
  unsigned long long v = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; p++) {
    unsigned digit = unsigned(*p - '0');
    // The test v * 10 + digit <= ULLONG_MAX, rearranged so that it cannot wrap itself.
    if (v > (ULLONG_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (p == text) return false;
  int shift = 0;
  switch (*p) {
    case '\0':
      break;
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    default:
      return false;
  }
  // Only one letter may follow the digits, so 64M passes and 64MB does not.
  if (*p && p[1]) return false;
  // Shifting the maximum down tests the product before it is made. 64M is 64 << 20 = 67108864
  // bytes.
  if (v == 0 || v > (SIZE_MAX >> shift)) return false;
  out = size_t(v << shift);
  return true;
}

// Returns the exit code so that a caller can report and stop in one statement.
int usageError(const std::string& message) {
  std::fprintf(stderr, "tarvexd: %s\nTry 'tarvexd --help'.\n", message.c_str());
  return ExitUsage;
}

// A socket address holds the path and its terminating NUL.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Takes a socket path; returns -1 to go on, else the usage error's exit code.
int takeSocketPath(const char* option, const char* arg, std::string& into) {
  if (!*arg) return usageError(std::string(option) + " wants a path, not an empty string");
  size_t length = std::strlen(arg);
  // Caught here, a long path is a usage error with exit code 2; ListenSocket::open() would report
  // it as Failed, which ends in 1.
  if (length > kMaxSocketPath)
    return usageError(
        std::string(option) + " wants a path of at most " + std::to_string(kMaxSocketPath) +
        " bytes (what a Unix socket address holds), not " + std::to_string(length) + ": " + arg);
  into = arg;
  return -1;
}

// Applies one option; returns -1 to go on, else the exit code to stop with.
int applyOption(int key, const char* arg, Options& o) {
  long number;
  switch (key) {
    case 's':
      return takeSocketPath("--socket", arg, o.socket_path);
    case 'v':
      if (!*arg) return usageError("--vars wants a file, not an empty string");
      o.vars_file = arg;
      break;
    case 'm':
      // Read in base 8 with or without a leading 0, so 660 and 0660 are the same mode. The upper
      // bound keeps out the set-user-ID, set-group-ID and sticky bits.
      if (!parseNumber(arg, 8, 0, 0777, number))
        return usageError(std::string("--mode wants an octal mode up to 0777: ") + arg);
      o.mode = mode_t(number);
      break;
    case 'b':
      if (!parseByteCount(arg, o.max_bytes))
        return usageError(std::string("--max-bytes wants a number of bytes, 1 or more, ") +
                          "with an optional K, M or G: " + arg);
      break;
    case 'l':
      if (!parseNumber(arg, 10, 0, 60000, number))
        return usageError(std::string("--latency wants 0 to 60000 ms: ") + arg);
      o.server.latency_ms = int(number);
      break;
    case 't':
      if (!parseNumber(arg, 10, 1, 3600000, number))
        return usageError(std::string("--stall-timeout wants 1 to 3600000 ms: ") + arg);
      o.server.stall_ms = int(number);
      break;
    case 'C':
      if (!parseNumber(arg, 10, 1, long(kMaxClients), number))
        return usageError("--max-clients wants 1 to " + std::to_string(kMaxClients) + ": " + arg);
      o.max_clients = size_t(number);
      break;
    case 'U':
      if (!parseNumber(arg, 10, 1, long(kMaxClients), number))
        return usageError("--max-clients-per-user wants 1 to " + std::to_string(kMaxClients) +
                          ": " + arg);
      o.server.max_clients_per_user = size_t(number);
      break;
    case 'c':
      return takeSocketPath("--control", arg, o.control_path);
    case 'M':
      if (!parseNumber(arg, 8, 0, 0777, number))
        return usageError(std::string("--control-mode wants an octal mode up to 0777: ") + arg);
      o.control_mode = mode_t(number);
      break;
    case 'E':
      o.server.stop_on_stdin_eof = true;
      break;
    case 'q':
      o.server.quiet = true;
      break;
    case 'V':
      // This and the help act as soon as they are met: a bad option before them has already ended
      // in a usage error, and options after them are not looked at.
      std::printf("tarvexd %s\n", TARVEX_VERSION);
      return ExitStopped;
    case 'h':
      std::fputs(usage().c_str(), stdout);
      return ExitStopped;
  }
  return -1;
}

// Returns -1 when the options are good, else the exit code to stop with.
int parseOptions(int argc, char** argv, Options& o) {
  std::vector<option> table;
  for (const auto& spec : kOptions)
    table.push_back({spec.name, spec.value ? required_argument : no_argument, nullptr, spec.key});
  // getopt_long() finds the end of the table by this row of zeros.
  table.push_back({nullptr, 0, nullptr, 0});
  // Keeps getopt from printing messages of its own; usageError() words them instead.
  opterr = 0;
  int opt;
  // The leading colon makes a missing value come back as ':' rather than as '?', so the two
  // mistakes get different messages.
  while ((opt = getopt_long(argc, argv, ":h", table.data(), nullptr)) != -1) {
    if (opt == ':') return usageError(std::string(argv[optind - 1]) + " wants a value");
    if (opt == '?') return usageError(std::string("unknown option ") + argv[optind - 1]);
    // optarg is null for a flag, so the flags' cases must not read arg.
    int stop = applyOption(opt, optarg, o);
    if (stop >= 0) return stop;
  }
  if (optind < argc) return usageError(std::string("unexpected argument ") + argv[optind]);
  // Checked after the loop because the two options may come in either order. Without --control the
  // path is empty, which a socket path cannot be, so the two do not match by accident.
  if (o.control_path == o.socket_path) return usageError("--control wants a path of its own");
  return -1;
}

// As many clients as descriptors allow, up to kMaxClients.
size_t raiseDescriptorLimit() {
  rlimit lim;
  // With the limit unknown, a modest fixed number of clients stands in for it.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1000;
  rlim_t want = kMaxClients + kReservedFds;
  if (lim.rlim_cur < want) {
    // Only the soft limit is raised, and at most to the hard one, which takes no privilege.
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > want ? want : lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    // Read back rather than assumed, so the count below rests on the limit in force even if the
    // call above failed. A limit of 1024 gives 1024 - 32 = 992 clients.
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  // rlim_t is unsigned, so the subtraction below would wrap to a huge number for a smaller limit.
  if (lim.rlim_cur <= kReservedFds) return 1;
  return lim.rlim_cur - kReservedFds < kMaxClients ? size_t(lim.rlim_cur - kReservedFds)
                                                   : kMaxClients;
}

// The signals the loop takes from its signal fd.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return set;
}

// True when a stop came before the loop could take it.
bool stopPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int s : {SIGTERM, SIGINT, SIGHUP})
    if (sigismember(&pending, s) == 1) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that no signal takes its default action (the end of the
  // process) during the start: they wait for the loop, which handles them.
  // SIGPIPE is ignored as well, so a write to a vanished peer only fails.
  sigset_t handled = handledSignals(), blocking = handled;
  sigaddset(&blocking, SIGPIPE);
  int blocked = sigprocmask(SIG_BLOCK, &blocking, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Options options;
  int stop = parseOptions(argc, argv, options);
  if (stop >= 0) return stop;
  if (blocked != 0) {
    std::perror("tarvexd: sigprocmask");
    return ExitSystem;
  }

  VariableStore store(VariableStore::kDefaultCapacity, options.max_bytes);
  std::string error;
  if (!options.vars_file.empty() && !loadVariablesFile(options.vars_file, store, error)) {
    std::fprintf(stderr, "tarvexd: %s\n", error.c_str());
    return ExitVarsFile;
  }
  // Asked to stop while loading: nothing is taken yet, so nothing to undo.
  if (stopPending()) return ExitStopped;

  int signal_fd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("tarvexd: signalfd");
    return ExitSystem;
  }
  options.server.max_clients = std::min(options.max_clients, raiseDescriptorLimit());

  ListenSocket listener;
  Inherited inherited = inheritListenSocket(options.socket_path, listener, error);
  if (inherited == Inherited::Refused) {
    std::fprintf(stderr, "tarvexd: %s\n", error.c_str());
    return ExitSystem;
  }
  switch (inherited == Inherited::Taken ? ListenSocket::Result::Ok
                                        : listener.open(options.socket_path, options.mode, error)) {
    case ListenSocket::Result::Ok:
      break;
    case ListenSocket::Result::PathInUse:
      std::fprintf(stderr, "tarvexd: %s\n", error.c_str());
      return ExitPathInUse;
    case ListenSocket::Result::Failed:
      std::fprintf(stderr, "tarvexd: %s\n", error.c_str());
      return ExitSystem;
  }

  ListenSocket control;
  if (!options.control_path.empty()) {
    ListenSocket::Result r = control.open(options.control_path, options.control_mode, error);
    if (r != ListenSocket::Result::Ok) {
      std::fprintf(stderr, "tarvexd: control socket: %s\n", error.c_str());
      listener.close();
      return r == ListenSocket::Result::PathInUse ? ExitPathInUse : ExitSystem;
    }
  }

  Server server(listener.fd(), signal_fd, store, options.server);
  if (control.fd() >= 0) server.setControlSocket(control.fd());
  if (!server.setUp()) {
    std::fprintf(stderr, "tarvexd: cannot set up serving: %s\n", std::strerror(errno));
    listener.close();
    control.close();
    return ExitSystem;
  }
  std::printf("tarvexd: listening on %s\n", options.socket_path.c_str());
  std::fflush(stdout);
  announceReady();
  int rc = server.run();
  announceStopping();
  listener.close();
  control.close();
  close(signal_fd);
  return rc == 0 ? ExitStopped : ExitSystem;
}
