// The link to one outside coding agent: a child process that speaks the
// Agent Client Protocol (JSON-RPC 2.0, one JSON value per line) on its
// standard input and output. This layer starts the process in a group of its
// own, reads its output into a queue, keeps the newest lines of its error
// output, writes requests, notifications and responses, waits for the answer
// to one request, and ends the process with its whole group.
//
// Every failure is one `Failure`: either a clause about the agent ("it
// stopped unexpectedly") or the JSON-RPC error the agent answered with. Only
// the wording layer (failures.h) makes a sentence of it, with the agent's
// name in front.
//
// A `Connection` has exactly one holder, which makes its calls one at a time
// from whatever thread it runs on; only `wake` may be called from another
// thread. Its waits block the calling thread, so holders run on workers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "agents/launch.h"
#include "base/json.h"
#include "base/process.h"

namespace agents::acp {

using base::json::Json;

// The JSON-RPC error object of an answer.
struct RpcError {
  // Its "message" ("unknown error" when it has none), with the "details" of
  // its "data" appended after ": " when there are any.
  std::string message;
  // Its "code" when that is a whole number within 64 bits, else 0.
  std::int64_t code = 0;

  // Reads the value of an answer's "error" member, whatever it holds.
  static RpcError from_value(const Json& error);

  bool operator==(const RpcError&) const = default;
};

// Why an exchange with an agent failed.
class Failure {
 public:
  // A clause about the agent: lower-case first letter, no final full stop.
  static Failure text(std::string clause);
  // The agent answered a request with an error.
  static Failure rpc(RpcError error);

  bool is_text() const { return std::holds_alternative<std::string>(value_); }
  // The clause; empty for an error answer.
  const std::string& clause() const;
  // The error answer; nothing for a clause.
  const RpcError* error() const { return std::get_if<RpcError>(&value_); }

  // Whether the agent asks the user to sign in: an error answer with code
  // -32000 whose message, lower-cased, contains "auth".
  bool asks_to_sign_in() const;

  bool operator==(const Failure&) const = default;

 private:
  explicit Failure(std::variant<std::string, RpcError> value) : value_(std::move(value)) {}
  std::variant<std::string, RpcError> value_;
};

// A value, or the failure of the exchange that should have produced it.
template <class T>
using Expected = std::expected<T, Failure>;

inline std::unexpected<Failure> failed(Failure failure) {
  return std::unexpected<Failure>(std::move(failure));
}

// The clause of a wait given up because its stop token fired. Holders that
// pass a stop token look at the token, not at this text, to tell a stop from
// a failure; it is never shown.
inline constexpr std::string_view kAbandoned = "it was stopped while it was being waited for";

// The clause of a write that an agent told to stop never took.
inline constexpr std::string_view kNotReading =
    "it stopped reading what was sent to it and did not stop when asked, so it was closed";

// Newest error-output lines kept for `stopped`.
inline constexpr std::size_t kErrorLinesKept = 20;
// Characters of the last error line that a failure quotes.
inline constexpr std::size_t kQuotedErrorChars = 300;
// The time every request but the prompt gets for its answer.
inline constexpr std::chrono::seconds kCallTime{90};
// How long an agent gets to exit after its input is closed.
inline constexpr std::chrono::seconds kCloseGrace{2};

// What `next` found.
struct Incoming {
  enum class Kind {
    kMessage,  // `message` holds the next value the agent wrote
    kEnded,    // the agent's output has ended and every message was taken
    kWaiting,  // nothing yet: the deadline passed, the stop token fired, or `wake` was called
  };
  Kind kind = Kind::kWaiting;
  Json message;
};

// The clause for an agent whose process is gone: "it stopped" with how it
// ended when that is known (" with exit status 3", " on signal 9"), then
// ". Last message: " and the first `kQuotedErrorChars` characters of its
// newest non-blank error line, or " unexpectedly" without one.
std::string stopped_clause(const std::optional<base::process::Exit>& exit,
                           const std::optional<std::string>& last_line);

// One line of an agent's output read as a message, the way the protocol's
// own SDKs read it: any JSON value, a key named twice in an object taking the
// last value, nothing nested deeper than the program's JSON depth limit and
// no more values than a server's reply may hold (`base::json::kMaxValues`).
// Nothing when the line is not such a value.
std::optional<Json> read_message(std::string_view line);

class Connection {
 public:
  // Starts the agent `spec` describes (its program, arguments and
  // environment, plus NoDefaultCurrentDirectoryInExePath=1) in the home
  // folder, as the leader of a new process group, with all three standard
  // streams piped; they end with the agent (`StreamsEnd::kWithChild`).
  // Does not wait for it to be ready.
  static Expected<Connection> spawn(const LaunchSpec& spec);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Dropping a connection without `shutdown` kills the agent's whole
  // process group at once, without a grace period.
  ~Connection();

