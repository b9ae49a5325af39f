// Replay from the request inspector, end to end: a real `vantro http` with its inspector, the
// development edge, the Node.js web app as the local service, curl as the visitor, and headless
// Chromium driving the page (replay, edit and replay, filter, keyboard, WebSocket messages) and
// playing a page of another origin that tries to trigger a replay.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "net/http_fetch.hpp"
#include "support/http_tunnel_fixture.hpp"
#include "support/wait_until.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ProcessOptions;
using testing::RunProcess;

class InspectorReplayTest : public testing::HttpTunnelFixture {
 protected:
  void StartWithInspector(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--inspector-addr", "127.0.0.1:0"});
    child_ = StartTunnel(std::to_string(app_->port()), extra);
    inspector_ = testing::InspectAddress(child_->Stdout());
    ASSERT_TRUE(inspector_.starts_with("127.0.0.1:")) << child_->Stdout();
  }

  // How many requests the local service has answered.
  int Served() const {
    net::HTTPRequest request;
    request.URL = "http://" + app_->address() + "/stats";
    request.Timeout = 10s;
    auto reply = net::PerformHTTP(request);
    if (!reply) return -1;
    return json::parse(reply->Body, nullptr, false).value("served", -1);
  }

  // The id of the newest finished entry with this path, once there is one; 0 otherwise.
  std::int64_t FinishedEntry(const std::string& path) const {
    std::int64_t id = 0;
    testing::WaitUntil([&] {
      auto list = testing::InspectorJSON(inspector_, "/api/entries");
      if (list.is_discarded()) return false;
      for (const auto& e : list["entries"]) {
        if (e["path"] == path && e["status"] != 0) {
          id = e["id"];
          return true;
        }
      }
      return false;
    });
    return id;
  }

  std::size_t Total() const {
    auto list = testing::InspectorJSON(inspector_, "/api/entries");
    return list.is_discarded() ? 0 : list["total"].get<std::size_t>();
  }

  net::HTTPResponse Replay(std::int64_t id, const std::string& body,
                           net::HTTPHeaders headers = {{"Content-Type", "application/json"}},
                           const std::string& method = "POST") const {
    net::HTTPRequest request;
    request.Method = method;
    request.URL = "http://" + inspector_ + "/api/entries/" + std::to_string(id) + "/replay";
    request.Headers = std::move(headers);
    request.Body = body;
    request.Timeout = 20s;
    auto reply = net::PerformHTTP(request);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : net::HTTPResponse{};
  }

  std::unique_ptr<testing::ChildProcess> child_;
  std::string inspector_;
};

std::string Sha256Of(const std::string& text) {
  return base::Sha256Hex(text);
}

// What the upstream answered in a replayed entry, decoded.
json ResponseBody(const json& entry) {
  auto bytes = base::Base64Decode(entry.value("response_body", ""));
  if (!bytes) return json(json::value_t::discarded);
  return json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
}

std::string SeenHost(const json& echo) {
  for (const auto& pair : echo["headers"]) {
    if (pair[0] == "Host") return pair[1];
  }
  return "";
}

