// `vantro mcp` as a real process: the JSON-RPC layer over its standard input and output (bad
// input, batches, cancellation, overlapping calls, the end of input and signals), and the
// official MCP TypeScript SDK client managing an account on the development edge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "edge/edge_server.hpp"
#include "support/local_web_app.hpp"
#include "support/net_temp_dir.hpp"
#include "support/process.hpp"
#include "support/tcp_services.hpp"
#include "support/wait_until.hpp"
#include "version/build_info.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::ProcessOptions;
using testing::Stream;

// Generous: the server is a separate process, possibly under a sanitizer.
constexpr auto kWait = 20s;

// An account API that holds every request until Release(), and notices a caller that gives up
// on its request (closes the connection) while it is held.
class HeldApi {
 public:
  // Binds to loopback with port 0 from the zeroed address, then reads the chosen port back with
  // getsockname. A failure is only recorded, and the acceptor thread starts anyway.
  HeldApi() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // stopping_ is set under the lock first, so AcceptLoop and every held Serve loop see it.
  // shutdown wakes the blocked accept4 with an error. The acceptor is joined before workers_ is
  // swapped out, so no worker can be added after the swap.
  ~HeldApi() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // held counts requests read and still waiting for Release. aborted counts those whose caller
  // closed the connection while waiting.
  int held() const { return held_.load(); }
  int aborted() const { return aborted_.load(); }
  // A copy taken under the lock, holding request targets in the order they were read.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Answers every held request, and every later one at once.
  void Release() {
    // After this, Done() is true, so every Serve loop leaves its wait and sends its reply.
    std::lock_guard lock(mu_);
    released_ = true;
  }

 private:
  // accept4 fails once the destructor shuts the socket down. A connection accepted after stopping_
  // is closed unserved. Each served connection gets its own thread, kept in workers_ for joining.
  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mu_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  bool Done() const {
    std::lock_guard lock(mu_);
    return released_ || stopping_;
  }

  // Reads only up to the end of the headers; any body is left unread. The method is parsed but not
  // used; only the target is recorded.
  void Serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream first_line(head.substr(0, head.find("\r\n")));
    std::string method, target;
    first_line >> method >> target;
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    // held_ rises only after the target is recorded, so a test that sees held() go up can already
    // read targets().
    ++held_;
    while (!Done()) {
      pollfd p{fd, POLLIN, 0};
      // Polls every 5 ms. A readable socket whose peek returns 0 or an error means the caller
      // closed its end, which is counted as an abort.
      if (::poll(&p, 1, 5) > 0 && ::recv(fd, buf, sizeof buf, MSG_PEEK) <= 0) {
        --held_;
        ++aborted_;
        ::close(fd);
        return;
      }
    }
    // /api/tunnels gets an empty list; any other target gets the account object. Connection: close
    // plus Content-Length lets the caller know where the reply ends.
    const std::string body =
        target == "/api/tunnels" ? R"({"tunnels":[]})" : R"({"email":"held@example.test"})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    --held_;
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  // Guards released_, stopping_, targets_ and workers_. The two counters are atomics, so the test
  // reads them without the lock.
  mutable std::mutex mu_;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::string> targets_;
  std::vector<std::thread> workers_;
  std::atomic<int> held_{0};
  std::atomic<int> aborted_{0};
};

// Parses each newline-ended line with exceptions off, so a bad line becomes a discarded value.
// Text after the last newline is dropped: "a\nb" yields one entry.
std::vector<json> ParseLines(std::string_view out) {
  std::vector<json> messages;
  std::size_t start = 0;
  for (auto nl = out.find('\n'); nl != std::string_view::npos; nl = out.find('\n', start)) {
    messages.push_back(json::parse(out.substr(start, nl - start), nullptr, false));
    start = nl + 1;
  }
  return messages;
}

// Every answer in the output, batches opened up.
std::vector<json> Answers(std::string_view out) {
  // An array is flattened one level, so an empty batch adds nothing.
  std::vector<json> answers;
  for (json& m : ParseLines(out)) {
    if (m.is_array()) {
      for (json& a : m) answers.push_back(std::move(a));
    } else {
      answers.push_back(std::move(m));
    }
  }
  return answers;
}

