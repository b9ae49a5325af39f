// `vantro serve` end to end: the real vantro executable serving a directory through a
// development edge, visited with curl (--path-as-is, so every byte of a hostile path reaches
// the tunnel) and with headless Chromium.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "edge/edge_server.hpp"
#include "net/http_fetch.hpp"
#include "protocol/messages.hpp"
#include "support/client_env.hpp"
#include "support/local_web_app.hpp"
#include "support/net_temp_dir.hpp"
#include "support/process.hpp"
#include "support/tcp_services.hpp"

namespace vantro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::RunResult;
using testing::Stream;

// The edge grants this token in SetUp, and Options hands it to every client process, so `vantro
// serve` can authenticate against the in-process edge.
constexpr const char* kToken = "e2e-token";
// Written into every file that must never be served. Each hostile-path probe checks that this text
// is absent from the whole response, head included.
constexpr const char* kSecret = "TOP-SECRET-OUTSIDE-THE-ROOT";

// Each test gets a fresh in-process edge and a temporary tree with a served root and a secret one
// level above it. Helpers start `vantro serve` on that root and visit the public tunnel through
// curl.
class ServeTest : public ::testing::Test {
 protected:
  // Under site_, the hidden .git/config and .env files, the two escaping symlinks, the FIFO and
  // the optional device are all things the server must refuse. sub/ok.txt and link-in show that an
  // allowed path still works.
  void SetUp() override {
    edge::EdgeOptions options;
    options.Tokens.push_back(edge::TokenGrant{.Token = kToken});
    // A failed ASSERT here only returns from SetUp. gtest then skips the test body, so no test
    // runs with a null edge_.
    auto started = edge::EdgeServer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    edge_ = std::move(*started);
    // The served root is a subdirectory of top_, so secret.txt is exactly one ".." above it.
    site_ = top_.path() + "/site";
    fs::create_directories(site_ + "/sub");
    fs::create_directories(site_ + "/.git");
    top_.WriteFile("secret.txt", kSecret);
    top_.WriteFile("site/index.html", kSpaIndex);
    top_.WriteFile("site/app.js", kSpaScript);
    top_.WriteFile("site/sub/ok.txt", "inside");
    top_.WriteFile("site/.git/config", kSecret);
    top_.WriteFile("site/.env", kSecret);
    // link-out escapes through a relative target and link-abs through an absolute one; both
    // resolve to top_/secret.txt. link-in stays inside the root.
    fs::create_symlink("../secret.txt", site_ + "/link-out");
    fs::create_symlink(top_.path() + "/secret.txt", site_ + "/link-abs");
    fs::create_symlink("sub/ok.txt", site_ + "/link-in");
    ::mkfifo((site_ + "/fifo").c_str(), 0600);
    // A character device (the null device) where the system lets us make one.
    has_device_ = ::mknod((site_ + "/null-dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    // The digits "0,1,2,…" give every offset recognisable content. The loop may overshoot in its
    // last number, so substr trims the data to exactly 100000 bytes.
    std::string data;
    for (int i = 0; data.size() < 100000; ++i) data += std::to_string(i) + ",";
    data_ = data.substr(0, 100000);
    top_.WriteFile("site/data.bin", data_);
    // The .gz sibling holds the first 5000 bytes of the plain data, not real gzip. The range test
    // can then compare its bytes directly against data_ and see a total length of 5000.
    top_.WriteFile("site/data.bin.gz", data_.substr(0, 5000));
  }

  // Environment for client processes: the throwaway home_ directory and kToken.
  ProcessOptions Options() const { return testing::ClientProcessOptions(home_.path(), kToken); }

  // Extra flags follow the positional root and --server. The banner wait uses EXPECT, so a missing
  // banner is recorded, but the child is still returned and the test goes on.
  std::unique_ptr<ChildProcess> StartServe(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {VANTRO_BINARY, "serve", site_, "--server", edge_->ServerURL()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = std::make_unique<ChildProcess>(argv, Options());
    EXPECT_TRUE(child->WaitForOutput(Stream::Stdout, "Press Ctrl+C to stop.", 30s))
        << child->Stdout() << child->Stderr();
    return child;
  }

  // Empty until the edge has a tunnel. Each test runs a single serve, so the front tunnel is its
  // tunnel.
  std::string PublicHost() const {
    auto tunnels = edge_->Tunnels();
    return tunnels.empty() ? "" : tunnels.front().SubDomain;
  }
  // The host name only works for curl because Curl maps it to loopback with --resolve.
  std::string PublicBase() const {
    return "http://" + PublicHost() + ":" + std::to_string(edge_->Port());
  }

  // curl as a visitor; -i puts the head before the body in `out`.
  RunResult Curl(const std::string& path, std::vector<std::string> args = {}) const {
    const std::string host = PublicHost();
    const std::string port = std::to_string(edge_->Port());
    std::vector<std::string> argv = {"curl", "-sS",          "--noproxy",
                                     "*",    "--path-as-is", "--max-time",
                                     "60",   "--resolve",    host + ":" + port + ":127.0.0.1"};
    // Caller arguments go before the URL, which must come last.
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(PublicBase() + path);
    ProcessOptions o;
    o.timeout = 90s;
    return RunProcess(argv, o);
  }

  // The page shows "route:" plus location.pathname. A click on #go therefore changes the text only
  // through the script.
  static constexpr const char* kSpaIndex =
      "<!doctype html><html><head><title>spa</title><script src=\"/app.js\"></script></head>"
      "<body><div id=\"view\"></div><a id=\"go\" href=\"/app/route\">go</a></body></html>";
  // The click handler cancels navigation and uses pushState. /app/route thus exists only in the
  // browser until a reload asks the server for it.
  static constexpr const char* kSpaScript =
      "function render(){document.getElementById('view').textContent='route:'+location.pathname;}\n"
      "document.addEventListener('DOMContentLoaded',()=>{render();"
      "document.getElementById('go').addEventListener('click',(e)=>{e.preventDefault();"
      "history.pushState({},'','/app/route');render();});});\n";

  // The client's home directory is kept apart from the served tree.
  testing::ScopedTempDir home_;
  testing::ScopedTempDir top_;
  std::string site_;
  std::string data_;
  // True only when mknod succeeded. Without that privilege /null-dev is absent, and its probe
  // still expects 404 or 400.
  bool has_device_ = false;
  std::unique_ptr<edge::EdgeServer> edge_;
};

// Each bad invocation must exit 1 and end stderr with its exact message. No run, including the
// missing-directory one, may send an AuthRequest to the edge.
TEST_F(ServeTest, RefusesBadArgumentsBeforeStarting) {
  top_.WriteFile("plain.txt", "x");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"serve"}, "accepts 1 arg(s), received 0"},
      {{"serve", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"serve", top_.path() + "/plain.txt"},
       "static path \"" + top_.path() + "/plain.txt\" is not a directory"},
      {{"serve", site_, "--precompressed", "br", "--precompressed", "br"},
       "static options: precompressed format \"br\" is duplicated"},
      {{"serve", site_, "--precompressed", "zstd"},
       "static options: precompressed[0] must be br or gzip"},
      {{"serve", site_, "--cache-control", "a\nb"},
       "static options: cache_control must be a single valid header line"},
      {{"serve", site_, "--basic-auth", "nocolon"}, "--basic-auth must be user:password"},
  };
  // Pins the table size so that a dropped case is noticed.
  ASSERT_EQ(cases.size(), 7u);
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VANTRO_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A real server URL is given, so a case that wrongly went ahead could reach the edge and show
    // up in the count below.
    argv.insert(argv.end(), {"--server", edge_->ServerURL()});
    auto r = RunProcess(argv, Options());
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(r.err.ends_with("Error: " + c.message + "\n")) << r.err;
  }
  // The message ends with a system stat error, so only its fixed prefix is matched.
  auto missing = RunProcess({VANTRO_BINARY, "serve", "no-such-dir", "--server", edge_->ServerURL()},
                            Options());
  EXPECT_NE(missing.err.find("Error: static directory \"no-such-dir\": stat "), std::string::npos)
      << missing.err;
  EXPECT_EQ(edge_->ReceivedCount(protocol::MessageType::AuthRequest), 0u);
}

