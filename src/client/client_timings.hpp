// Every time constant of the tunnel client in one place. The defaults are the product's values;
// tests shrink them so that retries, time-outs and the watchdog run in milliseconds.
#pragma once

#include <chrono>

namespace vantro::client {

struct Timings {
  // Dial attempt k (1..4) that fails waits k × DialRetryStep before the next one.
  std::chrono::nanoseconds DialRetryStep{std::chrono::seconds(2)};
  // Room in a slot's send queue for an authentication request.
  std::chrono::nanoseconds AuthSendWait{std::chrono::seconds(10)};
  // The edge's verdict on the first slot's authentication.
  std::chrono::nanoseconds AuthVerdictWait{std::chrono::seconds(30)};
  // A slot from which nothing at all arrives for this long is closed.
  std::chrono::nanoseconds ReadDeadline{std::chrono::seconds(120)};
  // One frame written by a slot's write task.
  std::chrono::nanoseconds WriteDeadline{std::chrono::seconds(10)};
  // One ping control frame.
  std::chrono::nanoseconds ControlWriteDeadline{std::chrono::seconds(10)};
  std::chrono::nanoseconds WatchdogPeriod{std::chrono::seconds(15)};
  // The watchdog closes a slot whose last sign of life is older than this.
  std::chrono::nanoseconds StaleAfter{std::chrono::seconds(90)};
  // Disconnect waits at most this long for control messages still queued to be written.
  std::chrono::nanoseconds DisconnectFlush{std::chrono::milliseconds(500)};
  // The edge's reply to a tunnel creation request.
  std::chrono::nanoseconds TunnelCreateWait{std::chrono::seconds(15)};

  // --- forwarded connections ---
  // Opening the connection to the local service for a visitor.
  std::chrono::nanoseconds LocalDialTimeout{std::chrono::seconds(3)};
  // Room in a connection's local write queue for bytes from the edge. While it waits, the slot's
  // reader waits too, so TCP pushes back on the edge instead of bytes being dropped; a local
  // service that reads nothing for this long loses its connection (with a log line), which
  // bounds how long it can hold up the other streams of its slot. It must end well inside the
  // edge's own time-out for a write to a slot that takes nothing (10 s for ours): the edge
  // would otherwise drop the whole slot, every connection on it, before this one is given up.
  std::chrono::nanoseconds LocalEnqueueWait{std::chrono::seconds(5)};
  // What all such waits on one slot (for connections and request bodies alike) may add up to
  // at a stretch; time the reader spends not waiting pays it back. Several stalled receivers
  // on one slot would otherwise hold its reader for the sum of their waits, past the edge's
  // write time-out.
  std::chrono::nanoseconds ReaderStallBudget{std::chrono::seconds(5)};
  // Room in the slot's send queue for bytes read from the local service. Only that connection
  // waits, so TCP pushes back on the local service; a slot that takes nothing for this long is
  // wedged, and the connection ends.
  std::chrono::nanoseconds LocalSendBudget{std::chrono::seconds(30)};
  // Room in the slot's queue for a connection's final "disconnect"; beyond it the slot is
  // taken as wedged and the whole client reconnects.
  std::chrono::nanoseconds TerminalDisconnectWait{std::chrono::seconds(5)};

  // --- proxied HTTP requests ---
  // Room in a request's body queue for a chunk from the edge; beyond it the upload has stalled.
  // The slot's reader waits meanwhile, as for forwarded connections, and within the same bound.
  std::chrono::nanoseconds HTTPBodyEnqueueWait{std::chrono::seconds(5)};
  // Room in the slot's queue for a response frame; beyond it the response is cut off.
  std::chrono::nanoseconds HTTPResponseBudget{std::chrono::seconds(30)};
  // The upstream exchange as a whole, the wait for its response head once the request is
  // written, and the wait for "100 Continue" before a body is sent anyway.
  std::chrono::nanoseconds UpstreamTotal{std::chrono::minutes(5)};
  std::chrono::nanoseconds UpstreamResponseHeader{std::chrono::seconds(60)};
  std::chrono::nanoseconds UpstreamExpectContinue{std::chrono::seconds(1)};

  // --- local health and self-heal ---
  std::chrono::nanoseconds PortCheckTimeout{std::chrono::seconds(2)};
  std::chrono::nanoseconds PortMonitorPeriod{std::chrono::seconds(10)};
  std::chrono::nanoseconds SelfHealPeriod{std::chrono::seconds(30)};
  std::chrono::nanoseconds SelfHealRequestTimeout{std::chrono::seconds(8)};
};

}  // namespace vantro::client