// Every way a replay may be triggered by something other than the inspector's page is refused
// before anything reaches the local service; the page's own request replays as recorded or
// edited, with the tunnel's Host rewrite, and is recorded as a new entry.
TEST_F(InspectorReplayTest, ReplaysOnlyForItsOwnPage) {
  StartWithInspector({"--host", "my-internal:8080"});
  auto r = Curl("/upload", {"-H", "Content-Type: application/json", "--data-binary",
                            R"({"order":1})", "-o", "/dev/null"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const auto original = FinishedEntry("/upload");
  ASSERT_GT(original, 0);
  const std::string big = (std::filesystem::path(home_.path()) / "big.bin").string();
  std::ofstream(big, std::ios::binary) << std::string(100000, 'b');
  r = Curl("/upload?big", {"--data-binary", "@" + big, "-o", "/dev/null"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const auto cut = FinishedEntry("/upload?big");
  ASSERT_GT(cut, 0);
  r = Curl("/echo/host", {"-o", "/dev/null"});
  const auto echo = FinishedEntry("/echo/host");
  ASSERT_GT(echo, 0);

  const int served = Served();
  const std::size_t total = Total();
  const std::string own = "http://" + inspector_;
  const struct {
    const char* name;
    std::int64_t id;
    std::string body;
    net::HTTPHeaders headers;
    std::string method;
    int status;
  } refused[] = {
      {"GET", original, "", {{"Content-Type", "application/json"}}, "GET", 405},
      {"no content type", original, "{}", {}, "POST", 415},
      {"form post",
       original,
       "a=1",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "POST",
       415},
      {"plain text", original, "{}", {{"Content-Type", "text/plain"}}, "POST", 415},
      {"foreign origin",
       original,
       "{}",
       {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
       "POST",
       403},
      {"foreign Host",
       original,
       "{}",
       {{"Content-Type", "application/json"}, {"Host", "evil.example"}},
       "POST",
       403},
      {"not JSON", original, "{", {{"Content-Type", "application/json"}}, "POST", 400},
      {"bad method",
       original,
       R"({"method":"GE T"})",
       {{"Content-Type", "application/json"}},
       "POST",
       400},
      {"unknown field",
       original,
       R"({"url":"http://x/"})",
       {{"Content-Type", "application/json"}},
       "POST",
       400},
      {"bad Base64",
       original,
       R"({"body":"%%%"})",
       {{"Content-Type", "application/json"}},
       "POST",
       400},
      {"cut body", cut, "{}", {{"Content-Type", "application/json"}}, "POST", 409},
      {"unknown entry", 999, "{}", {{"Content-Type", "application/json"}}, "POST", 404},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto reply = Replay(c.id, c.body, c.headers, c.method);
    EXPECT_EQ(reply.Status, c.status) << reply.Body;
    if (c.status != 404) {
      EXPECT_TRUE(reply.Body.starts_with("inspector: ")) << reply.Body;
    }
  }
  EXPECT_EQ(Replay(cut, "{}").Body,
            "inspector: the request body was cut at 64 KiB when it was captured; replaying it "
            "would send less than the visitor sent\n");
  EXPECT_EQ(Served(), served) << "a refused replay reached the local service";
  EXPECT_EQ(Total(), total);

  // As recorded, from the page's own origin.
  auto reply =
      Replay(original, "", {{"Content-Type", "application/json; charset=utf-8"}, {"Origin", own}});
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  auto entry = json::parse(reply.Body);
  EXPECT_EQ(entry["replay_of"], original);
  EXPECT_EQ(entry["status"], 200);
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(ResponseBody(entry)["sha256"], Sha256Of(R"({"order":1})")) << reply.Body;
  // Edited: another path and body; the cut entry too, once it is given a whole body.
  reply = Replay(original, json{{"path", "/upload?edited=1"},
                                {"body", base::Base64Encode(std::string("changed"))}}
                               .dump());
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  entry = json::parse(reply.Body);
  EXPECT_EQ(entry["path"], "/upload?edited=1");
  EXPECT_EQ(ResponseBody(entry)["sha256"], Sha256Of("changed"));
  reply = Replay(cut, json{{"body", base::Base64Encode(std::string("whole"))}}.dump());
  EXPECT_EQ(reply.Status, 200) << reply.Body;
  // The tunnel's Host rewrite holds for a replay, whatever Host the edit asks for.
  reply =
      Replay(echo, json{{"headers", json::array({json::array({"Host", "other.example"})})}}.dump());
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_EQ(SeenHost(ResponseBody(json::parse(reply.Body))), "my-internal:8080");

  EXPECT_EQ(Served(), served + 4);
  const auto list = testing::InspectorJSON(inspector_, "/api/entries");
  EXPECT_EQ(list["total"], total + 4);
  EXPECT_EQ(list["entries"][0]["replay_of"], echo);
  // Entries that are no replays carry no such key.
  EXPECT_FALSE(list["entries"][4].contains("replay_of")) << list["entries"][4].dump();

  ASSERT_TRUE(child_->Signal(SIGINT));
  EXPECT_TRUE(child_->Wait(15s));
}

// The page in a real browser: replay, edit and replay, the filter, the keyboard, and the
// messages of a WebSocket echo session; then a page of another origin tries three ways to
// trigger a replay and none reaches the local service.
TEST_F(InspectorReplayTest, PageReplaysFiltersAndShowsWebSocketMessages) {
  StartWithInspector();
  auto r = Curl("/upload", {"-H", "Content-Type: application/json", "--data-binary", R"({"n":1})",
                            "-o", "/dev/null"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  r = Curl("/echo/alpha", {"-o", "/dev/null"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const std::string host = PublicHost();
  r = RunProcess({"node", testing::PeersDir() + "/ws_echo_client.js",
                  "ws://127.0.0.1:" + std::to_string(edge_->Port()) + "/ws", "2",
                  host + ":" + std::to_string(edge_->Port())});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  ASSERT_GT(FinishedEntry("/upload"), 0);
  ASSERT_GT(FinishedEntry("/ws"), 0);

  const std::string shots = std::string(VANTRO_TEST_OUTPUT_DIR) + "/inspector";
  std::filesystem::create_directories(shots);
  ProcessOptions o;
  o.timeout = 150s;
  const int served_before = Served();
  auto browser =
      RunProcess({"node", testing::PeersDir() + "/inspector_replay_browser.js", "--url",
                  "http://" + inspector_ + "/", "--foreign-url", "http://" + app_->address() + "/",
                  "--screenshot", shots + "/replay.png", "--timeout-ms", "120000"},
                 o);
  ASSERT_EQ(browser.exit_code, 0) << browser.Describe();
  const auto page = json::parse(browser.out, nullptr, false);
  ASSERT_FALSE(page.is_discarded()) << browser.out;
  EXPECT_EQ(page["pageErrors"].size(), 0u) << browser.out;

  EXPECT_EQ(page["filtered"], json::array({"/echo/alpha"})) << browser.out;
  EXPECT_EQ(page["filterFocused"], true);
  EXPECT_EQ(page["keyboardHeading"], "GET /echo/alpha") << browser.out;

  // The WebSocket session: the upgrade, then each message both ways with its payload.
  const auto& messages = page["websocketMessages"];
  ASSERT_GE(messages.size(), 4u) << browser.out;
  EXPECT_EQ(messages[0][0], "→ in");
  EXPECT_EQ(messages[1][0], "← out");
  EXPECT_EQ(messages[0][2], "text");
  EXPECT_EQ(messages[0][4], messages[1][4]) << "the echo shows what was sent";

  const auto replayed = json::parse(page["replayedResponse"].get<std::string>(), nullptr, false);
  EXPECT_EQ(replayed["sha256"], Sha256Of(R"({"n":1})")) << browser.out;
  EXPECT_NE(page["replayedMeta"].get<std::string>().find("replay of #"), std::string::npos);
  const auto edited = json::parse(page["editedResponse"].get<std::string>(), nullptr, false);
  EXPECT_EQ(edited["sha256"], Sha256Of("edited in the browser")) << browser.out;
  EXPECT_EQ(page["keyReplayAdded"], true);
  EXPECT_TRUE(std::filesystem::file_size(shots + "/replay.png") > 0);

  // From the other origin: the JSON fetch never got past the preflight, the simple ones were
  // refused, and the local service saw the page's three replays only.
  EXPECT_EQ(page["foreign"]["jsonFetch"], "blocked") << browser.out;
  EXPECT_NE(page["foreign"]["formPost"].get<std::string>().find("inspector: replay needs"),
            std::string::npos)
      << browser.out;
  EXPECT_EQ(Served(), served_before + 3) << browser.out;
}

}  // namespace
}  // namespace vantro
