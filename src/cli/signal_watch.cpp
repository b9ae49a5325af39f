#include "cli/signal_watch.hpp"

#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "base/io_runtime.hpp"

namespace vantro::cli {

struct SignalWatch::Impl {
  Impl(std::initializer_list<int> signals, std::function<void(int)> handler)
      : set(boost::asio::make_strand(base::IoContext())), on_signal(std::move(handler)) {
    for (int sig : signals) set.add(sig);
    arm();
  }
  void arm() {
    set.async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;  // cancelled: the watch is going away
      on_signal(sig);
      arm();
    });
  }
  boost::asio::signal_set set;
  std::function<void(int)> on_signal;
};

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void(int)> on_signal)
    : impl_(std::make_unique<Impl>(signals, std::move(on_signal))) {}

SignalWatch::~SignalWatch() {
  // The handler runs on the I/O runtime; cancel there and wait, so it never sees a dead owner.
  std::promise<void> done;
  boost::asio::post(impl_->set.get_executor(), [&] {
    boost::system::error_code ignored;
    impl_->set.cancel(ignored);
    impl_->set.clear(ignored);
    done.set_value();
  });
  done.get_future().wait();
  impl_.reset();
}

}  // namespace vantro::cli
