// Local service health as the driver hears of it (down and up notices on a change only), the
// periodic port check and the self-heal probe of the tunnel's public URLs. Included only by the
// client's own sources.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/callback_gate.hpp"
#include "base/context.hpp"
#include "client/client_timings.hpp"
#include "client/component_links.hpp"

namespace vantro::client {

class HealthMonitor {
 public:
  using Notice = std::function<void(const std::string& local_addr)>;

  // The notices are the client's callbacks, read when a change happens; they run through
  // `callbacks`.
  HealthMonitor(const Lifeline& life, std::shared_ptr<base::Context> ctx, Timings timings,
                base::CallbackGate& callbacks, const Notice& on_down, const Notice& on_up,
                SessionControl& session);

  // True (and the notice sent) when the target's state changed.
  bool markDown(const std::string& key);
  bool markUp(const std::string& key);
  // A task that checks `address` every port-monitor period until the client ends.
  void monitorPort(const std::string& address);
  // A thread that asks `urls`, every self-heal period while authenticated, whether the edge
  // still has the tunnel, and gives up the session (once) when one says it has none.
  void selfHeal(std::vector<std::string> urls);

 private:
  // Holds the monitor weakly; `ctx` and `timings` are copies, usable once the client is gone.
  static boost::asio::awaitable<void> monitorLoop(std::weak_ptr<HealthMonitor> weak,
                                                  std::shared_ptr<base::Context> ctx,
                                                  std::string address, Timings timings);

  const Lifeline& life_;
  const std::shared_ptr<base::Context> ctx_;
  const Timings timings_;
  base::CallbackGate& callbacks_;
  const Notice& on_down_;
  const Notice& on_up_;
  SessionControl& session_;

  std::mutex mu_;
  std::set<std::string> down_;  // guarded by mu_
};

}  // namespace vantro::client
