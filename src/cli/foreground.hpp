// Pieces shared by the foreground tunnel commands: the client settings, the local address of
// the command line, the waits of the reconnect loop and the signals that stop it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cli/command_options.hpp"
#include "client/tunnel_client.hpp"
#include "config/client_config.hpp"

namespace vantro::cli {

class SignalWatch;

// The shortest ping period a client is given; shorter ones are raised to it with a warning.
inline constexpr std::chrono::seconds kMinPingInterval{1};

// Client settings for one foreground command: the legacy configuration file (--config), the
// server URL by flag, file, VANTRO_SERVER_URL, then the site; --pool-size when above 0; the
// session token from the token store. Fails when the server URL does not parse or there is no
// token.
Result<config::ClientConfig> loadClientConfig(const GlobalOptions& global);

// "3000" → "localhost:3000"; "http://localhost:8080/" → "localhost:8080"; "app" →
// "localhost:app"; anything with a colon unchanged.
std::string parseLocalAddr(std::string_view text);

// How long the commands wait at start for the local service to answer.
inline constexpr std::chrono::seconds kLocalWaitLimit{10};

// The --subdomain value as asked for: trimmed, lower case.
std::string requestedLabel(std::string_view subdomain);

// Twice the delay, at most 30 s.
std::chrono::nanoseconds nextReconnectBackoff(std::chrono::nanoseconds delay);

// Interrupt and termination signals, and what the tunnel's client reports, as seen by the
// command's own thread. While one exists, SIGINT and SIGTERM no longer end the process; an
// interrupt is held until a wait consumes it.
class DriverEvents {
 public:
  DriverEvents();
  ~DriverEvents();
  DriverEvents(const DriverEvents&) = delete;
  DriverEvents& operator=(const DriverEvents&) = delete;

  // From the client's callbacks: the session was lost; the tunnel expired (the first message
  // is kept until taken).
  void postLost();
  void postExpired(std::string message);
  // Forgets a loss or expiry of an earlier client.
  void resetClientEvents();

  // Waits for the delay; true when an interrupt came first.
  bool retrySleep(std::chrono::nanoseconds delay);

  // Cancelled by the first interrupt (which still ends the next wait too): the context of a
  // connection attempt, so that Ctrl+C need not wait for its retries and time-outs.
  const std::shared_ptr<base::Context>& interruptContext() const { return interrupt_ctx_; }

  enum class Outcome { Interrupted, Lost, Expired };
  struct Event {
    Outcome outcome;
    std::string message;  // the expiry message
  };
  // Waits for the first of an interrupt, a loss or an expiry.
  Event waitServing();

 private:
  void postInterrupt();

  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
  bool lost_ = false;
  std::optional<std::string> expired_;
  const std::shared_ptr<base::Context> interrupt_ctx_ = base::Context::WithCancel(nullptr);
  std::unique_ptr<SignalWatch> signals_;
};

// Checks the address at once and then after every 1 s pause, until a check succeeds (true) or,
// after a failed check, `limit` has passed since the start (false).
bool waitForLocalPort(const std::string& address, std::chrono::nanoseconds limit);

// Probes the tunnel's public names for the edge's no-tunnel marker while the client lives.
void startSelfHeal(client::TunnelClient& c, const client::ClientTunnel& tunnel);

// The notices printed when the local service stops answering and when it is back; `visitors_see`
// names the page visitors get meanwhile.
void printLocalDown(const std::string& address, std::string_view visitors_see);
void printLocalUp(const std::string& address);

// The checks of --strict-subdomain after creation: an error (with its text on standard error)
// when the tunnel is not what was asked for.
Status strictChecks(const client::ClientTunnel& tunnel, const std::string& requested,
                    const std::string& domain);

// What differs between the foreground tunnel commands; the reconnect loop is shared.
struct ForegroundTunnel {
  std::string requested;  // the label asked for: trimmed, lower case; may be empty
  std::string domain;     // --domain
  bool strict = false;
  std::string monitorAddress;  // local address watched while serving
  std::string visitorsSeeWhenDown;
  // On each new client before it connects (options beyond the shared callbacks).
  std::function<void(client::TunnelClient&)> configure;
  // Creates the tunnel, asking for `label`.
  std::function<Result<client::ClientTunnel>(client::TunnelClient&, const std::string& label)>
      create;
  std::function<void(const client::ClientTunnel&)> banner;
};

// Keeps the tunnel up until an interrupt or expiry (no error) or a strict check fails (its
// error): connect with back-off, create, banner, wait, reconnect after a loss.
Status runForegroundLoop(const config::ClientConfig& cfg, const ForegroundTunnel& tunnel);

// Prints the update notice when the site has a newer release, unless VANTRO_NO_UPDATE is "1".
// A failed check is silent.
void announceUpdate();

// Writes to standard output at once (tests and pipes read it while the command runs).
void say(std::string_view text);

}  // namespace vantro::cli
