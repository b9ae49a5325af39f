// Waiting for a Context from a coroutine. Kept apart from context.hpp so that code which only
// cancels or polls contexts does not pull in Asio.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"

namespace vantro::base {

// Completes when `ctx` is cancelled (at once if it already is). Supports per-operation
// cancellation, so it can be raced against other work: `co_await (op() ||
// AsyncWaitCancelled(ctx))`. A null context is taken as Background(): the wait then ends only by
// being cancelled itself.
boost::asio::awaitable<void> AsyncWaitCancelled(std::shared_ptr<Context> ctx);

}  // namespace vantro::base
