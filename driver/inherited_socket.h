// The listening socket a service manager hands over when it holds the path
// itself (systemd's socket activation): descriptors from 3 on, as many as
// LISTEN_FDS says, meant for the process LISTEN_PID names. The manager owns
// the socket file, so a daemon serving on it takes no lock and never binds or
// removes anything at the path.
#pragma once

#include <sys/types.h>

#include <string>

class ListenSocket;

// How many sockets LISTEN_PID and LISTEN_FDS hand to the process `self`: 0
// when they are missing or meant for another process, -1 when malformed.
int countPassedSockets(const char* listen_pid, const char* listen_fds, pid_t self);

// Whether `fd` is a Unix stream socket that listens.
bool isListeningUnixStream(int fd);

enum class Inherited { None, Taken, Refused };

// Takes the socket handed to this process into `into` when there is one; it
// must be one listening Unix stream socket bound at `path`, else it is
// Refused and `error` says why. The variables are cleared either way.
Inherited inheritListenSocket(const std::string& path, ListenSocket& into, std::string& error);
