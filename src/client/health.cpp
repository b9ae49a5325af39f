// The two probes of the health checks: a local port that opens, and a public URL the edge no
// longer routes.
#include "client/health.hpp"

#include "client/client_async.hpp"
#include "net/http_fetch.hpp"
#include "net/tcp_dial.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kEdgeMarkerHeader = "X-Vantro-Edge";
constexpr std::string_view kNoTunnel = "no-tunnel";

}  // namespace

bool CheckLocalPort(const std::string& address, std::chrono::nanoseconds timeout) {
  auto check = [](std::string addr, std::chrono::nanoseconds limit) -> asio::awaitable<bool> {
    auto socket = co_await net::DialTCP(std::move(addr), limit);
    co_return socket.has_value();
  };
  return RunOnIoRuntime(check(address, timeout));
}

bool probeEdgeWedge(const std::shared_ptr<base::Context>& ctx, const std::string& url,
                    std::chrono::nanoseconds timeout) {
  net::HTTPRequest request;
  request.Method = "HEAD";
  request.URL = url;
  request.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  request.Cancel = ctx;
  auto response = net::PerformHTTP(request);
  if (!response) return false;
  if (response->Status != 404) return false;
  const auto marker = response->Header(kEdgeMarkerHeader);
  return marker && *marker == kNoTunnel;
}

}  // namespace vantro::client