// Returns the first object answer whose id equals `id`. Passing nullptr matches an answer whose id
// is JSON null.
std::optional<json> AnswerFor(std::string_view out, const json& id) {
  for (json& a : Answers(out)) {
    if (a.is_object() && a.contains("id") && a["id"] == id) return a;
  }
  return std::nullopt;
}

// params defaults to an empty object, so every built request carries a params member.
json Request(const json& id, const std::string& method, json params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

json ToolCall(const json& id, const std::string& tool, json args = json::object()) {
  return Request(id, "tools/call", json{{"name", tool}, {"arguments", std::move(args)}});
}

// Each test gets a fresh home directory and HeldApi. Start must run before any Send or Wait, since
// child_ is null until then.
class MCPProtocolTest : public ::testing::Test {
 protected:
  // The API base points at the loopback HeldApi over plain http. Proxy variables are unset so
  // requests go straight to it. keep_stdin_open lets the test write lines and close input later.
  void Start() {
    ProcessOptions o;
    o.env = {{"VANTRO_API_BASE", api_.origin()},
             {"VANTRO_TOKEN", "held-token"},
             {"HOME", home_.path()},
             {"NO_COLOR", "1"}};
    o.unset_env = {"VANTRO_APP_ORIGIN", "VANTRO_PUBLIC_DOMAIN", "HTTP_PROXY",
                   "http_proxy",        "HTTPS_PROXY",          "https_proxy"};
    o.keep_stdin_open = true;
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{VANTRO_BINARY, "mcp"}, o);
    ASSERT_TRUE(child_->Started()) << child_->StartError();
  }

  // dump() puts no newline inside the message, so each message stays one line.
  void Send(const json& message) { child_->WriteStdin(message.dump() + "\n"); }
  void SendRaw(std::string_view line) { child_->WriteStdin(std::string(line) + "\n"); }

  // The result of the wait is ignored. The final lookup returns nullopt after a timeout, which
  // callers assert on.
  std::optional<json> WaitAnswer(const json& id) {
    child_->WaitForOutput(
        Stream::Stdout, [&](std::string_view out) { return AnswerFor(out, id).has_value(); },
        kWait);
    return AnswerFor(child_->Stdout(), id);
  }

  // Standard output holds whole lines, each one JSON-RPC message or a batch of them.
  void ExpectOnlyProtocol() {
    const std::string out = child_->Stdout();
    // A trailing partial line would be dropped silently by ParseLines, so it is checked here.
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
    for (const json& line : ParseLines(out)) {
      ASSERT_FALSE(line.is_discarded()) << out;
      const json items = line.is_array() ? line : json::array({line});
      ASSERT_FALSE(items.empty()) << out;
      for (const json& m : items) {
        ASSERT_TRUE(m.is_object()) << out;
        EXPECT_EQ(m.value("jsonrpc", ""), "2.0") << m;
        // Every answer carries an id, even errors for input whose id could not be read (null).
        EXPECT_TRUE(m.contains("id")) << m;
        // Exactly one of result and error.
        EXPECT_NE(m.contains("result"), m.contains("error")) << m;
      }
    }
  }

  // Closing standard input is the end of input; the server must exit 0 within kWait.
  void EndInputAndExpectCleanExit() {
    child_->CloseStdin();
    auto status = child_->Wait(kWait);
    ASSERT_TRUE(status.has_value()) << child_->Stderr();
    EXPECT_EQ(status->code, 0) << child_->Stderr();
  }

  // Members are destroyed in reverse order: child_ first, then api_ joins its threads, then the
  // home directory.
  testing::ScopedTempDir home_;
  HeldApi api_;
  std::unique_ptr<ChildProcess> child_;
};

