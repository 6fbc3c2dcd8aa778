#pragma once
// A program of another user (uid 65534) listening on a free loopback port,
// as a hostile local program that took the node's port first would. Making
// one needs root: check can_act_as_stranger() and skip otherwise.
#include <sys/types.h>

#include <string>

constexpr uid_t STRANGER_UID = 65534;

bool can_act_as_stranger();

class StrangerListener {
 public:
  // A child process that drops to STRANGER_UID and listens. One that accepts
  // takes each connection as it comes and reads it to its end; one that does
  // not leaves the connections in its accept queue until bytes_received.
  explicit StrangerListener(bool accepts);
  ~StrangerListener();
  StrangerListener(const StrangerListener&) = delete;
  StrangerListener& operator=(const StrangerListener&) = delete;

  int port() const { return port_; }
  std::string url() const;
  // Waits until the child has accepted one more connection.
  bool wait_accepted();
  // Ends the child, once it has read every connection made to it to its end
  // (their clients must have closed them), and gives the bytes it read.
  long bytes_received();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int done_fd_ = -1;      // the child ends when it is closed
  int from_child_fd_ = -1;  // the port, a byte per accepted connection, the count
};
