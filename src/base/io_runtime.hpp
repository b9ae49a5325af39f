// The process-wide I/O runtime: a few event loops (one io_context each, run by one thread of its
// own; one per core by default), started on first use.
//
// Shared nothing on the data path: a WebSocket slot is created on one loop, and every stream
// pinned to it (a forwarded connection, a proxied request) is created on the loop that reads
// the slot, so a frame never changes threads between the network and the local service. State
// crosses loops only at setup and tear-down.
#pragma once

#include <cstddef>

namespace boost::asio {
class io_context;
}

namespace vantro::base {

// Loops started when the runtime starts (DefaultLoopCount of loop_group.hpp).
std::size_t IoLoopCount();

// The first loop, started (with the others) on the first call: for work that belongs to no
// stream in particular. Handlers never run on the calling thread unless it is a loop's own.
boost::asio::io_context& IoContext();

// The next loop in turn, for a new slot (or anything else that should spread over the cores).
boost::asio::io_context& NextIoLoop();

// The loop whose thread is calling, so that a stream set up from a slot's reader stays on that
// slot's loop; NextIoLoop() when called from any other thread.
boost::asio::io_context& ThisIoLoop();

// True on one of the runtime's threads. Blocking waits for work of the runtime (for example a
// synchronous connect) must not be made from there.
bool OnIoThread();

// Stops the runtime: lets go of the work guards, stops the loops, joins the threads and destroys
// every handler still queued (so coroutine frames release what they hold). The next IoContext()
// call starts a fresh runtime. Meant for program exit and tests; called from one of the
// runtime's own threads it does nothing. Runs by itself at static destruction.
void ShutdownIoRuntime();

}  // namespace vantro::base
