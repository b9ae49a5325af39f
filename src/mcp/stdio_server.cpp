/*
 * Runs the MCP session over two file descriptors: Serve polls the input into newline-terminated
 * lines, a Session parses and dispatches each, and answers go out as one JSON text per line.
 * Everything but tools/call is answered on the reader thread; a tools/call starts a worker thread
 * registered under the id's JSON text, which answers later through Resolve. Members of a batch
 * share a Batch counter, so the combined array is written by whichever thread resolves the last
 * member. Writes are serialised by write_mu_; the first write failure cancels the session context,
 * which wakes the poll through WakePipe and ends the loop, and Serve joins all workers before
 * returning.
 */
#include "mcp/stdio_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/env.hpp"
#include "base/json_error.hpp"
#include "base/json_html.hpp"

namespace vantro::mcp {
namespace {

using nlohmann::json;

json Response(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json ErrorResponse(const json& id, int code, std::string message) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", json{{"code", code}, {"message", std::move(message)}}}};
}

// Compared before parsing, so a deeply nested line never reaches the parser.
constexpr std::size_t kMaxNesting = 1000;

// Null, booleans, arrays and objects are refused; a message carrying one is answered with a null
// id.
bool IsValidID(const json& id) {
  return id.is_string() || id.is_number();
}

// A pipe that wakes the reader's poll when the session stops. Shared with the stop callback,
// which may run on another thread while Serve is returning.
struct WakePipe {
  // Both stay -1 when pipe2 fails; Serve checks read_fd and refuses to run.
  int read_fd = -1;
  int write_fd = -1;
  WakePipe() {
    int fds[2];
    // Non-blocking so Wake can never block; the byte is never read, since the loop leaves at its
    // first cancellation check.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_fd = fds[0];
      write_fd = fds[1];
    }
  }
  ~WakePipe() {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
  }
  // The write result is ignored: if the pipe were full it is already readable, so poll wakes
  // anyway.
  void Wake() const {
    const char byte = 1;
    (void)!::write(write_fd, &byte, 1);
  }
};

}  // namespace

class StdioServer::Session {
 public:
  // ctx_ is a child of `stop`, cancelled also by a write failure, and the parent of every call's
  // context.
  Session(const StdioServer& server, int out_fd, const std::shared_ptr<base::Context>& stop)
      : server_(server), out_fd_(out_fd), ctx_(base::Context::WithCancel(stop)) {}

  const std::shared_ptr<base::Context>& Context() const { return ctx_; }

  void HandleLine(std::string_view raw) {
    const std::string line = base::TrimSpace(raw);
    // Blank lines, including a trailing one at end of input, are skipped without an answer.
    if (line.empty()) return;
    // Copying and comparing values recurses once per level; no real message nests deeply.
    if (base::JSONNestsDeeperThan(line, kMaxNesting)) {
      // No id could be read, so the error carries a null id.
      Write(ErrorResponse(nullptr, kParseError,
                          "Parse error: nested deeper than " + std::to_string(kMaxNesting)));
      return;
    }
    // Parsing without exceptions: invalid text yields a discarded value instead of throwing.
    const json message = json::parse(line, nullptr, false);
    if (message.is_discarded()) {
      Write(ErrorResponse(nullptr, kParseError, "Parse error"));
      return;
    }
    if (!message.is_array()) {
      // A single message has no batch, so a tools/call answer is written by its worker directly.
      if (auto answer = Dispatch(message, nullptr)) Write(*answer);
      return;
    }
    if (message.empty()) {
      Write(ErrorResponse(nullptr, kInvalidRequest, "Invalid Request: empty batch"));
      return;
    }
    // pending starts at the element count so no Resolve can send the array early. For [ping,
    // notification, tools/call] it starts at 3; ping and the notification bring it to 1 inline,
    // and the worker's answer brings it to 0 and sends an array of two.
    auto batch = std::make_shared<Batch>();
    batch->pending = message.size();
    for (const json& element : message) {
      bool deferred = false;
      auto answer = Dispatch(element, batch, &deferred);
      // Resolved even when the answer is empty, so a notification still counts down the batch.
      if (!deferred) Resolve(batch, std::move(answer));
    }
  }

  void OversizedLine() {
    // Serve skips the rest of the line; the error has a null id since none could be read.
    Write(ErrorResponse(nullptr, kParseError,
                        "Parse error: message longer than " +
                            std::to_string(server_.limits_.MaxLineBytes) + " bytes"));
  }

