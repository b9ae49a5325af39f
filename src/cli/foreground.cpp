#include "cli/foreground.hpp"

#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/env.hpp"
#include "base/io_runtime.hpp"
#include "cli/ui.hpp"
#include "client/health.hpp"
#include "client/session.hpp"
#include "config/endpoints.hpp"
#include "config/legacy_config.hpp"
#include "version/update_check.hpp"

namespace vantro::cli {

Result<client::ClientConfig> loadClientConfig(const GlobalOptions& global) {
  client::ClientConfig cfg = client::DefaultClientConfig();
  if (!global.config.empty()) {
    auto file = config::LoadConfig(global.config);
    if (!file) return std::unexpected(file.error());
    cfg = file->Client;
  }
  if (!global.server.empty()) cfg.ServerURL = global.server;
  if (cfg.ServerURL.empty()) cfg.ServerURL = base::GetEnv("VANTRO_SERVER_URL");
  if (cfg.ServerURL.empty()) cfg.ServerURL = config::SiteOrigin();
  if (global.pool_size > 0) cfg.PoolSize = global.pool_size;
  // The token never comes from the file; a broken token store counts as no token.
  cfg.SessionToken.clear();
  if (auto token = client::LoadSessionToken(); token && !token->empty()) {
    cfg.SessionToken = *token;
  }
  if (cfg.SessionToken.empty()) {
    return Fail("not logged in. Run 'vantro login' or 'vantro' to log in");
  }
  return cfg;
}

std::string parseLocalAddr(std::string_view text) {
  std::string addr = base::TrimSpace(text);
  if (addr.starts_with("http://")) addr.erase(0, 7);
  if (addr.starts_with("https://")) addr.erase(0, 8);
  while (!addr.empty() && addr.back() == '/') addr.pop_back();

  // A decimal integer (sign allowed, as strconv.Atoi takes it) is a port on localhost.
  std::string_view digits = addr;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!digits.empty() && digits.size() <= 18 &&
      digits.find_first_not_of("0123456789") == std::string_view::npos) {
    return fmt::format("localhost:{}", std::stoll(addr));
  }
  if (addr.find(':') != std::string::npos) return addr;
  return "localhost:" + addr;
}

std::chrono::nanoseconds nextReconnectBackoff(std::chrono::nanoseconds delay) {
  const std::chrono::nanoseconds limit = std::chrono::seconds(30);
  return std::min(delay * 2, limit);
}

// --- events of the command's loop ---

struct DriverEvents::Signals {
  explicit Signals(DriverEvents& owner)
      : set(boost::asio::make_strand(base::IoContext()), SIGINT, SIGTERM) {
    arm(owner);
  }
  void arm(DriverEvents& owner) {
    set.async_wait([this, &owner](const boost::system::error_code& ec, int) {
      if (ec) return;  // cancelled: the subscription is being dropped
      owner.postInterrupt();
      arm(owner);
    });
  }
  boost::asio::signal_set set;
};

DriverEvents::DriverEvents() : signals_(std::make_unique<Signals>(*this)) {}

DriverEvents::~DriverEvents() {
  // The handler runs on the I/O runtime; cancel there and wait, so it never sees a dead owner.
  std::promise<void> done;
  boost::asio::post(signals_->set.get_executor(), [&] {
    boost::system::error_code ignored;
    signals_->set.cancel(ignored);
    signals_->set.clear(ignored);
    done.set_value();
  });
  done.get_future().wait();
  signals_.reset();
}

void DriverEvents::postInterrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

void DriverEvents::postLost() {
  std::lock_guard lock(mu_);
  lost_ = true;
  cv_.notify_all();
}

void DriverEvents::postExpired(std::string message) {
  std::lock_guard lock(mu_);
  if (!expired_) expired_ = std::move(message);
  cv_.notify_all();
}

void DriverEvents::resetClientEvents() {
  std::lock_guard lock(mu_);
  lost_ = false;
  expired_.reset();
}

bool DriverEvents::retrySleep(std::chrono::nanoseconds delay) {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, delay, [this] { return interrupted_; })) {
    interrupted_ = false;
    return true;
  }
  return false;
}

DriverEvents::Event DriverEvents::waitServing() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return interrupted_ || lost_ || expired_; });
  if (lost_) {
    lost_ = false;
    return {Outcome::Lost, {}};
  }
  if (expired_) {
    Event event{Outcome::Expired, std::move(*expired_)};
    expired_.reset();
    return event;
  }
  interrupted_ = false;
  return {Outcome::Interrupted, {}};
}

// --- waits and background checks ---

bool waitForLocalPort(const std::string& address, std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (client::CheckLocalPort(address)) return true;
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void startSelfHeal(client::TunnelClient& c, const client::ClientTunnel& tunnel) {
  std::vector<std::string> urls;
  if (!tunnel.SubDomain.empty()) urls.push_back("https://" + tunnel.SubDomain);
  if (!tunnel.CustomDomain.empty()) urls.push_back("https://" + tunnel.CustomDomain);
  if (!urls.empty()) c.SelfHeal(std::move(urls));
}

void announceUpdate() {
  if (base::GetEnv("VANTRO_NO_UPDATE") == "1") return;
  auto check = version::CheckForUpdate(config::SiteOrigin());
  if (check && check->UpdateAvailable) {
    say(fmt::format("  Update available: v{} -> {} (run 'vantro' to update)\n\n",
                    check->CurrentVersion, check->LatestVersion));
  }
}

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printLocalDown(const std::string& address) {
  say(fmt::format(
      "\n  {}  {} is not responding. Visitors see a \"tunnel offline\" page.\n"
      "     Tunnel stays open — it will resume automatically when your service is back.\n\n",
      warnMark(), address));
}

void printLocalUp(const std::string& address) {
  say(fmt::format("\n  {}  {} is back. Tunnel is serving traffic again.\n\n", okMark(), address));
}

}  // namespace vantro::cli
