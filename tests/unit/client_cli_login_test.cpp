// Polling a browser login against a scripted service and an unreachable one, with shrunk
// timings: the answers that count as pending, the progress dots and the deadline.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "client/cli_login.hpp"
#include "support/http_test_server.hpp"

namespace vantro::client {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;

// Timings short enough for many polls to fit in one test, with 1 ms between polls. The overall
// deadline is still pollForLogin's own argument.
LoginTimings Quick() {
  LoginTimings t;
  t.PollTimeout = 2s;
  t.PollPause = 1ms;
  return t;
}

// What the poll loop printed on its progress stream.
struct Progress {
  // Backed by an anonymous temporary file, so the poll loop writes to a real FILE*. The file is
  // removed when the destructor closes it.
  Progress() : file(std::tmpfile()) {}
  ~Progress() { std::fclose(file); }
  std::string Text() const {
    // Flushes and rewinds before each read, so Text always returns everything written so far and
    // can be called more than once.
    std::fflush(file);
    std::rewind(file);
    std::string out;
    for (int c; (c = std::fgetc(file)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }
  std::FILE* file;
};

// A dot is printed on every third pending answer. The six pending answers here give dots after the
// third and the sixth, so the output is "..". A completed answer with an empty token is neither a
// success nor counted as pending.
TEST(PollForLoginTest, PendingAnswersPrintADotEveryThirdAndCompletionNeedsAToken) {
  const std::vector<HttpTestReply> replies = {
      {200, {}, "not json"},                              // pending 1
      {200, {}, R"({"ok":true,"status":"pending"})"},     // pending 2
      {500, {}, R"({"message":"busy"})"},                 // pending 3: the first dot
      {200, {}, R"({"status":"completed","token":""})"},  // no token: not counted
      {200, {}, R"({"status":"something else"})"},        // pending 4
      {200, {}, R"({"status":""})"},                      // pending 5
      {200, {}, "{}"},                                    // pending 6: the second dot
      {200, {}, R"({"status":"completed","token":"tok-123"})"},
  };
  std::mutex mu;
  std::size_t next = 0;
  // The handler may run on the server's threads, so the counter is guarded. Past the end of the
  // list, the last reply is repeated rather than indexing out of range.
  HttpTestServer server([&](const HttpTestRequest&) {
    std::lock_guard lock(mu);
    return replies.at(std::min(next++, replies.size() - 1));
  });
  Progress progress;
  // The code "a b/c" checks query escaping: the space becomes + and the / becomes %2F.
  auto token = pollForLogin(server.origin(), "a b/c", 30s, progress.file, Quick());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "tok-123");
  EXPECT_EQ(progress.Text(), "..");
  const auto requests = server.requests();
  // One request per reply, so the loop stopped at the first completion that carried a token.
  ASSERT_EQ(requests.size(), replies.size());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/cli-login/status?code=a+b%2Fc");
}

TEST(PollForLoginTest, ExpiredCodeEndsAtOnce) {
  HttpTestServer server([](const HttpTestRequest&) {
    return HttpTestReply{200, {}, R"({"ok":false,"status":"expired"})"};
  });
  Progress progress;
  auto token = pollForLogin(server.origin(), "x", 30s, progress.file, Quick());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "login code expired \u2014 please try again");
  // The "expired" status ends the loop after one request instead of polling until the 30 s
  // deadline.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(PollForLoginTest, UnreachableServiceShowsNoDotsAndTimesOut) {
  std::string origin;
  {
    // The server is destroyed when this block ends, leaving an origin whose port no longer
    // answers.
    HttpTestServer gone([](const HttpTestRequest&) { return HttpTestReply{}; });
    origin = gone.origin();
  }
  Progress progress;
  // Failed connections keep being retried until the 300 ms deadline, but unlike pending answers
  // they print no dots.
  auto token = pollForLogin(origin, "x", 300ms, progress.file, Quick());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "timed out waiting for login");
  EXPECT_EQ(progress.Text(), "");
}

TEST(InitiateCLILoginTest, NeedsOkAndACode) {
  struct Case {
    std::string body;
    std::string error;  // "" : the code "abc" comes back
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"code":"abc"})", ""},
      {R"({"ok":false,"code":"abc"})", "server did not return a code"},
      {R"({"ok":true,"code":""})", "server did not return a code"},
      {R"({"ok":true})", "server did not return a code"},
  };
  // Each case gets its own server. Whatever the reply, the request must be a POST to the initiate
  // path with a JSON content type and an empty body.
  for (const auto& c : cases) {
    HttpTestServer server([&](const HttpTestRequest&) { return HttpTestReply{200, {}, c.body}; });
    auto code = initiateCLILogin(server.origin());
    if (c.error.empty()) {
      ASSERT_TRUE(code) << c.body << ": " << code.error().message();
      EXPECT_EQ(*code, "abc");
    } else {
      ASSERT_FALSE(code) << c.body;
      EXPECT_EQ(code.error().message(), c.error);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/cli-login/initiate");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, "");
  }
  // A body that is not JSON also makes initiateCLILogin fail.
  HttpTestServer broken([](const HttpTestRequest&) { return HttpTestReply{200, {}, "<html>"}; });
  EXPECT_FALSE(initiateCLILogin(broken.origin()));
}

}  // namespace
}  // namespace vantro::client
