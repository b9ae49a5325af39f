#include "staticsite/static_origin.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/go_text.hpp"
#include "base/loop_group.hpp"
#include "config/listen_addr.hpp"
#include "config/precompressed.hpp"
#include "net/http_server.hpp"

namespace vantro::staticsite {

// Loops of the origin's own: hashing and reading files blocks, and must not hold up the
// tunnel's loops.
constexpr std::size_t kOriginLoops = 2;

struct staticOrigin::State {
  std::shared_ptr<StaticRoot> root;
  base::LoopGroup loops{kOriginLoops, "static origin"};
  std::unique_ptr<net::HTTPServer> server;  // destroyed before the loops

  std::mutex mu;
  std::optional<Error> serve_failure;  // the serving task's result; one slot

  std::once_flag once;
  Status result;

  Status doClose() {
    // The server stops before the root is released, so no handler can still be reading from the
    // root when it closes.
    server->Close();
    std::optional<Error> failure;
    {
      std::lock_guard lock(mu);
      failure = serve_failure;
    }
    // The root is closed even when serving failed; the serve failure takes precedence over a close
    // error.
    auto root_closed = root->Close();
    if (failure) return Wrap("static server stopped", *failure);
    if (!root_closed) return Wrap("close static directory", root_closed.error());
    return Ok();
  }
};

Result<staticOptions> normalizeStaticOptions(bool spa, const std::string& cache_control,
                                             const std::vector<std::string>& precompressed) {
  if (auto ok = config::validateSingleLine("cache_control", cache_control); !ok) {
    return std::unexpected(ok.error());
  }
  auto formats = config::NormalizePrecompressed(precompressed);
  if (!formats) return std::unexpected(formats.error());
  return staticOptions{.SPA = spa, .CacheControl = cache_control, .Precompressed = *formats};
}

Status staticOrigin::Close() {
  // An origin that prepareStaticOrigin never filled in has nothing to close.
  if (!state_) return Ok();
  // The first call stores its result, and every later call returns that same stored Status.
  std::call_once(state_->once, [&] { state_->result = state_->doClose(); });
  return state_->result;
}

Status Close(const std::shared_ptr<staticOrigin>& origin) {
  return origin ? origin->Close() : Ok();
}

Result<std::shared_ptr<staticOrigin>> prepareStaticOrigin(const std::string& directory,
                                                          const staticOptions& options,
                                                          StaticOriginTimings timings) {
  // Options are normalised again even when the caller built them, and the normalised copy is the
  // one given to the handler.
  auto normalized =
      normalizeStaticOptions(options.SPA, options.CacheControl, options.Precompressed);
  if (!normalized) return Wrap("static options", normalized.error());

  std::error_code ec;
  const auto absolute = std::filesystem::absolute(directory, ec);
  if (ec) {
    return Wrap("resolve static directory", Error(ec.message(), ErrorKind::Generic, ec));
  }
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) {
    return Wrap(fmt::format("static directory {}", base::Quote(directory)),
                base::OSError("stat", absolute.string(), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("static path {} is not a directory", base::Quote(directory)));
  }
  auto root = StaticRoot::Open(absolute.string());
  if (!root) {
    return Wrap(fmt::format("open static directory {}", base::Quote(directory)), root.error());
  }

  auto state = std::make_shared<staticOrigin::State>();
  state->root = *root;
  // The loops are started before the server is built on them.
  state->loops.Run();
  net::HTTPServerTimings server_timings{.ReadTimeout = timings.HeaderReadTimeout,
                                        .WriteTimeout = std::chrono::nanoseconds(0),
                                        .IdleTimeout = timings.IdleTimeout};
  // The handler and State share ownership of the same root.
  state->server = std::make_unique<net::HTTPServer>(staticHandler(*root, std::move(*normalized)),
                                                    server_timings, state->loops);
  // Port 0 lets the system pick a free port, which comes back in the returned address.
  auto addr = state->server->Listen("127.0.0.1:0");
  if (!addr) {
    (void)state->root->Close();
    return Wrap("start static server", addr.error());
  }
  // A weak pointer, because State owns the server that holds this callback; a strong pointer would
  // keep State alive forever.
  std::weak_ptr<staticOrigin::State> weak = state;
  state->server->Serve([weak](const Error& err) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      // Only the first reported error is kept.
      if (!s->serve_failure) s->serve_failure = err;
    }
  });
  auto origin = std::make_shared<staticOrigin>();
  origin->Addr = *addr;
  origin->state_ = std::move(state);
  return origin;
}

Status withStaticServerOptions(const std::string& directory, const staticOptions& options,
                               const std::function<Status(const std::string& addr)>& body) {
  auto origin = prepareStaticOrigin(directory, options);
  if (!origin) return std::unexpected(origin.error());
  auto result = body((*origin)->Addr);
  // Close runs even when the body failed, so the origin never outlives the call.
  auto closed = (*origin)->Close();
  if (!result) return result;
  return closed;
}

}  // namespace vantro::staticsite
