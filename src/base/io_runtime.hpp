// The process-wide I/O runtime: one io_context run by a small pool of threads, started on first
// use. Every network task of the program runs here (each WebSocket on its own strand).
#pragma once

namespace boost::asio {
class io_context;
}

namespace vantro::base {

// Threads that run the io_context once it starts.
inline constexpr int kIoThreads = 2;

// The io_context, started (with kIoThreads threads) on the first call. Handlers never run on the
// calling thread unless it is one of the runtime's own.
boost::asio::io_context& IoContext();

// True on one of the runtime's threads. Blocking waits for work of the runtime (for example a
// synchronous connect) must not be made from there.
bool OnIoThread();

// Stops the runtime: lets go of the work guard, stops the io_context, joins the threads and
// destroys every handler still queued (so coroutine frames release what they hold). The next
// IoContext() call starts a fresh runtime. Meant for program exit and tests; called from one of
// the runtime's own threads it does nothing. Runs by itself at static destruction.
void ShutdownIoRuntime();

}  // namespace vantro::base
