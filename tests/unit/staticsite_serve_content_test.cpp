// The content step against answers HTTP defines: validators and preconditions in their order,
// single and multipart ranges, unsatisfiable ranges, HEAD, and the bound on range replies.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "staticsite/media_types.hpp"
#include "staticsite/serve_content.hpp"
#include "staticsite_test_support.hpp"
#include "support/net_temp_dir.hpp"

namespace vantro::staticsite {
namespace {

using testing::BodyOf;
using testing::Header;
using testing::Request;
using Clock = std::chrono::system_clock;

// The tag that Serve puts on every reply before serveContent sees it. The If-Match, If-None-Match
// and If-Range values in the cases are compared against this exact quoted text.
constexpr const char* kETag = "\"abc\"";
const auto kModified = Clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
// The same instant as kModified, in the form the tests expect back as Last-Modified. It is also
// sent as a validator that equals the file's time exactly.
constexpr const char* kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";

// Serves one 1000-byte file through serveContent with a fixed tag and a fixed modification time.
// Because the length is fixed, every expected Content-Range ends in /1000.
class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Byte i of the content is the digit i % 10, so an expected range body can be written straight
    // from its offsets. For example, bytes 10-14 give "01234" and bytes 995-999 give "56789".
    for (int i = 0; i < 100; ++i) content_ += "0123456789";
    auto path = dir_.WriteFile("data.txt", content_);
    root_ = *StaticRoot::Open(dir_.path());
    // The file is opened through the root over the temp directory, so serveContent streams the
    // same bytes that were just written.
    file_ = *root_->OpenRead("data.txt");
  }
  // Each reply starts with only the ETag header. serveContent then gets the request, the name,
  // kModified, the open file and its size. The name also forms the request target, so a different
  // name serves a different file through the same path.
  net::HTTPServerResponse Serve(std::string method, HeaderList headers,
                                std::string name = "data.txt") {
    net::HTTPServerResponse reply;
    reply.headers.emplace_back("ETag", kETag);
    return serveContent(Request(std::move(method), "/" + name, std::move(headers)),
                        std::move(reply), name, kModified, file_, content_.size());
  }

  vantro::testing::ScopedTempDir dir_;
  std::string content_;
  std::shared_ptr<StaticRoot> root_;
  std::shared_ptr<OpenFile> file_;
};

