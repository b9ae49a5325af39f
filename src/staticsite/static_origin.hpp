// A static origin: the static handler over one directory, served by an HTTP server of its own on
// an ephemeral port of 127.0.0.1, so that the directory can be the upstream of an HTTP tunnel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "staticsite/static_handler.hpp"

namespace vantro::staticsite {

struct StaticOriginTimings {
  std::chrono::nanoseconds HeaderReadTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(60);
};

// Checks the cache-control text as one header line and normalises the precompressed list.
Result<staticOptions> normalizeStaticOptions(bool spa, const std::string& cache_control,
                                             const std::vector<std::string>& precompressed);

class staticOrigin {
 public:
  std::string Addr;  // "127.0.0.1:<port>"

  // Stops the server (listener and open connections, no drain) and releases the directory. Once
  // only: later and concurrent calls wait for the first and get its result.
  Status Close();

 private:
  friend Result<std::shared_ptr<staticOrigin>> prepareStaticOrigin(const std::string&,
                                                                   const staticOptions&,
                                                                   StaticOriginTimings);
  struct State;
  std::shared_ptr<State> state_;
};

// Serving before it returns. Errors leave nothing open.
Result<std::shared_ptr<staticOrigin>> prepareStaticOrigin(const std::string& directory,
                                                          const staticOptions& options,
                                                          StaticOriginTimings timings = {});

// Safe on a null origin.
Status Close(const std::shared_ptr<staticOrigin>& origin);

// Runs `body` with the address of an origin that lives just as long; the body's error wins over
// the close error.
Status withStaticServerOptions(const std::string& directory, const staticOptions& options,
                               const std::function<Status(const std::string& addr)>& body);

}  // namespace vantro::staticsite