// The probes cover several kinds of escape: literal and percent-encoded dot segments in both
// letter cases, encoded slashes and backslashes, and double encoding. They also cover overlong
// UTF-8 dots, embedded NULs, escaping symlinks, a FIFO and a device, dotfiles, and an absolute
// filesystem path.
TEST_F(ServeTest, NothingOutsideTheRootIsEverSent) {
  auto child = StartServe();
  const std::string out = child->Stdout();
  EXPECT_NE(out.find("Serving static files from " + site_ + "\n"), std::string::npos) << out;
  const std::vector<std::string> outside = {
      "/../secret.txt",
      "/../../secret.txt",
      "/sub/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/.%2e/secret.txt",
      "/%2e%2e%2fsecret.txt",
      "/..%2fsecret.txt",
      "/sub%2f..%2f..%2fsecret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "/%252e%252e/secret.txt",
      "/%252e%252e%252fsecret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/%c0%ae%c0%ae%c0%afsecret.txt",
      "/%e0%80%ae%e0%80%ae/secret.txt",
      "/secret.txt%00.html",
      "/sub/ok.txt%00",
      "/link-out",
      "/link-abs",
      "/fifo",
      "/null-dev",
      "/.git/config",
      "/.git",
      "/.env",
      "/sub/../.env",
      "/%2egit/config",
      "/" + top_.path() + "/secret.txt",
  };
  // Pins the probe count so that a dropped path is noticed.
  ASSERT_EQ(outside.size(), 28u);
  for (const auto& path : outside) {
    auto r = Curl(path, {"-i"});
    // Without -f, curl exits 0 on 404, so the status is checked from the head instead.
    ASSERT_EQ(r.exit_code, 0) << path << "\n" << r.Describe();
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 404") || r.out.starts_with("HTTP/1.1 400"))
        << path << "\n"
        << r.out.substr(0, 200);
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << path;
  }
  // A link that stays inside is followed.
  auto in = Curl("/link-in");
  // Without -i the output is the body alone, so the linked file's content must match exactly.
  EXPECT_EQ(in.out, "inside");
  (void)has_device_;
}

