// Dispatch of what the edge sends: JSON control messages by type, binary frames by frame type
// (pinning each stream the edge opens to the slot it arrived on).
#include "client/client_async.hpp"
#include "client/http_proxy.hpp"
#include "client/local_conn.hpp"
#include "client/slot_pool.hpp"
#include "client/tcp_forwarder.hpp"
#include "client/tunnel_client.hpp"
#include "protocol/binary_frames.hpp"

namespace vantro::client {

void TunnelClient::handleMessage(const protocol::Message& message) {
  using protocol::MessageType;
  switch (message.Type) {
    case MessageType::AuthResponse:
      handleAuthResponse(message);
      break;
    case MessageType::TunnelCreateResponse:
      handleTunnelCreateResponse(message);
      break;
    case MessageType::TunnelDestroyResponse:
      handleTunnelDestroyResponse(message);
      break;
    case MessageType::ConnectionEvent:
      handleConnectionEvent(message);
      break;
    case MessageType::HealthCheckResponse:
      handleHealthCheckResponse();
      break;
    case MessageType::ErrorResponse:
      handleErrorResponse(message);
      break;
    case MessageType::TunnelExpired:
      handleTunnelExpired(message);
      break;
    default:
      break;  // requests the client sends itself, DataForward (routed by the read task), and
              // unknown types
  }
}

void TunnelClient::handleHealthCheckResponse() {
  // A reply on any slot proves the edge is alive for the whole pool.
  pool_->markAllAlive();
}

void TunnelClient::handleBinaryFrame(const SlotPtr& slot, std::span<const std::uint8_t> frame) {
  if (frame.empty()) return;
  switch (frame[0]) {
    case protocol::FrameConnectionEvent:
      if (auto f = protocol::DecodeBinaryConnectionEvent(frame)) {
        pool_->pin(f->ConnectionID, slot);
        forwarder_->onConnectionEvent(f->TunnelID, f->ConnectionID,
                                      protocol::EventStringFromCode(f->Event));
      }
      break;
    case protocol::FrameHTTPRequestStart:
      if (auto f = protocol::DecodeBinaryHTTPRequestStart(frame)) {
        pool_->pin(f->RequestID, slot);
        proxy_->onRequestStart(f->TunnelID, f->RequestID, f->JSONPayload);
      }
      break;
    default:
      break;  // data and body chunks (routed by the read task) and the client's own frames
  }
}

void TunnelClient::handleConnectionEvent(const protocol::Message& message) {
  protocol::ConnectionEventData data;
  if (!protocol::UnmarshalData(message, data)) return;
  forwarder_->onConnectionEvent(data.TunnelID, data.ConnectionID, data.Event);
}

boost::asio::awaitable<void> TunnelClient::Async::dispatchIncoming(
    std::shared_ptr<TunnelClient> client, std::shared_ptr<wsSlot> slot,
    std::span<const std::uint8_t> bytes, bool binary, ReaderStall& stall) {
  if (binary && protocol::IsBinaryFrame(bytes)) {
    if (bytes[0] == protocol::FrameHTTPRequestChunk) {
      auto chunk = protocol::DecodeBinaryHTTPChunk(bytes);
      if (chunk) {
        co_await client->proxy_->onRequestChunk(chunk->RequestID, chunk->Payload, chunk->Eof,
                                                stall);
      }
      co_return;
    }
    if (bytes[0] != protocol::FrameDataForward) {
      client->handleBinaryFrame(slot, bytes);
      co_return;
    }
    auto frame = protocol::DecodeBinaryDataForward(bytes);
    if (frame) co_await client->forwarder_->onData(frame->ConnectionID, frame->Payload, stall);
    co_return;
  }
  // Anything else is a JSON control message; what does not decode is dropped.
  auto message = protocol::DecodeMessage(protocol::AsText(bytes));
  if (!message) co_return;
  if (message->Type != protocol::MessageType::DataForward) {
    client->handleMessage(*message);
    co_return;
  }
  // Only the connection and the bytes matter; the tunnel and the close flag play no part.
  protocol::DataForwardData data;
  if (!protocol::UnmarshalData(*message, data)) co_return;
  co_await client->forwarder_->onData(data.ConnectionID, data.Data, stall);
}

}  // namespace vantro::client
