#include "net/tcp_dial.hpp"

#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/host_port.hpp"

namespace vantro::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return "no such host";
  }
  std::string text = ec.message();
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error DialError(std::string text, const boost::system::error_code& ec) {
  ErrorKind kind = ErrorKind::Generic;
  if (ec == asio::error::connection_refused) {
    kind = ErrorKind::Refused;
  } else if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    kind = ErrorKind::NoHost;
  } else if (ec == asio::error::timed_out) {
    kind = ErrorKind::Timeout;
  }
  return Error(std::move(text), kind, ec);
}

namespace {

// Successful name lookups of the last few seconds. A tunnel to localhost:3000 dials once per
// visitor request or connection, and each lookup is a trip to the resolver's thread and a
// reading of /etc/hosts; the hosts file changes rarely enough for a short reuse (Go's resolver
// also keeps it for 5 seconds). Failures are not kept.
class LookupCache {
 public:
  static LookupCache& Process() {
    static LookupCache* cache = new LookupCache();  // outlives every dialling task
    return *cache;
  }

  std::optional<tcp::resolver::results_type> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= Clock::now()) return std::nullopt;
    return it->second.results;
  }

  void Store(const std::string& key, const tcp::resolver::results_type& results) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[key] = Entry{results, Clock::now() + kTTL};
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTTL = std::chrono::seconds(5);
  static constexpr std::size_t kMaxEntries = 256;
  struct Entry {
    tcp::resolver::results_type results;
    Clock::time_point expires;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

asio::awaitable<Result<tcp::socket>> Connect(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  auto parts = base::SplitHostPort(address);
  if (!parts) co_return std::unexpected(parts.error());
  const std::string host = parts->Host.empty() ? "localhost" : parts->Host;

  tcp::socket socket(executor);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  unsigned short port = 0;
  const char* port_end = parts->Port.data() + parts->Port.size();
  const auto [rest, port_ec] = std::from_chars(parts->Port.data(), port_end, port);
  const bool numeric_port = !parts->Port.empty() && port_ec == std::errc() && rest == port_end;
  if (!ec && numeric_port) {
    // The common case (a literal address) without a trip through the resolver.
    auto [connect_ec] =
        co_await socket.async_connect(tcp::endpoint(ip, port), asio::as_tuple(asio::use_awaitable));
    ec = connect_ec;
  } else {
    const std::string key = host + '\n' + parts->Port;
    auto endpoints = LookupCache::Process().Find(key);
    if (!endpoints) {
      tcp::resolver resolver(executor);
      auto [resolve_ec, resolved] =
          co_await resolver.async_resolve(host, parts->Port, asio::as_tuple(asio::use_awaitable));
      if (resolve_ec) {
        co_return std::unexpected(DialError(
            fmt::format("dial tcp {}: lookup {}: {}", address, host, ErrorText(resolve_ec)),
            resolve_ec));
      }
      LookupCache::Process().Store(key, resolved);
      endpoints = std::move(resolved);
    }
    auto [connect_ec, endpoint] =
        co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    ec = connect_ec;
  }
  if (ec) {
    co_return std::unexpected(
        DialError(fmt::format("dial tcp {}: {}", address, ErrorText(ec)), ec));
  }
  socket.set_option(tcp::no_delay(true), ec);
  co_return socket;
}

}  // namespace

asio::awaitable<Result<tcp::socket>> DialTCP(std::string address,
                                             std::chrono::nanoseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  const std::string shown = address;
  // The timer's wait completes as a value when the dial wins and cancels it: with a plain
  // use_awaitable it would throw, and an exception per connection costs more than the dial.
  auto outcome = co_await (Connect(std::move(address)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(
      Error(fmt::format("dial tcp {}: i/o timeout", shown), ErrorKind::Timeout));
}

}  // namespace vantro::net
