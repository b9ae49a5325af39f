#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/binary_frames.hpp"
#include "protocol/http_start_documents.hpp"

namespace vantro::protocol {
namespace {

TEST(HTTPStartDocumentsTest, RequestStartEncodesExactlyAndDecodesBack) {
  const std::vector<std::pair<HTTPRequestStartPayload, std::string>> cases = {
      {{}, R"({"method":"","path":"","headers":[],"has_body":false})"},
      {{"POST",
        "/api/v1?q=a&b=<c>",
        {{"Host", "demo.vantro.dev"}, {"Cookie", "a=1"}, {"Cookie", "b=2"}},
        true,
        "203.0.113.9:51234"},
       R"({"method":"POST","path":"/api/v1?q=a&b=<c>","headers":[["Host","demo.vantro.dev"],["Cookie","a=1"],["Cookie","b=2"]],"has_body":true,"remote_addr":"203.0.113.9:51234"})"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& [payload, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(EncodeJSON(payload), want);
    auto decoded = DecodeHTTPRequestStartDocument(want);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, payload);
  }
}

TEST(HTTPStartDocumentsTest, ResponseStartEncodesExactlyAndDecodesBack) {
  const std::vector<std::pair<HTTPResponseStartPayload, std::string>> cases = {
      {{}, R"({"status":0,"headers":null})"},
      {{502, std::nullopt, true}, R"({"status":502,"headers":null,"upstream_offline":true})"},
      {{204, HeaderFields{}, false}, R"({"status":204,"headers":[]})"},
      {{200, HeaderFields{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Empty", ""}}, false},
       R"({"status":200,"headers":[["Set-Cookie","a=1"],["Set-Cookie","b=2"],["X-Empty",""]]})"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& [payload, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(EncodeJSON(payload), want);
    auto decoded = DecodeHTTPResponseStartDocument(want);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, payload);
  }
}

TEST(HTTPStartDocumentsTest, DecodingToleratesOddHeaderShapesButNotWrongTypes) {
  struct Case {
    std::string input;
    std::string want;  // the request re-encoded, or "error"
  };
  const std::vector<Case> cases = {
      {R"({"method":"GET","path":"/","unknown":[1],"headers":[["A","1"]]})",
       R"({"method":"GET","path":"/","headers":[["A","1"]],"has_body":false})"},
      // A short pair reads as empty strings, extra elements are ignored.
      {R"({"headers":[["A"],[],["B","2","extra"],null,["C",null]]})",
       R"({"method":"","path":"","headers":[["A",""],["",""],["B","2"],["",""],["C",""]],"has_body":false})"},
      {R"({"headers":null,"remote_addr":null})",
       R"({"method":"","path":"","headers":[],"has_body":false})"},
      {R"({"headers":{"A":"1"}})", "error"},
      {R"({"headers":["A","1"]})", "error"},
      {R"({"headers":[["A",1]]})", "error"},
      {R"({"has_body":"yes"})", "error"},
      {R"({"method":1})", "error"},
      {R"([])", "error"},
      {R"({"method":"GET")", "error"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto decoded = DecodeHTTPRequestStartDocument(c.input);
    EXPECT_EQ(decoded ? EncodeJSON(*decoded) : "error", c.want);
  }

  auto missing = DecodeHTTPResponseStartDocument(R"({"status":200})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->Headers.has_value());
  EXPECT_FALSE(DecodeHTTPResponseStartDocument(R"({"status":"200"})").has_value());
  EXPECT_FALSE(DecodeHTTPResponseStartDocument(R"({"status":200.5})").has_value());
}

TEST(HTTPStartDocumentsTest, StartFramesCarryTheDocuments) {
  HTTPRequestStartPayload request{"GET", "/", {{"Accept", "*/*"}}, false, ""};
  auto request_frame = EncodeBinaryHTTPRequestStart("tun_abc123", "req-1", EncodeJSON(request));
  ASSERT_TRUE(request_frame.has_value());
  auto request_start = DecodeBinaryHTTPRequestStart(*request_frame);
  ASSERT_TRUE(request_start.has_value());
  EXPECT_EQ(request_start->TunnelID, "tun_abc123");
  EXPECT_EQ(request_start->RequestID, "req-1");
  auto request_doc = DecodeHTTPRequestStartDocument(AsText(request_start->JSONPayload));
  ASSERT_TRUE(request_doc.has_value());
  EXPECT_EQ(*request_doc, request);

  HTTPResponseStartPayload response{404, HeaderFields{{"Content-Type", "text/plain"}}, false};
  auto response_frame = EncodeBinaryHTTPResponseStart("req-1", EncodeJSON(response));
  ASSERT_TRUE(response_frame.has_value());
  auto response_start = DecodeBinaryHTTPResponseStart(*response_frame);
  ASSERT_TRUE(response_start.has_value());
  EXPECT_EQ(response_start->RequestID, "req-1");
  auto response_doc = DecodeHTTPResponseStartDocument(AsText(response_start->JSONPayload));
  ASSERT_TRUE(response_doc.has_value());
  EXPECT_EQ(*response_doc, response);
}

}  // namespace
}  // namespace vantro::protocol
