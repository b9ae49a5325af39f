/*
 * Encodes and decodes the control messages exchanged with the tunnel edge. Each message is an
 * envelope with type number, id, timestamp and raw payload text, and each payload record has its
 * own JSON form. Encoding builds an ordered JSON object per record, so the key order is the order
 * of assignment, and writes it compactly through Dump; optional members are added only when set.
 * Decoding runs each record through DecodeRecord with an ObjectReader chain naming the same keys,
 * so a new member needs its key in both overloads. The HTTPPolicy writer and reader are shared by
 * its own record and by tunnel-create data.
 */
#include "protocol/messages.hpp"

#include <array>

#include "base/encoding.hpp"
#include "base/time_format.hpp"
#include "protocol/json_fields.hpp"

namespace vantro::protocol {

using detail::Dump;
using detail::Json;
using detail::ObjectReader;

namespace {

// Indexed by the numeric MessageType value, so the order must follow the enum: index 0 is
// AuthRequest and 11 is TunnelExpired.
constexpr std::array<std::string_view, 12> kTypeNames = {
    "AuthRequest",   "AuthResponse",          "TunnelCreate",  "TunnelCreateResponse",
    "TunnelDestroy", "TunnelDestroyResponse", "DataForward",   "ConnectionEvent",
    "HealthCheck",   "HealthCheckResponse",   "ErrorResponse", "TunnelExpired",
};

// Every member at its empty or zero value is left out, so a default policy becomes {}. The object
// is nested in tunnel-create data and also dumped alone by EncodeJSON.
Json PolicyToJSON(const HTTPPolicy& p) {
  Json j = Json::object();
  if (!p.HostRewrite.empty()) j["host_rewrite"] = p.HostRewrite;
  if (!p.BasicAuthSHA256.empty()) j["basic_auth_sha256"] = p.BasicAuthSHA256;
  if (!p.AllowCIDRs.empty()) j["allow_cidrs"] = p.AllowCIDRs;
  if (p.RateLimitCount != 0) j["rate_limit_count"] = p.RateLimitCount;
  if (p.RateLimitWindowS != 0) j["rate_limit_window_s"] = p.RateLimitWindowS;
  return j;
}

// Missing or null scalar members keep the fields of p as they are, while a null allow_cidrs clears
// the list.
void ReadPolicy(ObjectReader& r, HTTPPolicy& p) {
  r.String("host_rewrite", p.HostRewrite)
      .String("basic_auth_sha256", p.BasicAuthSHA256)
      .StringList("allow_cidrs", p.AllowCIDRs)
      .Int("rate_limit_count", p.RateLimitCount)
      .Int("rate_limit_window_s", p.RateLimitWindowS);
}

}  // namespace

std::string_view String(MessageType type) {
  const auto value = static_cast<std::int64_t>(type);
  // Values outside the table, such as -1 or 12 read off the wire, give "Unknown" instead of
  // indexing past the array.
  if (value < 0 || value >= std::int64_t(kTypeNames.size())) return "Unknown";
  return kTypeNames[value];
}

Message NewMessage(MessageType type, std::string id) {
  // Data is left empty, so EncodeMessage writes no data member for such a message.
  return Message{type, std::move(id), std::chrono::system_clock::now(), {}};
}

std::string EncodeMessage(const Message& message) {
  // The id goes through Dump, so quotes and control characters in it come out escaped. The doubled
  // braces are fmt escapes for the object's own braces.
  std::string out = fmt::format(R"({{"type":{},"id":{},"timestamp":"{}")",
                                static_cast<std::int64_t>(message.Type), Dump(Json(message.ID)),
                                base::FormatRFC3339Nano(message.Timestamp));
  // Data is spliced in as is, not re-encoded, so it must already be one JSON value. For example,
  // type 8, id "h1" and Data {"ping":true} end in ,"data":{"ping":true}}.
  if (!message.Data.empty()) out.append(R"(,"data":)").append(message.Data);
  out.push_back('}');
  return out;
}

Result<Message> DecodeMessage(std::string_view text) {
  Message message;
  // type is read as a plain int64 and cast afterwards, so a number with no enumerator, such as 42,
  // survives and String reports it as "Unknown".
  std::int64_t type = 0;
  // null_ok false refuses the text null like any non-object. Missing members keep the defaults:
  // type 0, empty id, default time point, empty Data.
  Status status = detail::DecodeRecord(
      text, "Message",
      [&](ObjectReader& r) {
        // A null data member becomes the text "null". UnmarshalData hands it to DecodeJSON, where
        // a top-level null reads nothing.
        r.Int("type", type)
            .String("id", message.ID)
            .Time("timestamp", message.Timestamp)
            .Raw("data", message.Data);
      },
      /*null_ok=*/false);
  // On failure the partly filled message is dropped and only the error is returned.
  if (!status) return std::unexpected(std::move(status).error());
  message.Type = static_cast<MessageType>(type);
  return message;
}

std::string EncodeJSON(const AuthRequestData& d) {
  Json j = Json::object();
  // session_token and protocol_version are left out when empty or zero. client_id and version are
  // always written, even as "".
  if (!d.SessionToken.empty()) j["session_token"] = d.SessionToken;
  j["client_id"] = d.ClientID;
  j["version"] = d.Version;
  if (d.ProtocolVersion != 0) j["protocol_version"] = d.ProtocolVersion;
  return Dump(j);
}

std::string EncodeJSON(const AuthResponseData& d) {
  Json j = Json::object();
  j["success"] = d.Success;
  if (!d.Message.empty()) j["message"] = d.Message;
  if (!d.SessionID.empty()) j["session_id"] = d.SessionID;
  if (d.TunnelDurationSecs != 0) j["tunnel_duration_secs"] = d.TunnelDurationSecs;
  if (d.MaxTunnels != 0) j["max_tunnels"] = d.MaxTunnels;
  // Flags are written only when true, and a decoder leaves them at false when the member is
  // missing.
  if (d.VPNAccess) j["vpn_access"] = true;
  return Dump(j);
}

std::string EncodeJSON(const HTTPPolicy& d) {
  return Dump(PolicyToJSON(d));
}

std::string EncodeJSON(const TunnelCreateData& d) {
  Json j = Json::object();
  j["local_addr"] = d.LocalAddr;
  j["remote_addr"] = d.RemoteAddr;
  j["protocol"] = d.Protocol;
  if (!d.Name.empty()) j["name"] = d.Name;
  if (!d.SubDomain.empty()) j["subdomain"] = d.SubDomain;
  if (!d.CustomDomain.empty()) j["custom_domain"] = d.CustomDomain;
  if (d.VPNOnly) j["vpn_only"] = true;
  // The policy is nested as a JSON object rather than as text.
  if (d.HTTPPolicy) j["http_policy"] = PolicyToJSON(*d.HTTPPolicy);
  return Dump(j);
}

std::string EncodeJSON(const TunnelCreateResponseData& d) {
  Json j = Json::object();
  j["success"] = d.Success;
  if (!d.TunnelID.empty()) j["tunnel_id"] = d.TunnelID;
  if (!d.RemoteAddr.empty()) j["remote_addr"] = d.RemoteAddr;
  if (!d.SubDomain.empty()) j["subdomain"] = d.SubDomain;
  if (!d.CustomDomain.empty()) j["custom_domain"] = d.CustomDomain;
  if (d.VPNOnly) j["vpn_only"] = true;
  // An empty warnings list is left out, and the decoder then leaves its list as it was.
  if (!d.Warnings.empty()) j["warnings"] = d.Warnings;
  if (!d.Message.empty()) j["message"] = d.Message;
  return Dump(j);
}

std::string EncodeJSON(const TunnelDestroyData& d) {
  Json j = Json::object();
  j["tunnel_id"] = d.TunnelID;
  return Dump(j);
}

std::string EncodeJSON(const TunnelDestroyResponseData& d) {
  Json j = Json::object();
  j["success"] = d.Success;
  if (!d.Message.empty()) j["message"] = d.Message;
  return Dump(j);
}

std::string EncodeJSON(const TunnelExpiredData& d) {
  Json j = Json::object();
  j["tunnel_id"] = d.TunnelID;
  j["message"] = d.Message;
  return Dump(j);
}

std::string EncodeJSON(const ConnectionEventData& d) {
  Json j = Json::object();
  j["tunnel_id"] = d.TunnelID;
  j["connection_id"] = d.ConnectionID;
  j["event"] = d.Event;
  return Dump(j);
}

std::string EncodeJSON(const DataForwardData& d) {
  Json j = Json::object();
  j["tunnel_id"] = d.TunnelID;
  j["connection_id"] = d.ConnectionID;
  // Always written as Base64 text, even when Data is empty.
  j["data"] = base::Base64Encode(d.Data);
  if (d.Close) j["close"] = true;
  return Dump(j);
}

std::string EncodeJSON(const HealthCheckData& d) {
  Json j = Json::object();
  // A false ping gives {}.
  if (d.Ping) j["ping"] = true;
  return Dump(j);
}

std::string EncodeJSON(const ErrorResponseData& d) {
  Json j = Json::object();
  j["code"] = d.Code;
  j["message"] = d.Message;
  // code and message are always written; details only when non-empty.
  if (!d.Details.empty()) j["details"] = d.Details;
  return Dump(j);
}

Status DecodeJSON(std::string_view text, AuthRequestData& out) {
  return detail::DecodeRecord(text, "AuthRequestData", [&](ObjectReader& r) {
    r.String("session_token", out.SessionToken)
        .String("client_id", out.ClientID)
        .String("version", out.Version)
        .Int("protocol_version", out.ProtocolVersion);
  });
}

Status DecodeJSON(std::string_view text, AuthResponseData& out) {
  return detail::DecodeRecord(text, "AuthResponseData", [&](ObjectReader& r) {
    r.Bool("success", out.Success)
        .String("message", out.Message)
        .String("session_id", out.SessionID)
        .Int("tunnel_duration_secs", out.TunnelDurationSecs)
        .Int("max_tunnels", out.MaxTunnels)
        .Bool("vpn_access", out.VPNAccess);
  });
}

Status DecodeJSON(std::string_view text, HTTPPolicy& out) {
  return detail::DecodeRecord(text, "HTTPPolicy", [&](ObjectReader& r) { ReadPolicy(r, out); });
}

Status DecodeJSON(std::string_view text, TunnelCreateData& out) {
  // http_policy goes through Record: null resets the optional, and an object creates the policy if
  // needed and fills it through ReadPolicy. Members absent from the nested object keep any values
  // already in out.
  return detail::DecodeRecord(text, "TunnelCreateData", [&](ObjectReader& r) {
    r.String("local_addr", out.LocalAddr)
        .String("remote_addr", out.RemoteAddr)
        .String("protocol", out.Protocol)
        .String("name", out.Name)
        .String("subdomain", out.SubDomain)
        .String("custom_domain", out.CustomDomain)
        .Bool("vpn_only", out.VPNOnly)
        .Record<HTTPPolicy>("http_policy", out.HTTPPolicy, ReadPolicy);
  });
}

Status DecodeJSON(std::string_view text, TunnelCreateResponseData& out) {
  // StringList replaces the whole warnings list on an array rather than appending, and clears it
  // on null.
  return detail::DecodeRecord(text, "TunnelCreateResponseData", [&](ObjectReader& r) {
    r.Bool("success", out.Success)
        .String("tunnel_id", out.TunnelID)
        .String("remote_addr", out.RemoteAddr)
        .String("subdomain", out.SubDomain)
        .String("custom_domain", out.CustomDomain)
        .Bool("vpn_only", out.VPNOnly)
        .StringList("warnings", out.Warnings)
        .String("message", out.Message);
  });
}

Status DecodeJSON(std::string_view text, TunnelDestroyData& out) {
  return detail::DecodeRecord(text, "TunnelDestroyData",
                              [&](ObjectReader& r) { r.String("tunnel_id", out.TunnelID); });
}

Status DecodeJSON(std::string_view text, TunnelDestroyResponseData& out) {
  return detail::DecodeRecord(text, "TunnelDestroyResponseData", [&](ObjectReader& r) {
    r.Bool("success", out.Success).String("message", out.Message);
  });
}

Status DecodeJSON(std::string_view text, TunnelExpiredData& out) {
  return detail::DecodeRecord(text, "TunnelExpiredData", [&](ObjectReader& r) {
    r.String("tunnel_id", out.TunnelID).String("message", out.Message);
  });
}

Status DecodeJSON(std::string_view text, ConnectionEventData& out) {
  return detail::DecodeRecord(text, "ConnectionEventData", [&](ObjectReader& r) {
    r.String("tunnel_id", out.TunnelID)
        .String("connection_id", out.ConnectionID)
        .String("event", out.Event);
  });
}

Status DecodeJSON(std::string_view text, DataForwardData& out) {
  return detail::DecodeRecord(text, "DataForwardData", [&](ObjectReader& r) {
    // Invalid Base64 in data fails the whole record with the decoder's own error, and a null data
    // clears the bytes.
    r.String("tunnel_id", out.TunnelID)
        .String("connection_id", out.ConnectionID)
        .Base64("data", out.Data)
        .Bool("close", out.Close);
  });
}

Status DecodeJSON(std::string_view text, HealthCheckData& out) {
  return detail::DecodeRecord(text, "HealthCheckData",
                              [&](ObjectReader& r) { r.Bool("ping", out.Ping); });
}

Status DecodeJSON(std::string_view text, ErrorResponseData& out) {
  return detail::DecodeRecord(text, "ErrorResponseData", [&](ObjectReader& r) {
    // code is read as int64, so a code written as 1.0 fails with a type error.
    r.Int("code", out.Code).String("message", out.Message).String("details", out.Details);
  });
}

}  // namespace vantro::protocol
