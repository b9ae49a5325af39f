// A slowloris visitor: many connections that connect and never send a byte, to show that a
// server keeps serving others meanwhile and frees them on its own time-outs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vantro::testing {

class IdleConnections {
 public:
  // Opens `count` connections to "127.0.0.1:PORT"; see connected().
  IdleConnections(const std::string& address, int count);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Waits until every connection has been established (or failed); returns how many were.
  int WaitConnected(std::chrono::milliseconds timeout);
  // Connections the server has not ended yet (any bytes it sends are read and ignored).
  int Open();
  // True once the server has ended every established connection.
  bool WaitAllClosed(std::chrono::milliseconds timeout);

 private:
  void poll(int timeout_ms);

  std::vector<int> fds_;
  std::vector<bool> connecting_;
};

}  // namespace vantro::testing