TEST_F(ServeContentTest, AnswersPreconditionsAndRangesAsHTTPDefines) {
  struct Case {
    const char* what;
    HeaderList headers;
    int status;
    std::string content_range;  // "" when none
    std::string body;           // "*" for the whole content
  };
  // These are one second before and one second after kModified. HTTP dates carry whole seconds, so
  // these are the nearest times that differ from it.
  const std::string older = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string newer = "Tue, 14 Nov 2023 22:13:21 GMT";
  const std::vector<Case> cases = {
      {"plain GET", {}, 200, "", "*"},
      {"If-Match matching", {{"If-Match", "\"x\", \"abc\""}}, 200, "", "*"},
      {"If-Match star", {{"If-Match", "*"}}, 200, "", "*"},
      {"If-Match weak never matches", {{"If-Match", "W/\"abc\""}}, 412, "", ""},
      {"If-Match other", {{"If-Match", "\"x\""}}, 412, "", ""},
      {"If-Match on a second line", {{"If-Match", "\"x\""}, {"If-Match", "\"abc\""}}, 200, "", "*"},
      {"If-Unmodified-Since older", {{"If-Unmodified-Since", older}}, 412, "", ""},
      {"If-Unmodified-Since same", {{"If-Unmodified-Since", kModifiedText}}, 200, "", "*"},
      {"If-Match decides before If-Unmodified-Since",
       {{"If-Match", "\"abc\""}, {"If-Unmodified-Since", older}},
       200,
       "",
       "*"},
      {"If-None-Match weak match", {{"If-None-Match", "W/\"abc\""}}, 304, "", ""},
      {"If-None-Match other", {{"If-None-Match", "\"x\""}}, 200, "", "*"},
      {"If-Modified-Since same", {{"If-Modified-Since", kModifiedText}}, 304, "", ""},
      {"If-Modified-Since newer", {{"If-Modified-Since", newer}}, 304, "", ""},
      {"If-Modified-Since older", {{"If-Modified-Since", older}}, 200, "", "*"},
      {"If-Modified-Since in RFC 850 form",
       {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}},
       304,
       "",
       ""},
      {"If-Modified-Since in asctime form",
       {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}},
       304,
       "",
       ""},
      {"If-Modified-Since unparsable", {{"If-Modified-Since", "yesterday"}}, 200, "", "*"},
      {"If-None-Match decides over If-Modified-Since",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", newer}},
       200,
       "",
       "*"},
      {"one range", {{"Range", "bytes=10-14"}}, 206, "bytes 10-14/1000", "01234"},
      {"open range", {{"Range", "bytes=995-"}}, 206, "bytes 995-999/1000", "56789"},
      {"suffix range", {{"Range", "bytes=-3"}}, 206, "bytes 997-999/1000", "789"},
      {"suffix longer than the file", {{"Range", "bytes=-5000"}}, 206, "bytes 0-999/1000", "*"},
      {"end past the file", {{"Range", "bytes=998-5000"}}, 206, "bytes 998-999/1000", "89"},
      {"unsatisfiable",
       {{"Range", "bytes=1000-"}},
       416,
       "bytes */1000",
       "invalid range: failed to overlap\n"},
      {"suffix of zero",
       {{"Range", "bytes=-0"}},
       416,
       "bytes */1000",
       "invalid range: failed to overlap\n"},
      {"malformed", {{"Range", "bytes=5-1"}}, 416, "", "invalid range\n"},
      {"other unit", {{"Range", "items=0-1"}}, 416, "", "invalid range\n"},
      {"If-Range with the tag",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}},
       206,
       "bytes 0-1/1000",
       "01"},
      {"If-Range with another tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200, "", "*"},
      {"If-Range with the date",
       {{"Range", "bytes=0-1"}, {"If-Range", kModifiedText}},
       206,
       "bytes 0-1/1000",
       "01"},
      {"If-Range with another date", {{"Range", "bytes=0-1"}, {"If-Range", older}}, 200, "", "*"},
      {"overlapping ranges merge into one",
       {{"Range", "bytes=0-9,5-19"}},
       206,
       "bytes 0-19/1000",
       "01234567890123456789"},
  };
  // Guards the table's size, so a case dropped or added by mistake shows up as a failure.
  ASSERT_EQ(cases.size(), 32u);
  for (const auto& c : cases) {
    // Labels any failure below with the case's description.
    SCOPED_TRACE(c.what);
    const auto reply = Serve("GET", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Header(reply, "Content-Range"), c.content_range);
    // A 304 or 412 carries no body at all, so the table's body field is ignored for them.
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(BodyOf(reply), "");
      continue;
    }
    // A table body of "*" stands for the whole 1000 bytes, which is also what an If-Range mismatch
    // or a suffix longer than the file yields.
    EXPECT_EQ(BodyOf(reply), c.body == "*" ? content_ : c.body);
    if (c.status == 416) {
      EXPECT_EQ(Header(reply, "ETag"), "");
      EXPECT_EQ(Header(reply, "Last-Modified"), "");
      EXPECT_EQ(Header(reply, "Content-Type"), "text/plain; charset=utf-8");
    } else {
      // Every 200 and 206 here advertises byte ranges and a Content-Length equal to the bytes
      // actually streamed.
      EXPECT_EQ(Header(reply, "Accept-Ranges"), "bytes");
      EXPECT_EQ(Header(reply, "Content-Length"), std::to_string(BodyOf(reply).size()));
      EXPECT_EQ(Header(reply, "Last-Modified"), kModifiedText);
    }
  }
}

// The ETag was set before serveContent ran, and a 304 keeps it. Headers that describe a body must
// be removed entirely.
TEST_F(ServeContentTest, NotModifiedDropsTheBodyHeadersButKeepsTheTag) {
  const auto reply = Serve("GET", {{"If-Modified-Since", kModifiedText}});
  EXPECT_EQ(reply.status, 304);
  EXPECT_EQ(Header(reply, "ETag"), kETag);
  for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified"}) {
    // headerHas tests for presence, so even an empty value left under one of these names fails.
    EXPECT_FALSE(headerHas(reply.headers, name)) << name;
  }
}

