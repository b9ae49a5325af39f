#include "protocol/http_start_documents.hpp"

#include "protocol/json_fields.hpp"

namespace vantro::protocol {

using detail::Json;
using detail::ObjectReader;

std::string EncodeJSON(const HTTPRequestStartPayload& p) {
  Json j = Json::object();
  j["method"] = p.Method;
  j["path"] = p.Path;
  j["headers"] = detail::HeadersToJSON(p.Headers);
  j["has_body"] = p.HasBody;
  if (!p.RemoteAddr.empty()) j["remote_addr"] = p.RemoteAddr;
  return detail::Dump(j);
}

std::string EncodeJSON(const HTTPResponseStartPayload& p) {
  Json j = Json::object();
  j["status"] = p.Status;
  j["headers"] = p.Headers ? detail::HeadersToJSON(*p.Headers) : Json(nullptr);
  if (p.UpstreamOffline) j["upstream_offline"] = true;
  return detail::Dump(j);
}

Status DecodeJSON(std::string_view text, HTTPRequestStartPayload& out) {
  return detail::DecodeRecord(text, "httpRequestStartPayload", [&](ObjectReader& r) {
    r.String("method", out.Method)
        .String("path", out.Path)
        .Headers("headers", out.Headers)
        .Bool("has_body", out.HasBody)
        .String("remote_addr", out.RemoteAddr);
  });
}

Status DecodeJSON(std::string_view text, HTTPResponseStartPayload& out) {
  return detail::DecodeRecord(text, "httpResponseStartPayload", [&](ObjectReader& r) {
    r.Int("status", out.Status)
        .Headers("headers", out.Headers)
        .Bool("upstream_offline", out.UpstreamOffline);
  });
}

Result<HTTPRequestStartPayload> DecodeHTTPRequestStartDocument(std::string_view text) {
  HTTPRequestStartPayload payload;
  if (auto status = DecodeJSON(text, payload); !status) {
    return std::unexpected(std::move(status).error());
  }
  return payload;
}

Result<HTTPResponseStartPayload> DecodeHTTPResponseStartDocument(std::string_view text) {
  HTTPResponseStartPayload payload;
  if (auto status = DecodeJSON(text, payload); !status) {
    return std::unexpected(std::move(status).error());
  }
  return payload;
}

}  // namespace vantro::protocol
