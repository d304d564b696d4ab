// The daemon's event loop: one thread, one epoll set, non-blocking sockets and
// bounded buffers per client, so that no client can stall or starve another.
// Its parts: server.cc (the loop), server_admission.cc (slots and each user's
// share), server_connection.cc (a connection's buffers and back-pressure),
// server_deadlines.cc (what a client's deadline waits for),
// server_test_double.cc (the control channel's hooks); server_client.h is
// what they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "accept_connection.h"
#include "control_channel.h"
#include "notes.h"
#include "store.h"
#include "test_double.h"
#include "user_shares.h"

struct epoll_event;

// The most clients served at once, when descriptors allow as many.
constexpr size_t kMaxClients = 4096;

struct ServerOptions {
  int latency_ms = 0;                // every reply is held back this long
  bool quiet = false;                // no notes about individual clients
  size_t max_clients = kMaxClients;  // connections beyond this are closed at once
  size_t max_clients_per_user = 0;   // the most one peer user may hold; 0: the default share
  int stall_ms = 10000;              // a frame left incomplete, or replies left unread, this long
                                     // drop the client; a control connection idle this long too
  int greeting_ms = 0;               // a client silent this long after connecting is dropped;
                                     // 0: the stall timeout
  bool stop_on_stdin_eof = false;    // ends when whoever started it closes its stdin or dies
};

class Server : public ControlTarget {
 public:
  Server(int listen_fd, int signal_fd, VariableStore& store, const ServerOptions& options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() override;

  // Also serves the control channel on this listening socket (before run()).
  void setControlSocket(int fd);

  // Takes what serving needs (epoll sets, reserve descriptors), so that the
  // daemon says it is ready only when it can serve. False, errno set, when
  // it cannot.
  bool setUp();

  // Serves, once set up, until SIGTERM or SIGINT arrives on the signal fd.
  // Returns 0, or 1 when epoll itself fails.
  int run();

 private:
  struct Client;
  struct DelayedReply {
    int64_t due_ms;
    uint64_t client_id;
    std::string bytes;
  };
  // Whole frames of one client that came while paused, in one read or in
  // reads with none of another client's between them.
  struct HeldBatch {
    uint64_t client_id;
    size_t frames;
  };
  enum class Wait { None, Greeting, Frame, Replies };  // what a client's deadline waits for

  void dispatch(const epoll_event& event);
  void onListenReadable();
  void admit(int fd, uid_t uid);
  void noteNoMemoryForClient();
  void onSignal();
  void onStdin();
  void onClientEvent(uint64_t id, uint32_t events);
  bool readFrom(Client& c, uint32_t events);
  bool pump(Client& c);
  bool processFrames(Client& c, size_t most = SIZE_MAX);
  bool handleFrame(Client& c, const uint8_t* body, size_t len);
  bool reply(Client& c, const uint8_t* frame, size_t len) noexcept;
  void queueReply(Client& c, const uint8_t* frame, size_t len);
  static size_t heldFor(size_t len);
  void appendOutput(Client& c, const char* bytes, size_t len);
  bool moveIntoOutput(Client& c, std::string& bytes) noexcept;
  bool flush(Client& c);
  bool finished(const Client& c) const;
  void settle(Client& c);
  void watch(Client& c);
  Wait waitOf(const Client& c, int64_t* since_ms, int* limit_ms) const;
  void countDeadline(Client& c);
  void releaseDueReplies(int64_t now);
  void sweep(int64_t now);
  bool sweepWanted() const;
  void dropOverdueClients(int64_t now);
  void giveMemoryBack(int64_t now);
  void drop(uint64_t id);
  void dropAll(const char* why);
  void refuseConnection(int fd);
  void refuseOverShare(int fd, uid_t uid);
  void pause();
  void noteHeld(Client& c) noexcept;
  void resume();
  void serveHeld();
  int nextTimeout(int64_t now) const;
  size_t pendingBytes(const Client& c) const;
  size_t allPendingBytes() const;
  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
  std::string control(const ControlCommand& command) override;
  void controlOutOfMemory() override;

  int listen_fd_;
  int signal_fd_;
  int epoll_fd_ = -1;
  SpareDescriptor spare_;
  VariableStore& store_;
  ServerOptions options_;
  Notes notes_;
  std::unique_ptr<ControlChannel> control_;
  TestDouble double_;  // kept only while there is a control channel to read it
  bool stopping_ = false;
  bool paused_ = false;
  uint64_t next_id_;
  int64_t last_sweep_ms_ = 0;
  int64_t last_refusal_note_ms_ = -1000000;
  int64_t last_share_note_ms_ = -1000000;
  int64_t last_memory_note_ms_ = -1000000;
  int64_t last_trim_ms_ = -1000000;
  size_t freed_since_trim_ = 0;  // bytes of clients that left since the last trim
  size_t clients_on_deadline_ = 0;
  UserShares shares_;
  std::unordered_map<uint64_t, std::unique_ptr<Client>> clients_;
  std::deque<DelayedReply> delayed_;
  // What came while paused, oldest first: served in this order on resume.
  std::deque<HeldBatch> held_;
};
