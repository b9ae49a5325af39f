#include "base/context_async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantro::base {

namespace asio = boost::asio;

// The cancel callback may run on any thread, while the coroutine may be resumed on another, so
// the signal goes through a concurrent channel (every operation under its own lock) rather than
// through a timer, whose cancel() is not safe against concurrent use. The callback holds only a
// weak pointer, so a finished wait leaves nothing behind.
asio::awaitable<void> AsyncWaitCancelled(std::shared_ptr<Context> ctx) {
  if (!ctx) ctx = Context::Background();  // never fires: only the wait's own cancellation ends it
  if (ctx->Cancelled()) co_return;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  Context::Subscription sub = ctx->OnCancel([weak = std::weak_ptr<Signal>(signal)] {
    if (auto s = weak.lock()) s->try_send(boost::system::error_code{});
  });
  // Completes with success when signalled, or with an error when this wait itself is cancelled.
  (void)co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vantro::base
