// The account service of the edge: browser login for the command line (one-time codes and the
// approval page), and the bearer-token API over accounts, tunnels, reserved subdomains and
// service tokens. Requests arrive whole (bodies bounded by the server); every reply is built
// here. Errors are JSON {"message": ...}; log lines never carry a token or anything a caller sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "edge/account_store.hpp"
#include "edge/edge_registry.hpp"

namespace vantro::edge {

using ApiRequest = boost::beast::http::request<boost::beast::http::string_body>;
using ApiResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Largest request body the account routes read.
inline constexpr std::size_t kMaxAccountBodyBytes = 64 * 1024;

class AccountApi {
 public:
  using ActiveConnections = std::function<std::size_t(const std::string& tunnel_id)>;

  AccountApi(AccountStore& store, const Registry& registry, ActiveConnections active,
             std::vector<std::string> custom_domains, std::string public_domain, bool tls,
             AccountOptions options);

  // "/api/..." and "/cli-login".
  static bool Handles(std::string_view path);

  // `peer` is the caller's address (rate limits, never logged with what it sent).
  ApiResponse Handle(const ApiRequest& req, const std::string& peer);

 private:
  struct LoginCode {
    std::chrono::steady_clock::time_point Expires;
    std::string FormToken;
    std::string ApprovedAccount;  // set once the browser side approved
  };

  ApiResponse initiateLogin(const ApiRequest& req);
  ApiResponse loginStatus(const ApiRequest& req, std::string_view code);
  ApiResponse loginPage(const ApiRequest& req, std::string_view code);
  ApiResponse approveLogin(const ApiRequest& req);
  ApiResponse reportError(const ApiRequest& req, const std::string& peer);
  ApiResponse authorized(const ApiRequest& req, std::string_view path, const Principal& who);
  bool sameOrigin(const ApiRequest& req) const;
  void purgeLocked(std::chrono::steady_clock::time_point now);

  AccountStore& store_;
  const Registry& registry_;
  const ActiveConnections active_;
  const std::vector<std::string> custom_domains_;
  const std::string public_domain_;
  const bool tls_;
  const AccountOptions options_;

  std::mutex mu_;
  std::map<std::string, LoginCode> codes_;  // guarded by mu_
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> reports_;  // by peer
};

}  // namespace vantro::edge
