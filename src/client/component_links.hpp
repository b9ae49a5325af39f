// How the parts of a tunnel client reach each other: the narrow interfaces one part offers the
// others, and the client's lifetime that the parts' tasks hold on to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_options.hpp"

namespace vantro::client {

struct wsSlot;
struct localConn;

// The client's lifetime, shared by its parts. A task holds its part weakly through it, so that a
// client dropped without Disconnect still goes away; a part locked through it keeps the whole
// client alive, and with it every part it refers to.
class Lifeline {
 public:
  void bind(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Strong: null once the client is gone.
  template <typename T>
  std::shared_ptr<T> keep(T* part) const {
    auto owner = owner_.lock();
    if (!owner) return nullptr;
    return std::shared_ptr<T>(std::move(owner), part);
  }
  template <typename T>
  std::weak_ptr<T> watch(T* part) const {
    return keep(part);
  }

 private:
  std::weak_ptr<void> owner_;
};

// What the health checks need of the session: whether it stands, and a way to give it up.
class SessionControl {
 public:
  virtual bool isAuthenticated() const = 0;
  // Closes every slot and reports the session lost (once).
  virtual void forceReconnect() = 0;

 protected:
  ~SessionControl() = default;
};

// What streams need of the slot pool: the slot that carries each one, pinned on first use.
class StreamCarrier {
 public:
  using SlotPtr = std::shared_ptr<wsSlot>;
  // The slot pinned to `key`, or the next one in turn (then pinned); none without slots.
  virtual SlotPtr pickSlot(std::string_view key) = 0;
  virtual void releasePin(std::string_view key) = 0;
  // Disconnect has begun or the client has ended.
  virtual bool ending() const = 0;

 protected:
  ~StreamCarrier() = default;
};

// Where a tunnel's streams go, as the tunnel table says.
struct TunnelRoute {
  std::string localAddr;  // the local target (the upstream for "http")
  std::string protocol;   // "tcp" or "http"
  std::optional<httpTunnelRuntime> http;
};

class TunnelDirectory {
 public:
  // None for a tunnel that is not (or no longer) this client's.
  virtual std::optional<TunnelRoute> route(std::string_view tunnel_id) const = 0;

 protected:
  ~TunnelDirectory() = default;
};

// Opens the raw upstream connection of a visitor's WebSocket upgrade on an HTTP tunnel; the
// connection is already registered and finishes like any forwarded one.
class UpgradeDialer {
 public:
  virtual void dialUpgrade(std::string tunnel_id, std::string connection_id,
                           std::shared_ptr<localConn> lc, httpTunnelRuntime runtime) = 0;

 protected:
  ~UpgradeDialer() = default;
};

}  // namespace vantro::client
