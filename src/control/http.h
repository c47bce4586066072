// The HTTP transport of the screen tools, for an agent on the user's own
// server that reaches this computer through an SSH tunnel: a small subset of
// HTTP/1.1 on 127.0.0.1 in which every request is one JSON-RPC message in a
// POST body carrying the task's token as a bearer token, and every response
// carries the handler's optional reply.
//
// The port can be reached from any web page in the user's browser, so a
// request with an `Origin` header, or whose `Host` is not 127.0.0.1 or
// localhost, is refused ("403 Forbidden") before anything else. A new
// connection must send its request line within 30 s and every later header
// line within 30 s of its start. At most 16 connections that have sent an
// authorised request are open at once; connections still waiting to do so
// are not counted (the oldest of too many is pushed out instead), so that
// unauthenticated clients cannot lock the agent out. Only one message is
// handled at a time across the server, in the order the callers asked.
//
// Created and ended by the thread that runs the task; it serves on threads
// of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "control/mcp.h"
#include "control/net.h"

namespace control::http {

inline constexpr std::size_t kMaxHead = 16384;
inline constexpr std::size_t kMaxBody = 1048576;
inline constexpr std::size_t kMaxConnections = 16;

class Server {
 public:
  // Starts accepting on `listener` at once.
  Server(std::unique_ptr<net::Listener> listener, std::string token, mcp::Handler handler);
  // Ends the server (see `end`).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, closes every connection and waits a little for the
  // threads. A tool call still running returns by itself (the ended task
  // ends it); its response goes nowhere.
  void end();

  // What the server's threads share with it; opaque outside its source.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace control::http