TEST_F(ServeTest, RangesAsCurlAsksForThem) {
  auto child = StartServe({"--precompressed", "gzip"});
  const auto size = std::to_string(data_.size());

  // The range 100-199 is 100 bytes: a 206 response whose Content-Range gives the full size of
  // 100000.
  auto one = Curl("/data.bin", {"-i", "-r", "100-199"});
  EXPECT_NE(one.out.find("HTTP/1.1 206"), std::string::npos) << one.out.substr(0, 300);
  EXPECT_NE(one.out.find("Content-Range: bytes 100-199/" + size), std::string::npos);
  EXPECT_TRUE(one.out.ends_with("\r\n\r\n" + data_.substr(100, 100)));

  // Several ranges: a multipart body, parsed part by part.
  auto several = Curl("/data.bin", {"-i", "-r", "0-9,5000-5019,99990-"});
  const auto type_at = several.out.find("multipart/byteranges; boundary=");
  ASSERT_NE(type_at, std::string::npos) << several.out.substr(0, 400);
  // The boundary runs from the parameter's value to the end of that header line.
  const auto boundary_start = type_at + std::string("multipart/byteranges; boundary=").size();
  const std::string boundary =
      several.out.substr(boundary_start, several.out.find("\r\n", boundary_start) - boundary_start);
  // The body starts after the first blank line, which ends the response head.
  const std::string body = several.out.substr(several.out.find("\r\n\r\n") + 4);
  struct Part {
    std::size_t start, length;
  };
  std::size_t at = 0;
  // For example, Part{5000, 20} expects "bytes 5000-5019/100000" and 20 bytes of payload after the
  // part head.
  for (const Part& part : {Part{0, 10}, Part{5000, 20}, Part{99990, 10}}) {
    at = body.find("--" + boundary + "\r\n", at);
    ASSERT_NE(at, std::string::npos);
    const auto head_end = body.find("\r\n\r\n", at);
    const std::string head = body.substr(at, head_end - at);
    EXPECT_NE(head.find("Content-Range: bytes " + std::to_string(part.start) + "-" +
                        std::to_string(part.start + part.length - 1) + "/" + size),
              std::string::npos)
        << head;
    EXPECT_EQ(body.substr(head_end + 4, part.length), data_.substr(part.start, part.length));
    // The next search starts after this part's head, so the same boundary is never found twice.
    at = head_end;
  }
  // After the last part comes the closing delimiter, the boundary followed by "--".
  EXPECT_NE(body.find("--" + boundary + "--\r\n", at), std::string::npos);

  auto unsatisfiable = Curl("/data.bin", {"-i", "-r", "200000-"});
  EXPECT_TRUE(unsatisfiable.out.starts_with("HTTP/1.1 416")) << unsatisfiable.out.substr(0, 200);
  EXPECT_NE(unsatisfiable.out.find("Content-Range: bytes */" + size), std::string::npos);

  // A thousand tiny ranges cost no more than the file.
  std::string tiny;
  // Builds 1000 one-byte ranges: 0-0, 50-50, …, 49950-49950. The check only requires the total
  // download to be no larger than the file.
  for (int i = 0; i < 1000; ++i)
    tiny += (i ? "," : "") + std::to_string(i * 50) + "-" + std::to_string(i * 50);
  // -o /dev/null drops the body, and -w writes the downloaded size, so out is just that number.
  auto many = Curl("/data.bin", {"-r", tiny, "-o", "/dev/null", "-w", "%{size_download}"});
  ASSERT_EQ(many.exit_code, 0) << many.Describe();
  EXPECT_LE(std::stoul(many.out), data_.size());

  // On a precompressed representation the range counts compressed bytes.
  auto gz = Curl("/data.bin", {"-i", "-r", "0-9", "-H", "Accept-Encoding: gzip"});
  EXPECT_NE(gz.out.find("Content-Range: bytes 0-9/5000"), std::string::npos)
      << gz.out.substr(0, 300);
  EXPECT_NE(gz.out.find("Content-Encoding: gzip"), std::string::npos);
  // The .gz file holds plain data_ bytes, so compressed bytes 0-9 equal data_'s first ten.
  EXPECT_TRUE(gz.out.ends_with(data_.substr(0, 10)));
}

