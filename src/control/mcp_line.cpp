// The line transport: an accepting thread, a short-lived thread per new
// connection while it proves itself, and the served connection's message
// loop on the thread of the connection that won.
#include "control/mcp_line.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/text.h"

namespace control::mcp {

namespace {

constexpr std::size_t kTokenLineLimit = 200;
// Connections still proving themselves at once; a newcomer beyond these
// pushes out the oldest (each of them lasts 5 s at most anyway).
constexpr std::size_t kMaxWaiting = 32;

}  // namespace

bool authenticate(net::Stream& stream, std::string_view token, std::chrono::milliseconds timeout) {
  std::string line;
  auto end = stream.read_line(line, kTokenLineLimit, net::Clock::now() + timeout);
  // A first line cut short by the end of the stream still counts, as long
  // as something came.
  if (end != net::ReadEnd::complete && !(end == net::ReadEnd::end && !line.empty())) return false;
  if (!base::text::is_valid_utf8(line)) return false;
  return net::same_secret(token, base::text::trim_ascii_end(line));
}

struct LineServer::Shared {
  Shared(std::unique_ptr<net::Listener> listener_in, std::string token_in, Handler handler_in)
      : listener(std::move(listener_in)),
        token(std::move(token_in)),
        handler(std::move(handler_in)) {}

  std::unique_ptr<net::Listener> listener;
  const std::string token;
  const Handler handler;
  net::Crew crew{kMaxWaiting};
  std::mutex mutex;
  bool served = false;
  std::atomic<bool> finished{false};
};

namespace {

using Shared = LineServer::Shared;

void serve_messages(Shared& shared, net::Stream& stream) {
  std::string line;
  for (;;) {
    line.clear();
    auto end = stream.read_line(line, kMaxMessageLine, std::nullopt);
    bool last = end != net::ReadEnd::complete;
    if (last && (end != net::ReadEnd::end || line.empty())) return;
    // A line that is not exactly one JSON value is skipped without a word.
    if (auto message = base::json::parse_strict(line)) {
      if (auto reply = shared.handler(*message)) {
        std::string text = reply_text(*reply, line);
        text.push_back('\n');
        if (!stream.write_all(text)) return;
      }
    }
    if (last) return;
  }
}

void run_connection(const std::shared_ptr<Shared>& shared,
                    const std::shared_ptr<net::Stream>& stream) {
  bool chosen = false;
  if (authenticate(*stream, shared->token)) {
    std::lock_guard lock(shared->mutex);
    if (!shared->served && !shared->crew.ended()) chosen = shared->served = true;
  }
  if (!chosen) {
    stream->shut_down();
    shared->crew.release(stream);
    return;
  }
  // One task, one served connection: nobody else can connect from now on.
  shared->crew.settle(stream);
  shared->listener->shut_down();
  serve_messages(*shared, *stream);
  stream->shut_down();
  shared->crew.release(stream);
  shared->finished = true;
  shared->crew.end();
}

void accept_connections(const std::shared_ptr<Shared>& shared) {
  while (auto accepted = shared->listener->accept()) {
    std::shared_ptr<net::Stream> stream(std::move(accepted));
    if (!shared->crew.admit(stream)) break;
    if (!shared->crew.spawn([shared, stream] { run_connection(shared, stream); })) {
      stream->shut_down();
      shared->crew.release(stream);
    }
  }
  // Accepting failed before anyone was served: the server is done.
  std::lock_guard lock(shared->mutex);
  if (!shared->served) shared->finished = true;
}

}  // namespace

LineServer::LineServer(std::unique_ptr<net::Listener> listener, std::string token, Handler handler)
    : shared_(std::make_shared<Shared>(std::move(listener), std::move(token), std::move(handler))) {
  if (!shared_->crew.spawn([shared = shared_] { accept_connections(shared); }))
    shared_->finished = true;
}

LineServer::~LineServer() { end(); }

void LineServer::end() {
  shared_->crew.end();
  shared_->listener->shut_down();
  shared_->finished = true;
  shared_->crew.wait_idle(std::chrono::seconds(2));
}

bool LineServer::finished() const { return shared_->finished; }

}  // namespace control::mcp