TEST_F(MCPProtocolTest, NegotiatesTheProtocolVersion) {
  Start();
  // A listed version is echoed back; an unknown one ("1999-01-01") gets "2025-11-25". The same
  // process answers repeated initialize requests.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-11-25"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Send(Request(i, "initialize",
                 json{{"protocolVersion", cases[i].first},
                      {"capabilities", json::object()},
                      {"clientInfo", {{"name", "t"}, {"version", "1"}}}}));
    auto answer = WaitAnswer(i);
    ASSERT_TRUE(answer) << child_->Stdout();
    EXPECT_EQ((*answer)["result"]["protocolVersion"], cases[i].second);
    EXPECT_EQ((*answer)["result"]["serverInfo"],
              (json{{"name", "vantro"}, {"version", version::Version()}}));
    EXPECT_EQ((*answer)["result"]["capabilities"], (json{{"tools", {{"listChanged", true}}}}));
  }
  // A notification has no id and gets no answer. So the total is the five initialize answers plus
  // the ping.
  Send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  Send(Request("p", "ping"));
  auto pong = WaitAnswer("p");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["result"], json::object());
  EndInputAndExpectCleanExit();
  ExpectOnlyProtocol();
  EXPECT_EQ(Answers(child_->Stdout()).size(), cases.size() + 1);
}

// Each case uses the standard JSON-RPC 2.0 codes: -32700 parse error, -32600 invalid request,
// -32601 method not found, -32602 invalid params. The id is null where it can't be read, or is
// null or an object.
TEST_F(MCPProtocolTest, BadMessagesGetTheirJSONRPCErrors) {
  Start();
  struct Case {
    std::string line;
    json id;  // of the error answer
    int code;
  };
  // 100000 nested brackets are well-formed JSON but must still come back as a parse error with a
  // null id.
  const std::string deep = R"({"jsonrpc":"2.0","id":12,"method":"ping","params":{"a":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}}";
  const std::vector<Case> cases = {
      {"garbage", nullptr, -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", nullptr, -32700},
      {R"({"id":2,"method":"ping"})", 2, -32600},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 3, -32600},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", 4, -32600},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":5})", 5, -32600},
      {"42", nullptr, -32600},
      {"[]", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})", 6, -32601},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"no_such_tool"}})", 7,
       -32602},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"arguments":{}}})", 8, -32602},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"get_account","arguments":[1]}})",
       9, -32602},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":"get_account"})", 10, -32602},
      {R"({"jsonrpc":"2.0","id":11,"method":"initialize","params":{}})", 11, -32602},
      {deep, nullptr, -32700},
  };
  // All lines are sent back to back, and answers must come out in the same order.
  for (const Case& c : cases) SendRaw(c.line);
  // Lines that need no answer: a notification, an unknown notification, a response, blanks.
  SendRaw(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  SendRaw(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})");
  SendRaw(R"({"jsonrpc":"2.0","id":99,"result":{}})");
  SendRaw("  \r");
  Send(Request("end", "ping"));
  ASSERT_TRUE(WaitAnswer("end")) << child_->Stdout();
  EndInputAndExpectCleanExit();
  ExpectOnlyProtocol();

  // Answered in order, one line each.
  std::vector<json> lines = ParseLines(child_->Stdout());
  // Only the cases and the closing ping are answered; the four lines sent after the cases add
  // nothing.
  ASSERT_EQ(lines.size(), cases.size() + 1) << child_->Stdout();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line.substr(0, 80));
    const json& answer = lines[i];
    EXPECT_EQ(answer["id"], cases[i].id);
    EXPECT_EQ(answer["error"]["code"], cases[i].code) << answer;
  }
  // Index 11 is the no_such_tool case.
  EXPECT_EQ(lines[11]["error"]["message"], "Unknown tool: no_such_tool");
  // Every bad call is refused before any request reaches the account API.
  EXPECT_TRUE(api_.targets().empty());
}

