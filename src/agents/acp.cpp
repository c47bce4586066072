// The agent connection: the child process with its two readers (output lines
// into a queue, error lines into a short tail), the JSON-RPC envelopes, the
// wait for one answer, and the end of the process group.
#include "agents/acp.h"

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "agents/words.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

namespace agents::acp {

// ---- Failures ----

RpcError RpcError::from_value(const Json& error) {
  RpcError out{"unknown error", 0};
  if (!error.is_object()) return out;
  if (auto message = error.find("message"); message != error.end() && message->is_string())
    out.message = message->get<std::string>();
  if (auto data = error.find("data"); data != error.end() && data->is_object()) {
    if (auto details = data->find("details"); details != data->end() && details->is_string())
      out.message = fmt::format("{}: {}", out.message, details->get<std::string>());
  }
  if (auto code = error.find("code"); code != error.end()) {
    if (code->is_number_integer() && !code->is_number_unsigned())
      out.code = code->get<std::int64_t>();
    else if (code->is_number_unsigned() &&
             code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      out.code = static_cast<std::int64_t>(code->get<std::uint64_t>());
  }
  return out;
}

Failure Failure::text(std::string clause) { return Failure(std::move(clause)); }
Failure Failure::rpc(RpcError error) { return Failure(std::move(error)); }

const std::string& Failure::clause() const {
  static const std::string kNone;
  if (auto* text = std::get_if<std::string>(&value_)) return *text;
  return kNone;
}

bool Failure::asks_to_sign_in() const {
  const RpcError* rpc = error();
  return rpc != nullptr && rpc->code == -32000 &&
         words::lower(rpc->message).find("auth") != std::string::npos;
}

// ---- The connection ----

namespace {

// A single line longer than this is dropped unread; no message of the
// protocol comes near it.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
// Of an error line, no more than this is kept (only its start is ever quoted).
constexpr std::size_t kMaxErrorLine = 64 * 1024;
// How long `stopped` waits for the rest of the error output of an agent
// whose output has ended.
constexpr auto kLastWordsTime = std::chrono::milliseconds(250);

// Between turns nobody takes the agent's messages: its requests (a late
// permission question) are kept up to these bounds for the next turn, and
// everything else it writes is read and dropped.
constexpr std::size_t kRequestsKeptBetweenTurns = 16;
constexpr std::size_t kBytesKeptBetweenTurns = 1 << 20;

// Between turns a line too large to be kept is still read when it could be
// a mode change, which is short.
constexpr std::size_t kLongestModeChange = 64 * 1024;

bool is_request(const Json& message) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  return method != message.end() && method->is_string() && message.contains("id");
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The session and the new mode of a "session/update" that says a session
// switched its mode (a mode id that is not text reads as empty).
std::optional<std::pair<std::string, std::string>> mode_change(const Json& message) {
  const Json* method = member(message, "method");
  if (method == nullptr || *method != "session/update") return std::nullopt;
  const Json* params = member(message, "params");
  const Json* session = params != nullptr ? member(*params, "sessionId") : nullptr;
  const Json* update = params != nullptr ? member(*params, "update") : nullptr;
  if (session == nullptr || !session->is_string() || update == nullptr) return std::nullopt;
  const Json* kind = member(*update, "sessionUpdate");
  if (kind == nullptr || *kind != "current_mode_update") return std::nullopt;
  const Json* mode = member(*update, "currentModeId");
  return std::pair(session->get<std::string>(),
                   mode != nullptr && mode->is_string() ? mode->get<std::string>() : "");
}

// The messages the agent wrote, from its output reader to the holder.
struct Queue {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<Json> items;
  bool ended = false;   // the output reader has stopped
  bool woken = false;   // a timed `next` should give up once
  bool closed = false;  // the holder is gone: the reader stops at its next line

  // Between turns (see `Connection::between_turns`): what was kept of this
  // stretch, and what was dropped, said in one line when the stretch ends.
  bool resting = false;
  std::size_t kept_lines = 0;
  std::size_t kept_bytes = 0;
  std::size_t dropped_lines = 0;
  std::size_t dropped_bytes = 0;

  // Whether a line of `size` bytes would still be kept between turns; the
  // caller holds the lock. What was kept over the whole stretch counts, not
  // what is queued now, so a holder that takes messages meanwhile changes
  // nothing of what is kept.
  bool room_for(std::size_t size) const {
    return kept_lines < kRequestsKeptBetweenTurns && kept_bytes + size <= kBytesKeptBetweenTurns;
  }
  void keep(std::size_t size) {
    ++kept_lines;
    kept_bytes += size;
  }
  void drop(std::size_t size) {
    ++dropped_lines;
    dropped_bytes += size;
  }
  // The session whose mode changes are noted (see `Connection::watch_mode`)
  // and the mode it was last said to be in.
  std::optional<std::string> watched_session;
  std::optional<std::string> noted_mode;

  // Notes the mode change of the watched session that `message` reports,
  // if it does; the caller holds the lock. Every message passes here once,
  // in arrival order, whoever reads it.
  void note_mode(const Json& message) {
    if (!watched_session) return;
    auto change = mode_change(message);
    if (change && change->first == *watched_session) noted_mode = std::move(change->second);
  }

  // Says what a stretch between turns dropped, once; the caller holds the lock.
  void say_dropped() {
    if (dropped_lines > 0)
      base::log::line("[agent]", "dropped {} lines ({} bytes) the agent wrote between turns",
                      dropped_lines, dropped_bytes);
    dropped_lines = dropped_bytes = kept_lines = kept_bytes = 0;
  }

  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
};

// The newest lines of the agent's error output.
struct Tail {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  bool ended = false;  // the error reader has stopped

  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    if (lines.size() > kErrorLinesKept) lines.pop_front();
  }
};

// Splits a byte stream into lines (without their line feed and a carriage
// return before it), the last one kept even without a line feed. `take`
// answers false to stop reading for good.
class LineSplitter {
 public:
  LineSplitter(std::size_t longest, bool cut_long_lines)
      : longest_(longest), cut_long_lines_(cut_long_lines) {}

  template <class Take, class OnLong>
  bool feed(std::string_view chunk, Take&& take, OnLong&& on_long) {
    while (!chunk.empty()) {
      auto end = chunk.find('\n');
      std::string_view piece = chunk.substr(0, end);
      if (!skipping_) {
        std::size_t room = longest_ - std::min(longest_, pending_.size());
        if (piece.size() > room) {
          if (cut_long_lines_) {
            pending_.append(piece.substr(0, room));
          } else {
            skipping_ = true;
            pending_.clear();
            on_long();
          }
        } else {
          pending_.append(piece);
        }
      }
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      bool skipped = skipping_;
      skipping_ = false;
      if (!skipped && !deliver(take)) return false;
    }
    return true;
  }

  // The end of the stream: a last line without a line feed still counts.
  template <class Take>
  void finish(Take&& take) {
    if (!skipping_ && !pending_.empty()) deliver(take);
    pending_.clear();
  }

 private:
  template <class Take>
  bool deliver(Take& take) {
    std::string line = std::move(pending_);
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return take(std::move(line));
  }

  std::size_t longest_;
  bool cut_long_lines_;
  std::string pending_;
  bool skipping_ = false;
};

// Lines that were not JSON: the first few are each said on the diagnostic
// output, the rest only counted and said once when the output ends, so an
// agent that writes garbage without end cannot flood it.
constexpr std::size_t kNotJsonSaid = 5;

struct NotJson {
  std::size_t seen = 0;

  void note() {
    if (++seen <= kNotJsonSaid) base::log::line("[agent]", "ignored a line that was not JSON");
  }
  void close() const {
    if (seen > kNotJsonSaid)
      base::log::line("[agent]", "ignored {} more lines that were not JSON", seen - kNotJsonSaid);
  }
};

}  // namespace

std::optional<Json> read_message(std::string_view line) {
  // As the protocol's own SDKs read a line: a key named twice in an object is
  // no error and the last of them wins; a lone surrogate escape (text cut
  // inside an emoji) reads as U+FFFD. The depth and the count of values are
  // measured before anything is built, as for the servers' replies: a line of
  // many tiny values would cost thirty times its size once built.
  auto value = base::json::parse_bounded(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

namespace {

// One output line: queued when it is JSON. Answers false to stop the reader
// (a line that is not UTF-8 is a read error; a holder that is gone). Between
// turns only a request that fits what may be kept is queued: any other line
// is dropped, and one too long to fit is not even read.
bool take_output_line(Queue& queue, NotJson& not_json, std::string line) {
  if (!base::text::is_valid_utf8(line)) return false;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.closed) return false;
    if (queue.resting && !queue.room_for(line.size()) && line.size() > kLongestModeChange) {
      queue.drop(line.size());
      return true;
    }
  }
  auto value = read_message(line);
  if (!value) {
    not_json.note();
    return true;
  }
  std::lock_guard lock(queue.mutex);
  if (queue.closed) return false;
  if (queue.resting) {
    // The turn may have ended while the line was read. What is dropped
    // still says whether the agent switched modes meanwhile.
    if (!is_request(*value) || !queue.room_for(line.size())) {
      queue.note_mode(*value);
      queue.drop(line.size());
      return true;
    }
    queue.keep(line.size());
  }
  queue.items.push_back(std::move(*value));
  queue.changed.notify_all();
  return true;
}

base::process::ChunkHandler output_reader(std::shared_ptr<Queue> queue) {
  auto splitter = std::make_shared<LineSplitter>(kMaxLine, false);
  auto stopped = std::make_shared<bool>(false);
  auto not_json = std::make_shared<NotJson>();
  return [queue, splitter, stopped, not_json](std::string_view chunk) {
    if (*stopped) return;
    auto take = [&](std::string line) {
      return take_output_line(*queue, *not_json, std::move(line));
    };
    if (chunk.empty()) {
      splitter->finish(take);
      *stopped = true;
      not_json->close();
      queue->end();
      return;
    }
    bool going = splitter->feed(chunk, take, [&] { not_json->note(); });
    if (!going) {
      *stopped = true;
      not_json->close();
      queue->end();
    }
  };
}

base::process::ChunkHandler error_reader(std::shared_ptr<Tail> tail) {
  auto splitter = std::make_shared<LineSplitter>(kMaxErrorLine, true);
  auto stopped = std::make_shared<bool>(false);
  return [tail, splitter, stopped](std::string_view chunk) {
    if (*stopped) return;
    auto take = [&](std::string line) {
      if (!base::text::is_valid_utf8(line)) return false;
      tail->add(std::move(line));
      return true;
    };
    if (chunk.empty()) {
      splitter->finish(take);
      *stopped = true;
      tail->end();
      return;
    }
    if (!splitter->feed(chunk, take, [] {})) {
      *stopped = true;
      tail->end();
    }
  };
}

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0')
    return found->pw_dir;
  return std::nullopt;
}

// The spec's variables in order, a later pair replacing an earlier one of
// the same name, and NoDefaultCurrentDirectoryInExePath=1 last of all.
std::vector<std::pair<std::string, std::string>> agent_environment(const LaunchSpec& spec) {
  std::vector<std::pair<std::string, std::string>> env;
  auto set = [&](const std::string& name, const std::string& value) {
    auto same =
        std::find_if(env.begin(), env.end(), [&](auto& pair) { return pair.first == name; });
    if (same != env.end())
      same->second = value;
    else
      env.emplace_back(name, value);
  };
  for (const auto& [name, value] : spec.env) set(name, value);
  std::erase_if(env, [](auto& pair) { return pair.first == "NoDefaultCurrentDirectoryInExePath"; });
  env.emplace_back("NoDefaultCurrentDirectoryInExePath", "1");
  return env;
}

std::optional<std::uint64_t> request_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(id->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

struct Connection::State {
  State(base::process::Child child, std::shared_ptr<Queue> queue, std::shared_ptr<Tail> tail)
      : child(std::move(child)), queue(std::move(queue)), tail(std::move(tail)) {}
  ~State() {
    {
      std::lock_guard lock(queue->mutex);
      queue->closed = true;
      queue->say_dropped();
    }
    // Whatever the agent started in its group goes with it, even when the
    // agent itself has already ended.
    if (!group_ended) child.signal_group(SIGKILL);
  }

  base::process::Child child;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<Tail> tail;
  std::uint64_t next_id = 0;
  bool group_ended = false;
  // What bounds a write (see `bound_writes`).
  std::stop_token write_stop;
  std::chrono::milliseconds write_grace{0};
};

Expected<Connection> Connection::spawn(const LaunchSpec& spec) {
  auto queue = std::make_shared<Queue>();
  auto tail = std::make_shared<Tail>();
  auto child = base::process::Child::start({
      .program = spec.program.native(),
      .args = spec.args,
      .folder = home_folder(),
      .set_env = agent_environment(spec),
      .input = base::process::Stdio::kPipe,
      .output = base::process::Stdio::kPipe,
      .error = base::process::Stdio::kPipe,
      .detach = base::process::Detach::kProcessGroup,
      // A process the agent started may keep its pipes open after the
      // agent itself has died; the agent's end must still end the turn.
      .streams_end = base::process::StreamsEnd::kWithChild,
      .on_output = output_reader(queue),
      .on_error = error_reader(tail),
  });
  if (!child) return failed(Failure::text(fmt::format("could not start it: {}", child.error())));
  return Connection(std::make_unique<State>(std::move(*child), std::move(queue), std::move(tail)));
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

pid_t Connection::pid() const { return state_->child.pid(); }

Expected<void> Connection::send(const Json& message) {
  std::string line = base::json::compact(message);
  line.push_back('\n');
  auto written = state_->write_stop.stop_possible()
                     ? state_->child.write_input(line, state_->write_stop, state_->write_grace)
                     : state_->child.write_input(line);
  if (written) return {};
  if (written.error() == base::process::kInputNotTaken) {
    // Stuck on a full pipe after it was told to stop: nothing it could
    // still say would be read, so it goes now, with all it started.
    state_->child.signal_group(SIGKILL);
    return failed(Failure::text(std::string(kNotReading)));
  }
  return failed(stopped());
}

void Connection::bound_writes(std::stop_token stop, std::chrono::milliseconds grace) {
  state_->write_stop = std::move(stop);
  state_->write_grace = grace;
}

Expected<std::uint64_t> Connection::request(std::string_view method, Json params) {
  std::uint64_t id = ++state_->next_id;
  Json message = {
      {"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  auto sent = send(message);
  if (!sent) return failed(std::move(sent.error()));
  return id;
}

Expected<void> Connection::notify(std::string_view method, Json params) {
  return send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

Expected<void> Connection::reply(const Json& id, Json result) {
  return send({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

Expected<void> Connection::refuse(const Json& id) {
  return send({{"error", {{"code", -32601}, {"message", "Method not found"}}},
               {"id", id},
               {"jsonrpc", "2.0"}});
}

std::optional<Json> Connection::next() {
  Queue& queue = *state_->queue;
  std::unique_lock lock(queue.mutex);
  queue.changed.wait(lock, [&] { return !queue.items.empty() || queue.ended; });
  if (queue.items.empty()) return std::nullopt;
  Json message = std::move(queue.items.front());
  queue.items.pop_front();
  queue.note_mode(message);
  return message;
}

Incoming Connection::next(std::chrono::steady_clock::time_point until, std::stop_token stop) {
  Queue& queue = *state_->queue;
  std::unique_lock lock(queue.mutex);
  queue.changed.wait_until(lock, stop, until,
                           [&] { return !queue.items.empty() || queue.ended || queue.woken; });
  if (!queue.items.empty()) {
    Json message = std::move(queue.items.front());
    queue.items.pop_front();
    queue.note_mode(message);
    return {Incoming::Kind::kMessage, std::move(message)};
  }
  if (queue.ended) return {Incoming::Kind::kEnded, nullptr};
  queue.woken = false;
  return {Incoming::Kind::kWaiting, nullptr};
}

void Connection::between_turns(bool resting) {
  std::deque<Json> dropped;
  {
    Queue& queue = *state_->queue;
    std::lock_guard lock(queue.mutex);
    if (queue.resting == resting) return;
    queue.resting = resting;
    if (!resting) {
      queue.say_dropped();
      return;
    }
    // What the ended turn left unread is held to the same bounds as what
    // comes later; its memory goes now, outside the lock.
    dropped.swap(queue.items);
    for (Json& message : dropped) {
      queue.note_mode(message);
      std::size_t size = base::json::compact_size(message);
      if (is_request(message) && queue.room_for(size)) {
        queue.keep(size);
        queue.items.push_back(std::move(message));
      } else {
        queue.drop(size);
      }
    }
  }
}

void Connection::watch_mode(std::string session, std::optional<std::string> mode) {
  Queue& queue = *state_->queue;
  std::lock_guard lock(queue.mutex);
  queue.watched_session = std::move(session);
  queue.noted_mode = std::move(mode);
}

std::optional<std::string> Connection::mode() const {
  Queue& queue = *state_->queue;
  std::lock_guard lock(queue.mutex);
  return queue.noted_mode;
}

void Connection::wake() {
  Queue& queue = *state_->queue;
  {
    std::lock_guard lock(queue.mutex);
    queue.woken = true;
  }
  queue.changed.notify_all();
}

Expected<Json> Connection::call(std::string_view method, Json params,
                                std::chrono::milliseconds timeout, std::stop_token stop) {
  auto id = request(method, std::move(params));
  if (!id) return failed(std::move(id.error()));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Incoming incoming = next(deadline, stop);
    if (incoming.kind == Incoming::Kind::kEnded) return failed(stopped());
    if (incoming.kind == Incoming::Kind::kWaiting) {
      if (stop.stop_requested()) return failed(Failure::text(std::string(kAbandoned)));
      if (std::chrono::steady_clock::now() >= deadline)
        return failed(Failure::text(
            fmt::format("it did not answer `{}` within {} seconds", method,
                        std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
      continue;  // woken for nothing
    }
    const Json& message = incoming.message;
    if (message.is_object()) {
      if (auto asked = message.find("method"); asked != message.end() && asked->is_string()) {
        Json their_id = message.contains("id") ? message["id"] : Json(nullptr);
        Expected<void> answered;
        // Permission is asked of the user only during a prompt; here the
        // request is declined.
        if (*asked == "session/request_permission")
          answered = reply(their_id, {{"outcome", {{"outcome", "cancelled"}}}});
        else if (!their_id.is_null())
          answered = refuse(their_id);
        if (!answered) return failed(std::move(answered.error()));
        continue;
      }
    }
    if (request_id(message) != *id) continue;  // not ours: a late answer, or noise
    if (auto error = message.find("error"); error != message.end())
      return failed(Failure::rpc(RpcError::from_value(*error)));
    auto result = message.find("result");
    return result != message.end() ? *result : Json(nullptr);
  }
}

std::string stopped_clause(const std::optional<base::process::Exit>& exit,
                           const std::optional<std::string>& last_line) {
  std::string how;
  if (exit && exit->code)
    how = fmt::format(" with exit status {}", *exit->code);
  else if (exit && exit->signal)
    how = fmt::format(" on signal {}", *exit->signal);
  if (!last_line) return "it stopped unexpectedly" + how;
  return fmt::format("it stopped{}. Last message: {}", how,
                     words::first_characters(*last_line, kQuotedErrorChars));
}

Failure Connection::stopped() const {
  // An agent that just ended closes both streams at once and is reaped a
  // moment later; give its last words and its exit that moment, since they
  // are what explains the failure.
  auto deadline = std::chrono::steady_clock::now() + kLastWordsTime;
  std::optional<std::string> last;
  {
    std::unique_lock lock(state_->tail->mutex);
    state_->tail->changed.wait_until(lock, deadline, [&] { return state_->tail->ended; });
    for (auto line = state_->tail->lines.rbegin(); line != state_->tail->lines.rend(); ++line) {
      if (!words::is_blank(*line)) {
        last = *line;
        break;
      }
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  std::optional<base::process::Exit> exit =
      state_->child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  return Failure::text(stopped_clause(exit, last));
}

void Connection::shutdown(Connection connection) {
  if (!connection.state_) return;
  // Input closed, the grace period, then the whole group (see ~State).
  connection.state_->child.end(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseGrace));
  connection.state_->group_ended = true;
}

}  // namespace agents::acp
