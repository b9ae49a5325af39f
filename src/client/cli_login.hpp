// The account service's requests behind the console's login, status and error report: start a
// browser login, poll it until the browser side is done, list the account's tunnels and send an
// error report. Blocking libcurl calls; run them on the command's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/http_fetch.hpp"

namespace vantro::client {

struct LoginTimings {
  std::chrono::milliseconds InitiateTimeout{std::chrono::seconds(10)};  // the initiation request
  std::chrono::milliseconds PollTimeout{std::chrono::seconds(5)};       // each status poll
  std::chrono::milliseconds PollPause{std::chrono::seconds(2)};  // after a poll that did not finish
  std::chrono::milliseconds LoginLimit{std::chrono::minutes(10)};     // the whole login
  std::chrono::milliseconds StatusTimeout{std::chrono::seconds(10)};  // the tunnel list
  std::chrono::milliseconds ReportTimeout{std::chrono::seconds(10)};  // an error report
};

// Asks the service at `app_origin` for a one-time login code.
Result<std::string> initiateCLILogin(const std::string& app_origin,
                                     const LoginTimings& timings = {});

// `app_origin` + "/cli-login?code=" + the code as a query value.
std::string cliLoginPageURL(const std::string& app_origin, const std::string& code);

// Polls the code until the service hands out a token, says the code expired, or `timeout`
// passes. Prints a progress dot on `progress` on every third pending answer.
Result<std::string> pollForLogin(const std::string& app_origin, const std::string& code,
                                 std::chrono::nanoseconds timeout, std::FILE* progress,
                                 const LoginTimings& timings = {});

struct AccountTunnel {
  std::string LocalAddr;
  std::string SubDomain;
  std::string CustomDomain;
  bool VPNOnly = false;
  std::int64_t ActiveConnections = 0;
};

// GET /api/tunnels with the token. The reply's status is returned as is; `tunnels` is filled
// only for a 2xx reply.
struct TunnelListReply {
  long Status = 0;
  std::vector<AccountTunnel> Tunnels;
};
Result<TunnelListReply> fetchAccountTunnels(const std::string& app_origin, const std::string& token,
                                            const LoginTimings& timings = {});

// What an error report says: the error, and the platform and version it happened on.
struct ErrorReport {
  std::string Description;  // one line about the error
  std::string OS;           // "linux/amd64"
  std::string Version;
};

// POSTs the report, with no credentials; returns the reply's status.
Result<long> sendErrorReport(const std::string& app_origin, const ErrorReport& report,
                             const LoginTimings& timings = {});

}  // namespace vantro::client
