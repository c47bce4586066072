// The line transport of the screen tools: newline-delimited JSON-RPC over
// TCP on 127.0.0.1, reached by an agent on this computer through the relay
// (`tarvik --screen-tools PORT`). The first line of a connection must be the
// task's token, within 5 s and 200 bytes. The first connection to prove
// itself is served, alone, for the rest of the task: the listener closes at
// that moment, so any later attempt is refused by the system. Its messages
// are handled strictly one after another, each reply written before the next
// line is read. Nothing of this transport is logged or answered on failure.
//
// Created and ended by the thread that runs the task; it serves on threads
// of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/mcp.h"
#include "control/net.h"

namespace control::mcp {

// The longest message line a served client may send, its line end included.
// A longer line ends the connection: the stream can no longer be trusted to
// be in step with its replies.
inline constexpr std::size_t kMaxMessageLine = 1024 * 1024 + 2;

// Reads the first line of a new connection and answers whether it is the
// token: at most 200 bytes, line feed included, within `timeout` (5 s);
// trailing white space is dropped, leading white space is not.
bool authenticate(net::Stream& stream, std::string_view token,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

class LineServer {
 public:
  // Starts listening on `listener` at once.
  LineServer(std::unique_ptr<net::Listener> listener, std::string token, Handler handler);
  // Ends the server (see `end`).
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Ends the server: stops listening, closes every connection and waits a
  // little for its threads. A tool call still running is left to return by
  // itself (the ended task ends it); its reply goes nowhere.
  void end();
  // True once the server is done: its served client went away, or it was
  // ended.
  bool finished() const;

  // What the server's threads share with it; opaque outside its source.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace control::mcp
