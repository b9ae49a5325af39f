// JSON control messages exchanged with the tunnel edge: the envelope, its type numbers and every
// payload record, each with its JSON encoding and decoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "protocol/cidr.hpp"

namespace vantro::protocol {

// Signed so that any number read off the wire stays representable; unnamed values are "Unknown".
enum class MessageType : std::int64_t {
  AuthRequest = 0,
  AuthResponse = 1,
  TunnelCreate = 2,
  TunnelCreateResponse = 3,
  TunnelDestroy = 4,
  TunnelDestroyResponse = 5,
  DataForward = 6,
  ConnectionEvent = 7,
  HealthCheck = 8,
  HealthCheckResponse = 9,
  ErrorResponse = 10,
  TunnelExpired = 11,
};

std::string_view String(MessageType type);

struct Message {
  MessageType Type = MessageType::AuthRequest;
  std::string ID;
  std::chrono::system_clock::time_point Timestamp;
  std::string Data;  // the payload as raw JSON; empty when there is none
};

// A message without payload, stamped with the current time.
Message NewMessage(MessageType type, std::string id);

// "type", "id", "timestamp", then "data" embedded as JSON when present.
std::string EncodeMessage(const Message& message);
// Fails on anything that is not a JSON object with members of the right types; unknown members
// are ignored.
Result<Message> DecodeMessage(std::string_view text);

// Payload records. Integers are 64-bit on the wire.

struct AuthRequestData {
  std::string SessionToken;
  std::string ClientID;
  std::string Version;
  std::int64_t ProtocolVersion = 0;
  bool operator==(const AuthRequestData&) const = default;
};

struct AuthResponseData {
  bool Success = false;
  std::string Message;
  std::string SessionID;
  std::int64_t TunnelDurationSecs = 0;
  std::int64_t MaxTunnels = 0;
  bool VPNAccess = false;
  bool operator==(const AuthResponseData&) const = default;
};

// Edge policy of an HTTP tunnel.
struct HTTPPolicy {
  std::string HostRewrite;
  std::string BasicAuthSHA256;
  std::vector<std::string> AllowCIDRs;  // normalised ranges
  std::int64_t RateLimitCount = 0;
  std::int64_t RateLimitWindowS = 0;
  bool operator==(const HTTPPolicy&) const = default;
};

struct TunnelCreateData {
  std::string LocalAddr;
  std::string RemoteAddr;
  std::string Protocol;  // "tcp" or "http"
  std::string Name;
  std::string SubDomain;
  std::string CustomDomain;
  bool VPNOnly = false;
  std::optional<protocol::HTTPPolicy> HTTPPolicy;
  bool operator==(const TunnelCreateData&) const = default;
};

struct TunnelCreateResponseData {
  bool Success = false;
  std::string TunnelID;
  std::string RemoteAddr;
  std::string SubDomain;
  std::string CustomDomain;
  bool VPNOnly = false;
  std::vector<std::string> Warnings;
  std::string Message;
  bool operator==(const TunnelCreateResponseData&) const = default;
};

struct TunnelDestroyData {
  std::string TunnelID;
  bool operator==(const TunnelDestroyData&) const = default;
};

struct TunnelDestroyResponseData {
  bool Success = false;
  std::string Message;
  bool operator==(const TunnelDestroyResponseData&) const = default;
};

struct TunnelExpiredData {
  std::string TunnelID;
  std::string Message;
  bool operator==(const TunnelExpiredData&) const = default;
};

struct ConnectionEventData {
  std::string TunnelID;
  std::string ConnectionID;
  std::string Event;  // "connect", "disconnect", "connect_ack", "connect_fail"
  bool operator==(const ConnectionEventData&) const = default;
};

struct DataForwardData {
  std::string TunnelID;
  std::string ConnectionID;
  std::vector<std::uint8_t> Data;  // standard Base64 on the wire
  bool Close = false;
  bool operator==(const DataForwardData&) const = default;
};

struct HealthCheckData {
  bool Ping = false;
  bool operator==(const HealthCheckData&) const = default;
};

struct ErrorResponseData {
  std::int64_t Code = 0;
  std::string Message;
  std::string Details;
  bool operator==(const ErrorResponseData&) const = default;
};

// JSON of each record: compact, keys in their fixed order, empty optional members left out.
std::string EncodeJSON(const AuthRequestData& data);
std::string EncodeJSON(const AuthResponseData& data);
std::string EncodeJSON(const HTTPPolicy& data);
std::string EncodeJSON(const TunnelCreateData& data);
std::string EncodeJSON(const TunnelCreateResponseData& data);
std::string EncodeJSON(const TunnelDestroyData& data);
std::string EncodeJSON(const TunnelDestroyResponseData& data);
std::string EncodeJSON(const TunnelExpiredData& data);
std::string EncodeJSON(const ConnectionEventData& data);
std::string EncodeJSON(const DataForwardData& data);
std::string EncodeJSON(const HealthCheckData& data);
std::string EncodeJSON(const ErrorResponseData& data);

// Decoding fills the members present in `text` (JSON null reads as absent) and fails on a member
// of the wrong JSON type; a top-level null reads nothing.
Status DecodeJSON(std::string_view text, AuthRequestData& out);
Status DecodeJSON(std::string_view text, AuthResponseData& out);
Status DecodeJSON(std::string_view text, HTTPPolicy& out);
Status DecodeJSON(std::string_view text, TunnelCreateData& out);
Status DecodeJSON(std::string_view text, TunnelCreateResponseData& out);
Status DecodeJSON(std::string_view text, TunnelDestroyData& out);
Status DecodeJSON(std::string_view text, TunnelDestroyResponseData& out);
Status DecodeJSON(std::string_view text, TunnelExpiredData& out);
Status DecodeJSON(std::string_view text, ConnectionEventData& out);
Status DecodeJSON(std::string_view text, DataForwardData& out);
Status DecodeJSON(std::string_view text, HealthCheckData& out);
Status DecodeJSON(std::string_view text, ErrorResponseData& out);

// A message carrying `payload` as its data. Any record with an EncodeJSON overload (found by
// argument-dependent lookup) works; an overload returning Result<std::string> may fail, and its
// error is returned unchanged.
template <class T>
Result<Message> NewMessage(MessageType type, std::string id, const T& payload) {
  Message message = NewMessage(type, std::move(id));
  auto data = EncodeJSON(payload);
  if constexpr (std::is_convertible_v<decltype(data), std::string>) {
    message.Data = std::move(data);
  } else {
    if (!data) return std::unexpected(std::move(data).error());
    message.Data = std::move(*data);
  }
  return message;
}

// Decodes the message's data into `out`; without data (or with data null) `out` is untouched.
template <class T>
Status UnmarshalData(const Message& message, T& out) {
  if (message.Data.empty()) return Ok();
  return DecodeJSON(message.Data, out);
}

}  // namespace vantro::protocol
