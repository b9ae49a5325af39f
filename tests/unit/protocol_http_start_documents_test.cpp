/*
 * Checks the JSON documents carried inside HTTP start frames. It pins the encoders' exact output
 * and decoding back for request and response starts, and how far decoding tolerates odd header
 * lists. It also checks that the direct encoder and decoder agree with the general JSON-library
 * path, on values and on error text alike. The last test nests the documents inside binary start
 * frames to show the two layers compose.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/binary_frames.hpp"
#include "protocol/http_start_documents.hpp"

namespace vantro::protocol {
namespace {

TEST(HTTPStartDocumentsTest, RequestStartEncodesExactlyAndDecodesBack) {
  // Request documents write method, path, headers and has_body in that order, and leave out
  // remote_addr when it is empty. Headers are an array of two-element arrays, so the repeated
  // Cookie entries keep their order, and '<' and '&' are written unescaped.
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
  // Response headers are optional: nullopt writes null, an empty list writes [], and
  // upstream_offline appears only when true.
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
  // Unknown keys are skipped. A null headers value reads as an empty list and a null remote_addr
  // as empty, which re-encoding then omits. Wrong JSON types, a non-object top level or truncated
  // text fail.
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

  // Without a headers key the response keeps Headers unset. A status written as a string or with a
  // fraction is refused.
  auto missing = DecodeHTTPResponseStartDocument(R"({"status":200})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->Headers.has_value());
  EXPECT_FALSE(DecodeHTTPResponseStartDocument(R"({"status":"200"})").has_value());
  EXPECT_FALSE(DecodeHTTPResponseStartDocument(R"({"status":200.5})").has_value());
}

// The same value, or the same error text.
template <class T>
void ExpectSameOutcome(const Result<T>& direct, const Result<T>& general) {
  // Both paths must succeed or fail together, and on failure the direct reader's message must
  // equal the library's word for word.
  ASSERT_EQ(direct.has_value(), general.has_value());
  if (general) {
    EXPECT_EQ(*direct, *general);
  } else {
    EXPECT_EQ(direct.error().message(), general.error().message());
  }
}

// The direct path for plain documents writes and reads exactly what the JSON library does:
// payloads with and without plain text, and documents the direct reader takes or leaves.
TEST(HTTPStartDocumentsTest, DirectPathAgreesWithTheJSONLibrary) {
  // Payloads that need JSON escapes, multi-byte UTF-8, DEL, invalid UTF-8 bytes and a newline in a
  // header name, so every escaping or replacement choice of the direct writer is compared with the
  // general one.
  const std::vector<HTTPRequestStartPayload> requests = {
      {},
      {"GET", "/a?b=1&c=<d>", {{"Host", "x"}, {"Empty", ""}}, true, "127.0.0.1:9"},
      {"GET", "/say \"hi\"", {}, false, ""},
      {"GET", "/back\\slash", {}, false, ""},
      {"GET", "/tab\there", {}, false, ""},
      {"GET", "/caf\xc3\xa9", {{"X", "\x7f"}}, false, ""},
      {"GET", "/", {{"X-Bad", "\xff\xfe"}}, false, ""},
      {"GET", "/", {{"N\n", "v"}}, false, "::1"},
  };
  for (const auto& payload : requests) {
    const std::string general = detail::EncodeGeneral(payload);
    SCOPED_TRACE(general);
    EXPECT_EQ(EncodeJSON(payload), general);
  }
  const std::vector<HTTPResponseStartPayload> responses = {
      {},
      {-1, std::nullopt, true},
      {999999999999999999, HeaderFields{{"A", "1"}}, false},
      {200, HeaderFields{{"Set-Cookie", "a=\"1\""}}, false},
      {200, HeaderFields{{"X", "caf\xc3\xa9"}}, true},
  };
  for (const auto& payload : responses) {
    const std::string general = detail::EncodeGeneral(payload);
    SCOPED_TRACE(general);
    EXPECT_EQ(EncodeJSON(payload), general);
  }

  const std::vector<std::string> request_texts = {
      R"({"method":"GET","path":"/","headers":[],"has_body":false})",
      R"({"method":"GET","path":"/","headers":[["A","1"],["B",""]],"has_body":true,"remote_addr":"1.2.3.4:5"})",
      R"({"method":"GET","path":"/","headers":[],"has_body":false,"remote_addr":""})",
      R"({"method":"GET","path":"/","headers":[],"has_body":false,"x":1})",
      R"({"path":"/","method":"GET","headers":[],"has_body":false})",
      R"({ "method":"GET","path":"/","headers":[],"has_body":false})",
      R"({"method":"G\u0045T","path":"/","headers":[],"has_body":false})",
      R"({"method":"GET","path":"/","headers":[["A"]],"has_body":false})",
      R"({"method":"GET","path":"/","headers":[],"has_body":null})",
      R"({"method":"GET","path":"/","headers":[],"has_body":false}x)",
      R"({"method":"GET","path":"/","headers":[],"has_body":false)",
      R"({"method":"GET","path":"/","headers":[["A","1"],],"has_body":false})",
      R"({"method":"GET","path":"/","headers":[],"has_body":false,"remote_addr":1})",
      R"({"method":"GET","path":"/","headers":[],"has_body":false,"has_body":true})",
  };
  for (const auto& text : request_texts) {
    SCOPED_TRACE(text);
    ExpectSameOutcome(DecodeHTTPRequestStartDocument(text),
                      detail::DecodeGeneralRequestStart(text));
  }
  // Numeric spellings of status: negative, -0, leading zeros, exponent, fraction and a value past
  // int64.
  const std::vector<std::string> response_texts = {
      R"({"status":200,"headers":null})",
      R"({"status":200,"headers":[["A","1"]],"upstream_offline":false})",
      R"({"status":-7,"headers":[]})",
      R"({"status":-0,"headers":[]})",
      R"({"status":007,"headers":[]})",
      R"({"status":2e2,"headers":[]})",
      R"({"status":200.0,"headers":[]})",
      R"({"status":9999999999999999999,"headers":[]})",
      R"({"status":200,"headers":[],"upstream_offline":true,"x":null})",
      R"({"status":200})",
      R"({"status":,"headers":[]})",
  };
  for (const auto& text : response_texts) {
    SCOPED_TRACE(text);
    ExpectSameOutcome(DecodeHTTPResponseStartDocument(text),
                      detail::DecodeGeneralResponseStart(text));
  }
}

TEST(HTTPStartDocumentsTest, StartFramesCarryTheDocuments) {
  // Each document travels as the tail of a start frame; decoding the frame and then the document
  // must give back the original payload.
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