  // Waits for every call thread to end.
  void JoinAll() {
    // Workers are swapped out under mu_ and joined without it, because each worker takes mu_ as
    // its last step; joining under the lock would deadlock.
    std::map<std::uint64_t, std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
      finished_.clear();
    }
    for (auto& [seq, worker] : workers) worker.join();
  }

  std::optional<Error> WriteError() const {
    std::lock_guard lock(write_mu_);
    return write_error_;
  }

 private:
  // Shared by the reader and the workers of one batch; mu guards pending and answers.
  struct Batch {
    std::mutex mu;
    std::size_t pending = 0;
    json answers = json::array();
  };

  struct Call {
    std::shared_ptr<base::Context> ctx;
    // Set by a client cancel so the worker drops its answer.
    bool cancelled = false;
  };

  // The answer to one message, or nothing (notifications, responses, and tool calls, which
  // answer from their own thread: `*deferred` is then set).
  std::optional<json> Dispatch(const json& message, const std::shared_ptr<Batch>& batch,
                               bool* deferred = nullptr) {
    if (!message.is_object()) {
      // A non-object, such as a number inside a batch, is answered with a null id.
      return ErrorResponse(nullptr, kInvalidRequest, "Invalid Request");
    }
    const bool has_id = message.contains("id");
    const json id = has_id && IsValidID(message["id"]) ? message["id"] : json(nullptr);
    const auto method_it = message.find("method");
    if (method_it == message.end()) {
      // A response from the client: we send no requests, so there is nothing to match it with.
      if (message.contains("result") || message.contains("error")) return std::nullopt;
      return ErrorResponse(id, kInvalidRequest, "Invalid Request");
    }
    const auto version = message.find("jsonrpc");
    // Only the string "2.0" qualifies; a number 2 or 2.0 does not.
    const bool versioned = version != message.end() && *version == "2.0";
    if (!method_it->is_string() || !versioned || (has_id && !IsValidID(message["id"]))) {
      // A broken notification cannot be answered: it has no id.
      if (!has_id) return std::nullopt;
      // When several things are wrong, the version is named first, then the method, then the id.
      std::string why = !versioned                ? "jsonrpc must be \"2.0\""
                        : !method_it->is_string() ? "method must be a string"
                                                  : "id must be a string or a number";
      return ErrorResponse(id, kInvalidRequest, "Invalid Request: " + why);
    }
    const std::string& method = method_it->get_ref<const std::string&>();
    json params = message.value("params", json(nullptr));
    // Missing or null params become an empty object; other non-objects are refused below for
    // requests, while notifications ignore them.
    if (params.is_null()) params = json::object();

    if (!has_id) {
      // Of all notifications, only a cancel acts; a malformed one is silently ignored.
      if (method == "notifications/cancelled" && params.is_object()) {
        Cancel(params.value("requestId", json(nullptr)));
      }
      return std::nullopt;  // initialized and every other notification need nothing
    }
    if (!params.is_object()) {
      return ErrorResponse(id, kInvalidParams, "Invalid params: params must be an object");
    }
    if (method == "initialize") {
      if (batch) {
        return ErrorResponse(id, kInvalidRequest,
                             "Invalid Request: initialize must not be part of a batch");
      }
      const auto asked = params.find("protocolVersion");
      if (asked == params.end() || !asked->is_string()) {
        return ErrorResponse(id, kInvalidParams,
                             "Invalid params: protocolVersion must be a string");
      }
      // An unknown version is answered with kProtocolVersions[0]; whether to go on is the client's
      // choice.
      const bool known = std::find(kProtocolVersions.begin(), kProtocolVersions.end(),
                                   asked->get<std::string>()) != kProtocolVersions.end();
      return Response(
          id, json{{"protocolVersion", known ? asked->get<std::string>() : kProtocolVersions[0]},
                   {"capabilities", json{{"tools", json{{"listChanged", true}}}}},
                   {"serverInfo",
                    json{{"name", server_.info_.Name}, {"version", server_.info_.Version}}}});
    }
    if (method == "ping") return Response(id, json::object());
    if (method == "tools/list") return Response(id, json{{"tools", server_.ListTools()}});
    if (method == "tools/call") return StartCall(id, params, batch, deferred);
    return ErrorResponse(id, kMethodNotFound, "Method not found: " + method);
  }

  std::optional<json> StartCall(const json& id, const json& params,
                                const std::shared_ptr<Batch>& batch, bool* deferred) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      return ErrorResponse(id, kInvalidParams, "Invalid params: name must be a string");
    }
    const auto& wanted = name->get_ref<const std::string&>();
    const auto tool = std::find_if(server_.tools_.begin(), server_.tools_.end(),
                                   [&](const Tool& t) { return t.Name == wanted; });
    if (tool == server_.tools_.end()) {
      return ErrorResponse(id, kInvalidParams, "Unknown tool: " + name->get<std::string>());
    }
    CallToolRequest request{.Name = tool->Name};
    // A null "arguments" counts as absent, leaving the empty object.
    if (const auto args = params.find("arguments"); args != params.end() && !args->is_null()) {
      if (!args->is_object()) {
        return ErrorResponse(id, kInvalidParams, "Invalid params: arguments must be an object");
      }
      request.Arguments = *args;
    }

    // Keys are the dumped id, so string "1" and number 1 are different calls.
    const std::string key = id.dump();
    auto ctx = base::Context::WithCancel(ctx_);
    // Held through the duplicate check, the limit check, reaping and registration, so two
    // tools/call messages cannot both pass the checks.
    std::lock_guard lock(mu_);
    if (calls_.contains(key)) {
      return ErrorResponse(id, kInvalidRequest,
                           "Invalid Request: id is already used by a call in flight");
    }
    // Counts registered calls, not threads; a worker leaves calls_ before it answers.
    if (calls_.size() >= server_.limits_.MaxConcurrentCalls) {
      return ErrorResponse(id, kServerBusy, "Server busy: too many tool calls in flight");
    }
    // Workers listed in finished_ have already resolved, so joining only waits for their threads
    // to return.
    for (std::uint64_t seq : finished_) {
      auto it = workers_.find(seq);
      if (it != workers_.end()) {
        it->second.join();  // it has already answered; this only reaps it
        workers_.erase(it);
      }
    }
    finished_.clear();
    // Registered before the thread starts, so the worker's lookup of its key always finds it.
    calls_.emplace(key, Call{ctx, false});
    const std::uint64_t seq = next_seq_++;
    // The thread captures `this`; Serve's JoinAll keeps the Session alive until every worker ends.
    workers_.emplace(seq, std::thread([this, seq, key, id, ctx, batch, handler = tool->Handler,
                                       request = std::move(request)] {
                       json answer = RunCall(handler, ctx, request, id);
                       bool cancelled = false;
                       {
                         std::lock_guard done(mu_);
                         auto it = calls_.find(key);
                         // A stopped session answers nothing more.
                         cancelled = it->second.cancelled || ctx_->Cancelled();
                         calls_.erase(it);
                       }
                       // Called after releasing mu_; an empty answer still counts down a batch.
                       Resolve(batch, cancelled ? std::nullopt : std::optional<json>(answer));
                       std::lock_guard done(mu_);
                       // Recorded last, after the answer, so reaping never joins a thread that
                       // still has work.
                       finished_.push_back(seq);
                     }));
    if (deferred) *deferred = true;
    return std::nullopt;
  }

  // Only exceptions derived from std::exception become internal-error answers.
  static json RunCall(const ToolHandler& handler, const std::shared_ptr<base::Context>& ctx,
                      const CallToolRequest& request, const json& id) {
    try {
      ToolResult result = handler(ctx, request);
      return Response(
          id,
          json{{"content", json::array({json{{"type", "text"}, {"text", std::move(result.Text)}}})},
               {"isError", result.IsError}});
    } catch (const std::exception& e) {
      return ErrorResponse(id, kInternalError, std::string("Internal error: ") + e.what());
    }
  }

  void Cancel(const json& request_id) {
    // The id must match in type as well as value, since calls_ is keyed by the dumped text.
    if (!IsValidID(request_id)) return;
    std::shared_ptr<base::Context> ctx;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(request_id.dump());
      if (it == calls_.end()) return;  // already answered, or never ours
      it->second.cancelled = true;
      ctx = it->second.ctx;
    }
    // Only the context is cancelled; the handler may run on, but its answer is dropped.
    ctx->Cancel();
  }

  // Sends an answer, or adds it to its batch, which goes out once every member is resolved.
  void Resolve(const std::shared_ptr<Batch>& batch, std::optional<json> answer) {
    // Outside a batch an empty answer writes nothing.
    if (!batch) {
      if (answer) Write(*answer);
      return;
    }
    json complete;
    {
      std::lock_guard lock(batch->mu);
      if (answer) batch->answers.push_back(std::move(*answer));
      // A batch of only notifications and responses writes nothing at all once pending reaches 0.
      if (--batch->pending > 0 || batch->answers.empty()) return;
      complete.swap(batch->answers);
    }
    Write(complete);
  }

  // The whole line is written under write_mu_, so answers from different threads never interleave.
  void Write(const json& message) {
    const std::string text = base::DumpJSONHTMLSafe(message) + "\n";
    {
      std::lock_guard lock(write_mu_);
      // After the first failure every later answer is silently dropped.
      if (write_error_) return;
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(out_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write is treated as EIO so the loop cannot spin.
        if (n <= 0) {
          const std::error_code code(n < 0 ? errno : EIO, std::generic_category());
          write_error_ = Error("write standard output: " + code.message(), ErrorKind::Closed, code);
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      if (!write_error_) return;
    }
    // Called after releasing write_mu_; cancelling the session wakes the poll and cancels every
    // call.
    ctx_->Cancel();  // nobody reads our answers any more
  }

  const StdioServer& server_;
  const int out_fd_;
  const std::shared_ptr<base::Context> ctx_;

  std::mutex mu_;
  std::map<std::string, Call> calls_;             // by the id's JSON text; guarded by mu_
  std::map<std::uint64_t, std::thread> workers_;  // guarded by mu_
  std::vector<std::uint64_t> finished_;           // workers that have answered; guarded by mu_
  std::uint64_t next_seq_ = 1;                    // guarded by mu_

  mutable std::mutex write_mu_;
  std::optional<Error> write_error_;  // guarded by write_mu_
};

StdioServer::StdioServer(ServerInfo info, ServerLimits limits)
    : info_(std::move(info)), limits_(limits) {}

StdioServer::~StdioServer() = default;

void StdioServer::AddTool(Tool tool) {
  // Not synchronised with calls; workers read tools_ while Serve runs.
  tools_.push_back(std::move(tool));
}

json StdioServer::ListTools() const {
  json tools = json::array();
  for (const Tool& tool : tools_) {
    json properties = json::object();
    json required = json::array();
    for (const ToolParam& p : tool.Params) {
      properties[p.Name] = json{{"type", p.Type}, {"description", p.Description}};
      if (p.Required) required.push_back(p.Name);
    }
    json schema{{"type", "object"}, {"properties", std::move(properties)}};
    // "required" is left out when no parameter is required.
    if (!required.empty()) schema["required"] = std::move(required);
    tools.push_back(json{{"name", tool.Name},
                         {"description", tool.Description},
                         {"inputSchema", std::move(schema)},
                         {"annotations", json{{"readOnlyHint", tool.Hints.ReadOnly},
                                              {"destructiveHint", tool.Hints.Destructive},
                                              {"idempotentHint", tool.Hints.Idempotent},
                                              {"openWorldHint", tool.Hints.OpenWorld}}}});
  }
  return tools;
}

Status StdioServer::Serve(int in_fd, int out_fd, const std::shared_ptr<base::Context>& stop) {
  // Held by shared pointer because the stop callback captures it.
  auto wake = std::make_shared<WakePipe>();
  if (wake->read_fd < 0) {
    return Fail("create wake-up pipe: " + std::generic_category().message(errno));
  }
  // Without `stop` the session uses Background, so only end of input or a write failure ends it.
  Session session(*this, out_fd, stop ? stop : base::Context::Background());
  // Any cancellation of the session, from `stop` or a failed write, writes to the wake pipe so the
  // blocking poll returns.
  base::Context::Subscription on_stop = session.Context()->OnCancel([wake] { wake->Wake(); });

  std::optional<Error> read_error;
  std::string line;
  bool discarding = false;  // inside a line that is already too long
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake->read_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = Error("poll standard input: " + std::generic_category().message(errno));
      break;
    }
    // Checked before the input, so a stop wins over input that is still waiting.
    if (session.Context()->Cancelled()) break;
    // A hang-up also sets revents, so a closed input reaches read and is seen as end of input.
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
    if (n < 0) {
      // EAGAIN happens only if in_fd is non-blocking; the loop then polls again.
      if (errno == EINTR || errno == EAGAIN) continue;
      const std::error_code code(errno, std::generic_category());
      read_error = Error("read standard input: " + code.message(), ErrorKind::Generic, code);
      break;
    }
    if (n == 0) {
      // Text after the last newline is handled unless it already overflowed.
      if (!discarding) session.HandleLine(line);  // a last line without its newline
      break;
    }
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      if (!discarding) {
        // With MaxLineBytes 10, 8 kept bytes plus a 5-byte piece make 13, so the line is reported
        // once and everything up to its newline is skipped.
        if (line.size() + piece.size() > limits_.MaxLineBytes) {
          session.OversizedLine();
          discarding = true;
          // Swapping with an empty string frees the buffer, which clear would keep.
          std::string().swap(line);
        } else {
          line.append(piece);
        }
      }
      // A piece without a newline stays in `line` and is continued by the next read.
      if (newline == std::string_view::npos) break;
      if (!discarding) session.HandleLine(line);
      line.clear();
      // Every newline ends discarding, so the next line is read normally.
      discarding = false;
      chunk.remove_prefix(newline + 1);
    }
  }

  // After the end of input the calls in flight still answer; a stop meanwhile cancels them.
  session.JoinAll();
  // Unsubscribed only after the joins, so a stop during that wait still wakes the pipe, which the
  // callback's copy of the shared pointer keeps alive.
  on_stop.Unsubscribe();
  // A read error is reported before a write error when both happened.
  if (read_error) return std::unexpected(*read_error);
  if (auto write_error = session.WriteError()) return std::unexpected(*write_error);
  return Ok();
}

}  // namespace vantro::mcp