TEST_F(ServeContentTest, SeveralRangesMakeAMultipartBody) {
  // Two disjoint ranges cannot merge, so the reply becomes multipart instead of a single 206 part.
  const auto reply = Serve("GET", {{"Range", "bytes=0-1, 10-12"}});
  ASSERT_EQ(reply.status, 206);
  const auto type = Header(reply, "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is generated by serveContent and is not fixed, so it is read from whatever
  // follows the first '=' of the type.
  const auto boundary = type.substr(type.find('=') + 1);
  // Each part has a delimiter, its own Content-Range and the file's type, a blank line, the bytes,
  // then CRLF. A final delimiter ending in "--" closes the body, and Content-Length counts all of
  // it.
  const std::string expected = "--" + boundary +
                               "\r\nContent-Range: bytes 0-1/1000\r\nContent-Type: text/plain; "
                               "charset=utf-8\r\n\r\n01\r\n--" +
                               boundary +
                               "\r\nContent-Range: bytes 10-12/1000\r\nContent-Type: text/plain; "
                               "charset=utf-8\r\n\r\n012\r\n--" +
                               boundary + "--\r\n";
  EXPECT_EQ(BodyOf(reply), expected);
  EXPECT_EQ(Header(reply, "Content-Length"), std::to_string(expected.size()));
}

TEST_F(ServeContentTest, RangeRequestsNeverCostMoreThanTheWholeFile) {
  // A thousand one-byte ranges, and a thousand overlapping ones.
  std::string tiny = "bytes=";
  std::string overlapping = "bytes=";
  // tiny asks for each byte once as 1000 separate ranges; overlapping asks for the whole file 1000
  // times.
  for (int i = 0; i < 1000; ++i) {
    tiny += std::to_string(i) + "-" + std::to_string(i) + ",";
    overlapping += "0-999,";
  }
  for (const auto& range : {tiny, overlapping}) {
    const auto reply = Serve("GET", {{"Range", range}});
    // Either request must cost no more than the file itself. It comes back as the whole content,
    // whether answered as a 200 or as one merged range.
    EXPECT_LE(BodyOf(reply).size(), content_.size());
    EXPECT_EQ(BodyOf(reply), content_);  // answered whole (or as one merged range)
  }
  // Two distant ranges whose parts would outweigh a small file are answered whole too.
  EXPECT_TRUE(limitRanges({{0, 1}, {5, 1}}, 10, "text/plain").empty());
  // On a 10-byte file, two one-byte parts plus their multipart headers outweigh the file, so
  // limitRanges returns an empty list, meaning answer whole. On 100000 bytes both ranges are kept.
  EXPECT_EQ(limitRanges({{0, 1}, {5, 1}}, 100000, "text/plain").size(), 2u);
}

// A HEAD gets the GET's status and Content-Length, 1000 for this file, while BodyOf finds no body.
TEST_F(ServeContentTest, HeadSendsTheHeadersOfAGetWithoutABody) {
  const auto reply = Serve("HEAD", {});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Header(reply, "Content-Length"), "1000");
  EXPECT_EQ(BodyOf(reply), "");
}

// When the incoming reply already names a Content-Encoding, serveContent sets no Content-Length
// and leaves the length to the server. It also keeps the Content-Type it was given instead of
// deriving one.
TEST_F(ServeContentTest, ContentEncodingLeavesTheLengthToTheServer) {
  net::HTTPServerResponse reply;
  reply.headers = {{"ETag", kETag}, {"Content-Encoding", "gzip"}, {"Content-Type", "text/css"}};
  reply = serveContent(Request("GET", "/data.txt"), std::move(reply), "data.txt", kModified, file_,
                       content_.size());
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(headerHas(reply.headers, "Content-Length"));
  EXPECT_EQ(Header(reply, "Content-Type"), "text/css");
}

TEST_F(ServeContentTest, TypeComesFromTheExtensionElseFromTheContent) {
  dir_.WriteFile("page", "  <!DOCTYPE html><p>hi");
  // The length is given explicitly because the data begins with a NUL byte, which would otherwise
  // end the string at once.
  dir_.WriteFile("blob", std::string("\x00\x01\x02", 3));
  dir_.WriteFile("notes", "plain words");
  // data.txt is typed by its extension. The three extension-less files are typed from their bytes:
  // leading blanks then a doctype give HTML, control bytes give octet-stream, and plain words give
  // text.
  for (auto [name, type] :
       std::vector<std::pair<std::string, std::string>>{{"data.txt", "text/plain; charset=utf-8"},
                                                        {"page", "text/html; charset=utf-8"},
                                                        {"blob", "application/octet-stream"},
                                                        {"notes", "text/plain; charset=utf-8"}}) {
    auto file = *root_->OpenRead(name);
    struct stat st {};
    ::fstat(file->fd(), &st);
    // The size passed in comes from fstat on the descriptor of the file just opened, so it matches
    // what will be streamed.
    auto reply = serveContent(Request("GET", "/" + name), {}, name, kModified, file,
                              static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(Header(reply, "Content-Type"), type) << name;
  }
  // Extension lookup ignores case, and text types come back with a utf-8 charset.
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(DetectContentType("%PDF-1.7"), "application/pdf");
}

// Formatting produces the first of the three forms; parsing accepts all three and maps each to the
// same instant.
TEST(HTTPDateTest, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(formatHTTPDate(kModified), kModifiedText);
  EXPECT_EQ(parseHTTPDate(kModifiedText), kModified);
  EXPECT_EQ(parseHTTPDate("Tuesday, 14-Nov-23 22:13:20 GMT"), kModified);
  EXPECT_EQ(parseHTTPDate("Tue Nov 14 22:13:20 2023"), kModified);
  // Only GMT is accepted as the zone, so an offset zone fails, as does empty input.
  EXPECT_FALSE(parseHTTPDate("Tue, 14 Nov 2023 22:13:20 UTC+1"));
  EXPECT_FALSE(parseHTTPDate(""));
}

}  // namespace
}  // namespace vantro::staticsite
