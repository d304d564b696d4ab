// The connections of the control channel: accepted on their own listening
// socket, each read line by line and answered in order. All descriptors sit in
// an epoll set of the channel's own, which the server watches as one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "accept_connection.h"
#include "control_protocol.h"

class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  // The reply line, without its newline.
  virtual std::string control(const ControlCommand& command) = 0;
  // Told when a control connection is closed for want of memory.
  virtual void controlOutOfMemory() {}
};

class ControlChannel {
 public:
  static constexpr size_t kMaxConnections = 8;
  static constexpr size_t kMaxLine = 16384;        // an encoded name and value fit with room
  static constexpr size_t kMaxUnsent = 64 * 1024;  // replies a connection has not read

  ControlChannel(int listen_fd, ControlTarget& target);
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;
  ~ControlChannel();

  bool setUp();
  // The descriptor to watch for readability; -1 before setUp.
  int pollFd() const { return epoll_fd_; }
  // Serves whatever is ready, without waiting; `now_ms` on a monotonic clock.
  void onReady(int64_t now_ms);
  // Closes the connections that have done nothing for `limit_ms`: neither
  // sent a whole command nor taken any of their replies, so that idle ones
  // cannot keep every slot. Returns how many it closed.
  size_t closeIdle(int64_t now_ms, int limit_ms);
  size_t connections() const { return connections_.size(); }

 private:
  struct Connection;
  void accept();
  void admit(int fd);
  void serve(uint64_t id, uint32_t events);
  bool serveNow(Connection& c, uint32_t events);
  bool readMore(Connection& c);
  bool answerLines(Connection& c);
  bool answerAndSend(Connection& c);
  bool flush(Connection& c);
  void watch(Connection& c);

  int listen_fd_;
  int epoll_fd_ = -1;
  SpareDescriptor spare_;
  ControlTarget& target_;
  uint64_t next_id_ = 1;
  int64_t now_ms_ = 0;  // as of the last onReady
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
};