TEST_F(MCPProtocolTest, ABatchIsAnsweredWithOneArray) {
  Start();
  // Released first, so get_account in the batch is answered at once.
  api_.Release();
  // Six answers are expected. a is pinged; b gets the account. c fails inside the tool (isError,
  // not a JSON-RPC error). d is an unknown method, -32601. e is initialize inside a batch, -32600.
  // The bare 5 is -32600 with a null id. The notification gets no answer.
  SendRaw(
      R"([{"jsonrpc":"2.0","id":"a","method":"ping"},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"get_account"}},)"
      R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"release_subdomain"}},)"
      R"({"jsonrpc":"2.0","id":"d","method":"bogus"},)"
      R"({"jsonrpc":"2.0","id":"e","method":"initialize","params":{"protocolVersion":"2025-06-18"}},)"
      R"(5])");
  // Only notifications: nothing to answer.
  SendRaw(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
  Send(Request("end", "ping"));
  ASSERT_TRUE(WaitAnswer("end")) << child_->Stdout();
  EndInputAndExpectCleanExit();
  ExpectOnlyProtocol();

  // The batch goes out when its tool call is done, which may be after the last ping's answer.
  std::vector<json> lines = ParseLines(child_->Stdout());
  ASSERT_EQ(lines.size(), 2u) << child_->Stdout();
  // The batch and the last ping may come out in either order.
  if (!lines[0].is_array()) std::swap(lines[0], lines[1]);
  ASSERT_TRUE(lines[0].is_array());
  ASSERT_EQ(lines[0].size(), 6u) << lines[0];
  // AnswerFor goes through ParseLines, which needs the trailing newline.
  const std::string out = lines[0].dump();
  EXPECT_EQ(AnswerFor(out + "\n", "a")->at("result"), json::object());
  const json b = *AnswerFor(out + "\n", "b");
  EXPECT_EQ(b["result"]["isError"], false);
  // The tool text is the API body pretty-printed with a two-space indent.
  EXPECT_EQ(b["result"]["content"][0]["text"], "{\n  \"email\": \"held@example.test\"\n}");
  const json c = *AnswerFor(out + "\n", "c");
  EXPECT_EQ(c["result"]["isError"], true);
  EXPECT_EQ(c["result"]["content"][0]["text"], "required argument \"id\" not found");
  EXPECT_EQ(AnswerFor(out + "\n", "d")->at("error")["code"], -32601);
  EXPECT_EQ(AnswerFor(out + "\n", "e")->at("error")["code"], -32600);
  EXPECT_EQ(AnswerFor(out + "\n", nullptr)->at("error")["code"], -32600);
  EXPECT_EQ(lines[1]["id"], "end");
}

TEST_F(MCPProtocolTest, AnOverlongLineIsRefusedAndTheNextOneServed) {
  Start();
  // 5 MiB is 5242880 bytes, above the 4194304-byte limit. The refusal has a null id, and reading
  // resumes after the next newline.
  const std::string padding(5 * 1024 * 1024, 'x');
  SendRaw(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + padding + R"("}})");
  Send(Request(2, "ping"));
  ASSERT_TRUE(WaitAnswer(2)) << child_->Stdout().substr(0, 500);
  EndInputAndExpectCleanExit();
  ExpectOnlyProtocol();
  const std::vector<json> lines = ParseLines(child_->Stdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["id"], nullptr);
  EXPECT_EQ(lines[0]["error"]["code"], -32700);
  EXPECT_THAT(lines[0]["error"]["message"].get<std::string>(),
              ::testing::HasSubstr("longer than 4194304 bytes"));
  EXPECT_EQ(lines[1]["id"], 2);
}

TEST_F(MCPProtocolTest, ACancelledCallAbortsItsRequestAndIsNotAnswered) {
  Start();
  // Call 1 stays held in HeldApi until it is cancelled.
  Send(ToolCall(1, "get_account"));
  ASSERT_TRUE(testing::WaitUntil([&] { return api_.held() == 1; }, kWait));
  // The reader is free while the call waits.
  Send(Request(2, "ping"));
  ASSERT_TRUE(WaitAnswer(2));
  Send(json{{"jsonrpc", "2.0"},
            {"method", "notifications/cancelled"},
            {"params", {{"requestId", 1}, {"reason", "user gave up"}}}});
  // Cancelling makes the server close its HTTP request, which HeldApi counts as an abort.
  ASSERT_TRUE(testing::WaitUntil([&] { return api_.aborted() == 1; }, kWait));
  api_.Release();
  Send(ToolCall(3, "get_account"));
  ASSERT_TRUE(WaitAnswer(3));
  EndInputAndExpectCleanExit();
  ExpectOnlyProtocol();
  EXPECT_FALSE(AnswerFor(child_->Stdout(), 1)) << child_->Stdout();
  // Only ping 2 and call 3 are answered.
  EXPECT_EQ(Answers(child_->Stdout()).size(), 2u);
}

