// An HTTP tunnel end to end for tests: a development edge with one token, the Node.js web app
// as the upstream, `vantro http` as a child process, curl as the visitor, and the inspector's
// JSON API.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "edge/edge_server.hpp"
#include "support/local_web_app.hpp"
#include "support/net_temp_dir.hpp"
#include "support/process.hpp"

namespace vantro::testing {

inline constexpr const char* kTunnelTestToken = "e2e-token";

// The address a banner line shows between `mark` and `end`; "" when there is no such line.
std::string BannerAddress(const std::string& out, const std::string& mark, const std::string& end);
// The inspector address from the banner's "Inspect:" line; "" when there is none.
std::string InspectAddress(const std::string& out);

// One of the inspector's JSON documents, parsed; discarded when the call failed.
nlohmann::json InspectorJSON(const std::string& address, const std::string& path);

class HttpTunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  ProcessOptions Options() const;
  // Starts `vantro http` and waits for its banner.
  std::unique_ptr<ChildProcess> StartTunnel(const std::string& upstream,
                                            std::vector<std::string> extra = {});
  // The public host name of the only tunnel.
  std::string PublicHost() const;
  // curl as a visitor of the tunnel's public name: -sS, the host resolved to the edge.
  RunResult Curl(const std::string& path, std::vector<std::string> args = {}) const;

  ScopedTempDir home_;
  std::unique_ptr<edge::EdgeServer> edge_;
  std::unique_ptr<LocalWebApp> app_;
};

}  // namespace vantro::testing
