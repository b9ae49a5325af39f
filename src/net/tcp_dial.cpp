#include "net/tcp_dial.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.hpp"
#include "base/host_port.hpp"

namespace vantro::net {

namespace asio = boost::asio;
using asio::ip::tcp;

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

// What the time-out and the caller's context reach to end a dial early: the lookup is
// cancelled and the socket closed, on the dial's own loop, unless the dial is already over.
struct DialState {
  explicit DialState(const asio::any_io_executor& executor)
      : socket(executor), resolver(executor) {}

  void Stop(ErrorKind why) {
    if (done || stopped != ErrorKind::Generic) return;
    stopped = why;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  tcp::socket socket;
  tcp::resolver resolver;
  bool done = false;
  ErrorKind stopped = ErrorKind::Generic;  // Timeout or Cancelled once stopped
};

// A connection to this machine is usually set up within the connect call itself: the
// handshake runs on the calling thread. A blocking connect with a short send time-out then
// saves the reactor's round (an epoll update, a wait and two checks of the outcome) on every
// request to a local service. Only when the listener's queue is full does the call wait, and
// at most kLoopbackConnectWait, before the attempt goes on in the background as usual.
constexpr std::chrono::microseconds kLoopbackConnectWait{1000};

// connect(2) on the socket still in blocking mode: 0 when connected; EINPROGRESS when the
// time-out ended the wait (or a signal cut it short) and the attempt goes on; else the failure.
int ConnectLoopbackNow(tcp::socket& socket, const tcp::endpoint& to) {
  const int fd = socket.native_handle();
  timeval wait{.tv_sec = 0, .tv_usec = kLoopbackConnectWait.count()};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) return EINPROGRESS;
  // The time-out stays: every later write on the socket is non-blocking, which it leaves alone.
  int result = 0;
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0) result = errno;
  if (result == EINTR || result == EALREADY) result = EINPROGRESS;
  return result;
}

asio::awaitable<boost::system::error_code> ConnectTo(DialState& state, const tcp::endpoint& to) {
  boost::system::error_code ec;
  state.socket.close(ec);
  state.socket.open(to.protocol(), ec);
  if (ec) co_return ec;
  if (to.address().is_loopback()) {
    const int result = ConnectLoopbackNow(state.socket, to);
    if (result == 0) co_return ec;
    if (result != EINPROGRESS) {
      co_return boost::system::error_code(result, boost::system::system_category());
    }
    // Still under way: wait until the socket is writable, then read the outcome.
    auto [wait_ec] = co_await state.socket.async_wait(tcp::socket::wait_write,
                                                      asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return wait_ec;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(state.socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      error = errno;
    }
    co_return boost::system::error_code(error, boost::system::system_category());
  }
  auto [connect_ec] = co_await state.socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  co_return connect_ec;
}

asio::awaitable<Result<void>> Connect(DialState& state, const std::string& address) {
  auto parts = base::SplitHostPort(address);
  if (!parts) co_return std::unexpected(parts.error());
  const std::string host = parts->Host.empty() ? "localhost" : parts->Host;

  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  unsigned short port = 0;
  const char* port_end = parts->Port.data() + parts->Port.size();
  const auto [rest, port_ec] = std::from_chars(parts->Port.data(), port_end, port);
  const bool numeric_port = !parts->Port.empty() && port_ec == std::errc() && rest == port_end;
  if (!ec && numeric_port) {
    // The common case (a literal address) without a trip through the resolver.
    ec = co_await ConnectTo(state, tcp::endpoint(ip, port));
  } else {
    const std::string key = host + '\n' + parts->Port;
    auto endpoints = LookupCache::Process().Find(key);
    if (!endpoints) {
      auto [resolve_ec, resolved] = co_await state.resolver.async_resolve(
          host, parts->Port, asio::as_tuple(asio::use_awaitable));
      if (resolve_ec) {
        if (state.stopped != ErrorKind::Generic) co_return Ok();  // the caller says why
        co_return std::unexpected(DialError(
            fmt::format("dial tcp {}: lookup {}: {}", address, host, ErrorText(resolve_ec)),
            resolve_ec));
      }
      LookupCache::Process().Store(key, resolved);
      endpoints = std::move(resolved);
    }
    // Address by address, as the resolver gave them; the first that answers wins.
    ec = asio::error::host_not_found;
    for (const auto& entry : *endpoints) {
      if (state.stopped != ErrorKind::Generic) break;
      ec = co_await ConnectTo(state, entry.endpoint());
      if (!ec) break;
    }
  }
  if (state.stopped != ErrorKind::Generic) co_return Ok();  // the caller says why
  if (ec) {
    co_return std::unexpected(
        DialError(fmt::format("dial tcp {}: {}", address, ErrorText(ec)), ec));
  }
  state.socket.set_option(tcp::no_delay(true), ec);
  co_return Ok();
}

}  // namespace

// One timer and a context subscription rather than racing coroutines against each other: a
// race costs a coroutine frame and a trip through the loop per branch, on every request.
asio::awaitable<Result<tcp::socket>> DialTCP(std::string address, std::chrono::nanoseconds timeout,
                                             std::shared_ptr<base::Context> ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<DialState>(executor);
  asio::steady_timer timer(executor, timeout);
  timer.async_wait([weak = std::weak_ptr(state)](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->Stop(ErrorKind::Timeout);
  });
  base::Context::Subscription on_cancel;
  if (ctx) {
    on_cancel = ctx->OnCancel([executor, weak = std::weak_ptr(state)] {
      asio::post(executor, [weak] {
        if (auto s = weak.lock()) s->Stop(ErrorKind::Cancelled);
      });
    });
    if (ctx->Cancelled()) state->Stop(ErrorKind::Cancelled);
  }
  Result<void> connected = Ok();
  if (state->stopped == ErrorKind::Generic) connected = co_await Connect(*state, address);
  state->done = true;
  timer.cancel();
  if (state->stopped == ErrorKind::Timeout) {
    co_return std::unexpected(
        Error(fmt::format("dial tcp {}: i/o timeout", address), ErrorKind::Timeout));
  }
  if (state->stopped == ErrorKind::Cancelled) {
    co_return std::unexpected(Error("context canceled", ErrorKind::Cancelled));
  }
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return std::move(state->socket);
}

}  // namespace vantro::net