TEST_F(MCPProtocolTest, SlowCallsOverlapAndEachIsAnswered) {
  Start();
  Send(ToolCall("slow-1", "get_account"));
  Send(ToolCall("slow-2", "list_tunnels"));
  // Both calls are held at once, which only happens if they run side by side.
  ASSERT_TRUE(testing::WaitUntil([&] { return api_.held() == 2; }, kWait));
  // The same id again while the first is in flight is refused, not mixed up with it.
  Send(ToolCall("slow-1", "get_account"));
  // While the first slow-1 is held, the only answer for that id is the refusal.
  auto duplicate = WaitAnswer("slow-1");
  ASSERT_TRUE(duplicate);
  EXPECT_EQ((*duplicate)["error"]["code"], -32600);
  Send(Request("ping", "ping"));
  ASSERT_TRUE(WaitAnswer("ping"));
  // The refused duplicate never reached the API.
  EXPECT_EQ(api_.held(), 2);
  api_.Release();
  ASSERT_TRUE(WaitAnswer("slow-2"));
  // Four answers: the refusal, the ping, and the two slow calls.
  ASSERT_TRUE(child_->WaitForOutput(
      Stream::Stdout, [](std::string_view out) { return Answers(out).size() == 4; }, kWait));
  EndInputAndExpectCleanExit();
  ExpectOnlyProtocol();
  std::vector<json> slow_1;
  // Keeps only the result answers, so the refusal with the same id is left out.
  for (const json& a : Answers(child_->Stdout())) {
    if (a["id"] == "slow-1" && a.contains("result")) slow_1.push_back(a);
  }
  ASSERT_EQ(slow_1.size(), 1u) << child_->Stdout();
  EXPECT_EQ(slow_1[0]["result"]["content"][0]["text"], "{\n  \"email\": \"held@example.test\"\n}");
  // HeldApi returns only tunnels; the count field comes from the tool.
  EXPECT_EQ((*AnswerFor(child_->Stdout(), "slow-2"))["result"]["content"][0]["text"],
            "{\n  \"count\": 0,\n  \"tunnels\": []\n}");
}

TEST_F(MCPProtocolTest, TheEndOfInputLetsACallInFlightAnswer) {
  Start();
  Send(ToolCall(1, "get_account"));
  ASSERT_TRUE(testing::WaitUntil([&] { return api_.held() == 1; }, kWait));
  // Input ends while call 1 is held. The process still waits for it, answers it once released, and
  // then exits 0.
  child_->CloseStdin();
  api_.Release();
  auto status = child_->Wait(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << child_->Stderr();
  ExpectOnlyProtocol();
  auto answer = AnswerFor(child_->Stdout(), 1);
  ASSERT_TRUE(answer) << child_->Stdout();
  EXPECT_EQ((*answer)["result"]["isError"], false);
}

TEST_F(MCPProtocolTest, SignalsStopTheServerAndAbortCallsInFlight) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // api_ is shared across both rounds, so aborts are counted from this round's starting value.
    const int aborted = api_.aborted();
    // A new child for each signal; the previous one has already exited.
    Start();
    Send(ToolCall(1, "get_account"));
    ASSERT_TRUE(testing::WaitUntil([&] { return api_.held() == 1; }, kWait));
    ASSERT_TRUE(child_->Signal(sig));
    auto status = child_->Wait(kWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << child_->Stderr();
    EXPECT_TRUE(testing::WaitUntil([&] { return api_.aborted() == aborted + 1; }, kWait));
    ExpectOnlyProtocol();
    // The call cut off by the signal is never answered.
    EXPECT_EQ(child_->Stdout(), "");
  }
}

