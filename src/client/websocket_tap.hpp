// Watches the bytes of a visitor's WebSocket upgrade as they are relayed, without changing
// them, and records the exchange in the inspector: the upgrade request and answer as one entry,
// then the first messages each way. Memory stays bounded: heads up to 64 KiB, a short preview
// per message, and nothing more once the message limit is reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/http_recorder.hpp"

namespace vantro::client {

inline constexpr std::size_t kTappedMessagesEachWay = 100;
inline constexpr std::size_t kMessagePreviewBytes = 256;

class WebSocketTap {
 public:
  WebSocketTap(std::shared_ptr<HTTPRecorder> recorder, std::string tunnel_name);
  ~WebSocketTap();  // an upgrade that never got its answer is recorded as failed
  WebSocketTap(const WebSocketTap&) = delete;
  WebSocketTap& operator=(const WebSocketTap&) = delete;

  // Bytes on their way to the upstream (the upgrade request, then the visitor's frames) and on
  // their way back (the answer, then the upstream's frames). Any thread.
  void fromVisitor(std::span<const std::uint8_t> bytes);
  void fromUpstream(std::span<const std::uint8_t> bytes);

  // Reads one direction's frames; public for tests.
  class FrameReader {
   public:
    explicit FrameReader(bool from_visitor) : from_visitor_(from_visitor) {}
    // Feeds bytes; appends each message completed to `out`. False once the stream made no sense
    // or the limit was reached: later bytes are ignored.
    bool feed(std::span<const std::uint8_t> bytes, std::vector<WebSocketMessage>& out);
    bool done() const { return done_; }

   private:
    bool from_visitor_;
    bool done_ = false;
    std::size_t emitted_ = 0;
    std::uint8_t header_[14] = {};
    std::size_t header_have_ = 0;
    std::uint64_t payload_left_ = 0;
    std::uint64_t payload_seen_ = 0;  // of the current frame, for the mask's position
    std::uint8_t mask_[4] = {};
    bool masked_ = false;
    bool fin_ = false;
    bool control_ = false;
    bool in_message_ = false;  // a data message is open across frames
    WebSocketMessage message_;
    WebSocketMessage control_message_;

    std::size_t headerNeed() const;
    void startFrame();
  };

 private:
  // Collects a request or response head up to its blank line; false when it is too long.
  static bool collectHead(std::string& head, std::span<const std::uint8_t>& bytes, bool& complete);
  void record(WebSocketMessage message);

  std::mutex mu_;
  const std::shared_ptr<HTTPRecorder> recorder_;
  const std::string tunnel_name_;
  std::int64_t id_ = 0;  // the entry, once the request head was read
  std::chrono::system_clock::time_point started_at_;
  bool answered_ = false;
  std::string request_head_, response_head_;
  bool request_done_ = false, response_done_ = false, gave_up_ = false;
  FrameReader visitor_frames_{true}, upstream_frames_{false};
};

}  // namespace vantro::client
