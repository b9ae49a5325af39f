// Settings of one tunnel client. Reconnect timing is carried here but belongs to the drivers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vantro::config {

struct ClientConfig {
  std::string ServerURL;     // server_url
  std::string SessionToken;  // never read from or written to a file
  std::chrono::nanoseconds ReconnectDelay{std::chrono::seconds(5)};      // reconnect_delay
  int64_t MaxReconnects = 0;                                             // max_reconnects
  std::chrono::nanoseconds PingInterval{std::chrono::seconds(30)};       // ping_interval
  std::chrono::nanoseconds ConnectionTimeout{std::chrono::seconds(10)};  // connection_timeout
  int64_t PoolSize = 0;  // pool_size; 0 means the client's default
};

inline ClientConfig DefaultClientConfig() {
  return ClientConfig{};
}

}  // namespace vantro::config