// A plain-http API base that is not on loopback stops the command before it reads standard input:
// nothing on standard output, exit 1. EndsWith allows earlier text on standard error.
TEST(MCPCommandTest, ABadAPIBaseStopsTheCommandBeforeServing) {
  ProcessOptions o;
  o.env = {{"VANTRO_API_BASE", "http://api.example.com"}, {"VANTRO_TOKEN", "t"}};
  o.stdin_text = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                 "\n";
  const auto r = testing::RunProcess({VANTRO_BINARY, "mcp"}, o);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::EndsWith(
                         "Error: VANTRO_API_BASE \"http://api.example.com\" must use https:// "
                         "(plain http:// is allowed only for localhost, 127.0.0.1 or ::1)\n"));
}

// ---- the official SDK client against the development edge ---------------------------------

constexpr const char* kAccountToken = "e2e-mcp-account-token";
constexpr const char* kAppOrigin = "https://app.mcp-e2e.test";

// A running tcp tunnel gives list_tunnels one entry. The node script gets the binary path, drives
// the SDK client against `vantro mcp`, and prints a JSON report on standard output.
TEST(MCPSdkTest, TheOfficialClientManagesTheAccount) {
  edge::EdgeOptions options;
  options.Tokens.push_back(edge::TokenGrant{.Token = kAccountToken});
  options.CustomDomains = {"shop.example.org"};
  auto started = edge::EdgeServer::Start(std::move(options));
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<edge::EdgeServer> edge = std::move(*started);

  testing::ScopedTempDir home;
  testing::LocalService local;
  ProcessOptions o;
  o.env = {{"VANTRO_TOKEN", kAccountToken},
           {"VANTRO_NO_UPDATE", "1"},
           {"NO_COLOR", "1"},
           {"HOME", home.path()},
           {"APPDATA", home.path()}};
  o.unset_env = {"VANTRO_TOKEN_FILE", "VANTRO_SERVER_URL", "VANTRO_POOL_SIZE", "HTTP_PROXY",
                 "http_proxy",        "HTTPS_PROXY",       "https_proxy"};
  // A real tunnel runs while the tools are called.
  ChildProcess tunnel({VANTRO_BINARY, "tcp", local.address(), "--server", edge->ServerURL()}, o);
  ASSERT_TRUE(tunnel.WaitForOutput(Stream::Stdout, "Press Ctrl+C to stop.", kWait))
      << tunnel.Stdout() << tunnel.Stderr();
  ASSERT_EQ(edge->Tunnels().size(), 1u);

  // These variables are added only after the tunnel has started, so they reach the MCP run alone.
  // VANTRO_PUBLIC_DOMAIN makes the reserved URL "mcp-test.localhost".
  o.env["VANTRO_API_BASE"] = edge->ServerURL();
  o.env["VANTRO_APP_ORIGIN"] = kAppOrigin;
  o.env["VANTRO_PUBLIC_DOMAIN"] = "localhost";
  o.timeout = 90s;
  const auto run =
      testing::RunProcess({"node", testing::PeersDir() + "/mcp_client.mjs", VANTRO_BINARY}, o);
  ASSERT_EQ(run.exit_code, 0) << run.Describe();
  const json report = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.Describe();

  EXPECT_EQ(report["server"], (json{{"name", "vantro"}, {"version", version::Version()}}));
  EXPECT_EQ(report["capabilities"]["tools"], (json{{"listChanged", true}}));
  std::vector<std::string> names;
  for (const json& tool : report["tools"]) names.push_back(tool["name"]);
  // The checks below index tools by this order: 0 get_account, 3 reserve_subdomain, 4
  // release_subdomain, 7 create_service_token.
  EXPECT_EQ(names, (std::vector<std::string>{"get_account", "list_tunnels", "list_subdomains",
                                             "reserve_subdomain", "release_subdomain",
                                             "list_custom_domains", "list_service_tokens",
                                             "create_service_token", "revoke_service_token"}));
  const json& tools = report["tools"];
  EXPECT_EQ(tools[4]["annotations"], (json{{"readOnlyHint", false},
                                           {"destructiveHint", true},
                                           {"idempotentHint", true},
                                           {"openWorldHint", true}}));
  EXPECT_EQ(tools[0]["annotations"]["readOnlyHint"], true);
  EXPECT_EQ(tools[7]["inputSchema"]["required"], json::array({"name"}));
  EXPECT_EQ(tools[7]["inputSchema"]["properties"]["expire_never"]["type"], "boolean");
  EXPECT_EQ(tools[3]["inputSchema"]["required"], json::array({"name"}));

  const json& c = report["calls"];
  // Every step returned one content item, and only three steps are expected to fail.
  for (const auto& [step, call] : c.items()) {
    const bool expected_error =
        step == "serviceCreate" || step == "revokedAccount" || step == "missingId";
    EXPECT_EQ(call["isError"], expected_error) << step << ": " << call["text"];
    EXPECT_EQ(call["items"], 1) << step;
  }
  const json account = c["account"]["value"];
  EXPECT_EQ(account["plan"].is_string(), true) << account;
  EXPECT_EQ(c["serviceAccount"]["value"]["id"], account["id"]);

  const auto tunnels = edge->Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(c["tunnels"]["value"]["count"], 1);
  EXPECT_EQ(c["tunnels"]["value"]["tunnels"][0]["id"], tunnels[0].TunnelID);
  EXPECT_EQ(c["tunnels"]["value"]["tunnels"][0]["subdomain"], tunnels[0].SubDomain);

  const json reserve = c["reserve"]["value"];
  EXPECT_EQ(reserve["ok"], true);
  EXPECT_EQ(reserve["subdomain"], "mcp-test");
  EXPECT_EQ(reserve["url"], "mcp-test.localhost");
  EXPECT_EQ(reserve["response"]["subdomain"], "mcp-test");
  EXPECT_EQ(c["subdomainsAfterReserve"]["value"]["count"], 1);
  EXPECT_EQ(c["subdomainsAfterReserve"]["value"]["subdomains"][0]["id"], reserve["response"]["id"]);
  EXPECT_EQ(c["release"]["value"],
            (json{{"ok", true}, {"released_id", reserve["response"]["id"]}}));
  EXPECT_EQ(c["subdomainsAfterRelease"]["value"],
            (json{{"count", 0}, {"subdomains", json::array()}}));
  EXPECT_EQ(c["customDomains"]["value"]["count"], 1);
  EXPECT_EQ(c["customDomains"]["value"]["custom_domains"][0]["domain"], "shop.example.org");

  const json created = c["create"]["value"];
  EXPECT_EQ(created["name"], "e2e-ci");
  EXPECT_TRUE(created["token"].is_string());
  EXPECT_TRUE(created["expires_at"].is_number());
  EXPECT_EQ(c["tokens"]["value"]["count"], 1);
  // Listed tokens carry no secret; only the create step returns one.
  EXPECT_FALSE(c["tokens"]["value"]["service_tokens"][0].contains("token"));
  EXPECT_EQ(c["serviceCreate"]["text"],
            "POST /api/service-tokens: service tokens cannot create tokens");
  EXPECT_EQ(c["revoke"]["value"], (json{{"ok", true}, {"revoked_id", created["id"]}}));
  EXPECT_EQ(c["tokensAfterRevoke"]["value"]["count"], 0);
  EXPECT_EQ(c["revokedAccount"]["text"],
            std::string("VANTRO_TOKEN is invalid or revoked. Mint a new one at ") + kAppOrigin +
                "/tokens");
  EXPECT_EQ(c["missingId"]["text"], "required argument \"id\" not found");
  EXPECT_EQ(report["unknownTool"]["code"], -32602);

  // The tokens never reach the server's log.
  EXPECT_EQ(run.err.find(kAccountToken), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(created["token"].get<std::string>()), std::string::npos) << run.err;
  tunnel.Signal(SIGINT);
  EXPECT_TRUE(tunnel.Wait(kWait).has_value());
}

}  // namespace
}  // namespace vantro