  // Writes one value as one compact line. A failed write is `stopped()`.
  // When a stop given to `bound_writes` has fired and a write still cannot
  // finish within its grace (the agent no longer reads), the agent's whole
  // process group is ended and the write fails with `kNotReading`.
  Expected<void> send(const Json& message);
  // Bounds every later write by `stop` and `grace` (see `send`); the holder
  // passes its turn's stop. A default token leaves writes unbounded.
  void bound_writes(std::stop_token stop, std::chrono::milliseconds grace);
  // Writes a request with the next id (the first is 1; a failed write still
  // uses its id up) and answers that id without waiting.
  Expected<std::uint64_t> request(std::string_view method, Json params);
  Expected<void> notify(std::string_view method, Json params);
  // Answers a request of the agent; `id` goes back exactly as received.
  Expected<void> reply(const Json& id, Json result);
  // Answers a request of the agent with -32601 "Method not found".
  Expected<void> refuse(const Json& id);

  // The next incoming value in arrival order, waiting as long as it takes;
  // nothing once the output has ended and every value was taken.
  std::optional<Json> next();
  // The same, but gives up at `until`, when `stop` fires or when `wake` is
  // called (then `Kind::kWaiting`, and nothing is lost).
  Incoming next(std::chrono::steady_clock::time_point until, std::stop_token stop = {});
  // Makes the current or the next timed `next` return `Kind::kWaiting` once.
  // Any thread.
  void wake();

  // Marks the stretch between the holder's turns (`true`) and its end
  // (`false`). Between turns nobody takes the agent's messages, so it cannot
  // make us hold them: its requests are kept for the next turn (at most 16,
  // of 1 MiB in all), every other line it writes is read and dropped, and
  // what the ended turn left unread is held to the same bounds at once. What
  // a stretch dropped is said in one diagnostic line when it ends.
  void between_turns(bool resting);

  // From now on notes the mode changes of `session` ("session/update" with
  // "current_mode_update") in every message the agent writes, whoever reads
  // it: the holder, a waiting call (which drops notifications), or the
  // stretch between turns (which drops all but requests). `mode` is the
  // mode the session is in now, as far as the holder knows.
  void watch_mode(std::string session, std::optional<std::string> mode);
  // The mode the watched session was last said to be in, by the holder or
  // by the agent, whichever came later; nothing when neither said one.
  std::optional<std::string> mode() const;

  // A request and the wait for its answer: the answer's "result" (null when
  // it has none), its "error" as `Failure::rpc`, `stopped()` when the output
  // ends, or "it did not answer `METHOD` within N seconds". While it waits,
  // permission requests are declined as cancelled, other requests refused
  // and notifications dropped. `stop` abandons the wait (`kAbandoned`).
  Expected<Json> call(std::string_view method, Json params,
                      std::chrono::milliseconds timeout = kCallTime, std::stop_token stop = {});

  // The failure that says the agent's process is gone (`stopped_clause`):
  // how it ended and its newest non-blank error line. The agent's own end
  // ends its output here, even while a process it started holds the pipe
  // open, so a turn waiting on it learns of the end at once.
  Failure stopped() const;

  // Closes the agent's input, gives it `kCloseGrace` to exit, then ends its
  // process group (whatever the agent started in it goes too) and reaps it.
  static void shutdown(Connection connection);

  // The agent's process id (its process group's id too).
  pid_t pid() const;

  struct State;

 private:
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace agents::acp
