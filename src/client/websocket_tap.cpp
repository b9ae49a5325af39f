/*
 * Follows one WebSocket upgrade from both sides of a relay without altering the bytes. Each side
 * first gathers its HTTP head with collectHead. The visitor's head opens an inspector entry, and
 * the upstream's head closes it with its status. Bytes after a head go to that direction's
 * FrameReader, which emits one WebSocketMessage per control frame or per finished data message,
 * each with a capped, unmasked preview. Shared state sits under mu_, and messages reach the
 * recorder only after the lock is released.
 */
#include "client/websocket_tap.hpp"

#include <algorithm>
#include <string_view>

namespace vantro::client {
namespace {

constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

struct ParsedHead {
  std::string first;  // the request or status line
  protocol::HeaderFields headers;
};

// Splits at CRLF and stops at the first empty line. The first line is kept whole, and later lines
// without a colon are skipped. Values lose leading and trailing spaces and tabs, but names are
// kept as written. Example: "Host:  a.b " gives ("Host", "a.b"). Repeated names are appended in
// order.
ParsedHead parseHead(std::string_view head) {
  ParsedHead parsed;
  std::size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    if (first) {
      parsed.first = std::string(line);
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    parsed.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return parsed;
}

// "GET /chat?x=1 HTTP/1.1" → method and target.
std::pair<std::string, std::string> requestLine(std::string_view line) {
  const std::size_t a = line.find(' ');
  if (a == std::string_view::npos) return {std::string(line), ""};
  const std::size_t b = line.find(' ', a + 1);
  // With no second space, npos minus a minus 1 is huge and substr stops at the end, so the target
  // is the rest of the line.
  return {std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1))};
}

int statusOf(std::string_view line) {
  // "HTTP/1.1 101 Switching Protocols"
  const std::size_t a = line.find(' ');
  // Needs three characters after the first space, and any non-digit among them yields 0. Example:
  // "HTTP/1.1 101 Switching Protocols" has its space at 8 and reads 101.
  if (a == std::string_view::npos || line.size() < a + 4) return 0;
  int status = 0;
  for (char c : line.substr(a + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

// ---- frames ----

std::size_t WebSocketTap::FrameReader::headerNeed() const {
  // Until the second byte is in, only 2 can be asked for. After that, a 7-bit length of 126 adds 2
  // bytes, 127 adds 8, and the mask bit adds 4, so at most 14 bytes, the size of header_.
  if (header_have_ < 2) return 2;
  std::size_t need = 2;
  const std::uint8_t len7 = header_[1] & 0x7f;
  if (len7 == 126) need += 2;
  if (len7 == 127) need += 8;
  if (header_[1] & 0x80) need += 4;
  return need;
}

void WebSocketTap::FrameReader::startFrame() {
  const std::uint8_t len7 = header_[1] & 0x7f;
  std::size_t at = 2;
  std::uint64_t length = len7;
  // Extended lengths are big-endian and move the mask key's offset to 4 or 10. Example: 0x81 0xFE
  // 0x01 0x00 is a final text frame, masked, with 256 payload bytes and its key at bytes 4 to 7.
  if (len7 == 126) {
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
    at = 4;
  } else if (len7 == 127) {
    length = 0;
    for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
    at = 10;
  }
  masked_ = (header_[1] & 0x80) != 0;
  if (masked_) std::copy_n(header_ + at, 4, mask_);
  fin_ = (header_[0] & 0x80) != 0;
  const int opcode = header_[0] & 0x0f;
  // Opcodes 8 to 15 are control frames. They may arrive inside a fragmented data message, so they
  // fill control_message_ and leave message_ open.
  control_ = (opcode & 0x08) != 0;
  payload_left_ = length;
  payload_seen_ = 0;
  const auto now = std::chrono::system_clock::now();
  if (control_) {
    control_message_ = WebSocketMessage{};
    control_message_.fromVisitor = from_visitor_;
    control_message_.at = now;
    control_message_.opcode = opcode;
    control_message_.size = length;
  } else if (opcode != 0 || !in_message_) {
    // A new message (a stray continuation is shown as what it is: opcode 0).
    message_ = WebSocketMessage{};
    message_.fromVisitor = from_visitor_;
    message_.at = now;
    message_.opcode = opcode;
    message_.compressed = (header_[0] & 0x40) != 0;
    message_.size = length;
    in_message_ = true;
  } else {
    message_.size += length;
  }
}

bool WebSocketTap::FrameReader::feed(std::span<const std::uint8_t> bytes,
                                     std::vector<WebSocketMessage>& out) {
  while (!done_ && !bytes.empty()) {
    // A header is collected only between payloads, and a partial header keeps its bytes in header_
    // across calls. The loop goes round again after each take because headerNeed grows once the
    // second byte is known.
    if (payload_left_ == 0 && header_have_ < headerNeed()) {
      const std::size_t take = std::min(headerNeed() - header_have_, bytes.size());
      std::copy_n(bytes.begin(), take, header_ + header_have_);
      header_have_ += take;
      bytes = bytes.subspan(take);
      if (header_have_ < headerNeed()) continue;
      if ((header_[1] & 0x7f) == 127 && (header_[2] & 0x80)) {
        done_ = true;  // no such length: not a WebSocket stream after all
        break;
      }
      startFrame();
      // A zero-length frame falls straight through to completion below.
      if (payload_left_ > 0) continue;
    } else {
      const auto take =
          static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
      WebSocketMessage& target = control_ ? control_message_ : message_;
      // The preview is capped per message, not per frame, so continuation frames only add to it up
      // to kMessagePreviewBytes; the rest is counted and skipped.
      const std::size_t room = kMessagePreviewBytes - target.preview.size();
      const std::size_t keep = std::min(room, take);
      for (std::size_t i = 0; i < keep; ++i) {
        std::uint8_t b = bytes[i];
        // payload_seen_ keeps the key's position across feed calls, so a frame split between reads
        // unmasks the same as one read whole.
        if (masked_) b ^= mask_[(payload_seen_ + i) % 4];
        target.preview.push_back(static_cast<char>(b));
      }
      if (keep < take) target.previewCut = true;
      payload_seen_ += take;
      payload_left_ -= take;
      bytes = bytes.subspan(take);
      if (payload_left_ > 0) continue;
    }
    // The frame is complete.
    header_have_ = 0;
    if (control_) {
      out.push_back(std::move(control_message_));
      ++emitted_;
    } else if (fin_) {
      out.push_back(std::move(message_));
      in_message_ = false;
      ++emitted_;
    }
    // Control frames and finished data messages both count, so each reader emits at most
    // kTappedMessagesEachWay and then ignores everything.
    if (emitted_ >= kTappedMessagesEachWay) done_ = true;
  }
  return !done_;
}

// ---- the exchange ----

WebSocketTap::WebSocketTap(std::shared_ptr<HTTPRecorder> recorder, std::string tunnel_name)
    : recorder_(std::move(recorder)), tunnel_name_(std::move(tunnel_name)) {}

WebSocketTap::~WebSocketTap() {
  if (id_ > 0 && !answered_) {
    recorder_->recordFinish(id_, 0, {}, "", false,
                            "the connection ended before the upstream answered the upgrade",
                            started_at_);
  }
}

bool WebSocketTap::collectHead(std::string& head, std::span<const std::uint8_t>& bytes,
                               bool& complete) {
  // Only the head is taken; what follows it in the same read is left in `bytes`.
  const std::size_t before = head.size();
  head.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Searching from three bytes before the new data finds a terminator split across reads, such as
  // "\r\n\r" followed by "\n".
  const std::size_t end = head.find(kHeadEnd, before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    bytes = {};
    return head.size() <= kHeadLimit;
  }
  head.resize(end + kHeadEnd.size());
  // The head's growth is how many new bytes belong to it. Example: before 10 and a terminator
  // found at 20 leave a 24-byte head, so 14 bytes are consumed and the rest stays in bytes.
  bytes = bytes.subspan(head.size() - before);
  complete = true;
  return true;
}

void WebSocketTap::fromVisitor(std::span<const std::uint8_t> bytes) {
  std::vector<WebSocketMessage> messages;
  {
    std::lock_guard lock(mu_);
    if (gave_up_) return;
    if (!request_done_) {
      if (!collectHead(request_head_, bytes, request_done_)) {
        gave_up_ = true;
        return;
      }
      if (!request_done_) return;
      const ParsedHead head = parseHead(request_head_);
      auto [method, target] = requestLine(head.first);
      started_at_ = std::chrono::system_clock::now();
      id_ = recorder_->recordStartForTunnel(tunnel_name_, method, target, "", head.headers, "",
                                            false);
      // Once recorded, the head is dropped, and shrinking frees up to 64 KiB per tap.
      request_head_.clear();
      request_head_.shrink_to_fit();
    }
    if (!bytes.empty() && id_ > 0) visitor_frames_.feed(bytes, messages);
  }
  for (auto& message : messages) recorder_->recordWebSocketMessage(id_, std::move(message));
}

void WebSocketTap::fromUpstream(std::span<const std::uint8_t> bytes) {
  std::vector<WebSocketMessage> messages;
  {
    std::lock_guard lock(mu_);
    if (gave_up_ || id_ == 0) return;  // an answer before any request: nothing to show it under
    if (!response_done_) {
      if (!collectHead(response_head_, bytes, response_done_)) {
        gave_up_ = true;
        return;
      }
      if (!response_done_) return;
      const ParsedHead head = parseHead(response_head_);
      const int status = statusOf(head.first);
      recorder_->recordFinish(id_, status, head.headers, "", false, "", started_at_);
      answered_ = true;
      response_head_.clear();
      response_head_.shrink_to_fit();
      // Anything but a switch of protocols is a plain HTTP answer: no frames follow.
      if (status != 101) gave_up_ = true;
    }
    // gave_up_ is shared by both directions, so a non-101 answer also stops fromVisitor from
    // reading frames.
    if (!gave_up_ && !bytes.empty()) upstream_frames_.feed(bytes, messages);
  }
  for (auto& message : messages) recorder_->recordWebSocketMessage(id_, std::move(message));
}

}  // namespace vantro::client