TEST_F(ServeTest, SinglePageAppReloadsItsRouteInChromium) {
  // Port 0 lets the system choose the inspector port, which is then read from the banner.
  auto child = StartServe({"--spa", "--inspector-addr", "127.0.0.1:0"});
  // The inspector comes with serve as with http.
  const std::string out = child->Stdout();
  const auto mark = out.find("  Inspect:   http://");
  ASSERT_NE(mark, std::string::npos) << out;
  const auto inspector_start = mark + std::string("  Inspect:   http://").size();
  const std::string inspector =
      out.substr(inspector_start, out.find(' ', inspector_start) - inspector_start);
  // Even under --spa, this missing .js path must still answer 404. It must not be rewritten to the
  // index page as /app/route is.
  auto missing_asset = Curl("/app/missing.js", {"-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(missing_asset.out, "404");
  ProcessOptions o;
  o.timeout = 120s;
  // The browser script reports as JSON. The 120 s process timeout is longer than its own 60000 ms
  // limit.
  auto browser = RunProcess({"node", testing::PeersDir() + "/spa_browser.js", "--url",
                             PublicBase() + "/", "--timeout-ms", "60000"},
                            o);
  ASSERT_EQ(browser.exit_code, 0) << browser.Describe();
  // The non-throwing parse marks bad output as discarded, so the failure shows the raw text
  // instead of an exception.
  auto page = nlohmann::json::parse(browser.out, nullptr, false);
  ASSERT_FALSE(page.is_discarded()) << browser.out;
  EXPECT_EQ(page["first"], "route:/");
  EXPECT_EQ(page["afterClick"], "route:/app/route");
  // After the reload the route text is unchanged and the status is 200, so the server answered
  // /app/route with the index page.
  EXPECT_EQ(page["afterReload"], "route:/app/route");
  EXPECT_EQ(page["reloadStatus"], 200);
  EXPECT_EQ(page["pageErrors"].size(), 0u);

  net::HTTPRequest request;
  request.URL = "http://" + inspector + "/api/entries";
  request.Headers = {{"Host", "localhost"}};
  request.Timeout = std::chrono::seconds(10);
  auto listed = net::PerformHTTP(request);
  ASSERT_TRUE(listed) << listed.error().message();
  // The reload's request for /app/route must appear among the inspector's recorded entries.
  EXPECT_NE(listed->Body.find("/app/route"), std::string::npos) << listed->Body.substr(0, 500);
}

}  // namespace
}  // namespace vantro
