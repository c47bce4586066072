// Child processes with posix_spawn: spawning, the reader and waiter threads,
// input writes that cannot raise SIGPIPE, and the owner's clean-up.
#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace base::process {

namespace {

std::string system_text(int error) { return std::strerror(error); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void notify(int event_fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(event_fd, &one, sizeof one);
}

// The pipe ends of one spawn; the child's ends are closed in the parent once
// the child holds them.
struct Pipes {
  std::array<int, 2> input{-1, -1};
  std::array<int, 2> output{-1, -1};
  std::array<int, 2> error{-1, -1};

  void close_all() {
    for (auto* pair : {&input, &output, &error}) {
      close_fd((*pair)[0]);
      close_fd((*pair)[1]);
    }
  }
};

Status open_pipe(std::array<int, 2>& ends) {
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return fail(system_text(errno));
  return {};
}

// The PATH for children and whether it is still on its way.
struct ChildPath {
  std::mutex mutex;
  std::condition_variable changed;
  // Set while a PATH is expected: children wait for it until then.
  std::optional<std::chrono::steady_clock::time_point> expected_until;
  std::optional<std::string> path;  // none: this process's own
};

// Never destroyed: a background thread may hand over the PATH while the
// process ends.
ChildPath& child_path_state() {
  static auto* state = new ChildPath();
  return *state;
}

// The variables `set_for_this_process_only` set, each with the value the
// user started the program with (none when it was not set). Never
// destroyed: a child may be started while the process ends.
struct KeptFromChildren {
  struct Variable {
    std::string name;
    std::optional<std::string> users_value;
  };
  std::mutex mutex;
  std::vector<Variable> variables;
};

KeptFromChildren& kept_from_children() {
  static auto* kept = new KeptFromChildren();
  return *kept;
}

// The file `name` names when looked up on `path` the way execvp looks (an
// empty entry is the current folder; no PATH at all means the system's
// default folders): the first executable regular file. The error is the
// operating system's text for the first reason it was not found.
Result<std::string> find_on_path(const std::string& name, const std::optional<std::string>& path) {
  if (name.empty()) return fail(system_text(ENOENT));
  if (name.find('/') != std::string::npos) return name;
  std::string_view folders = path ? std::string_view(*path) : std::string_view("/bin:/usr/bin");
  int reason = ENOENT;
  for (;;) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    std::string candidate = folder.empty() ? name : std::string(folder) + "/" + name;
    switch (examine_program(candidate)) {
      case ProgramFile::kExecutable:
        return folder.empty() ? "./" + name : candidate;
      case ProgramFile::kNotExecutable:
        reason = EACCES;
        break;
      case ProgramFile::kAbsent:
        break;
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return fail(system_text(reason));
}

// This environment with the changes the Spec asks for and `path` as its
// PATH, as "NAME=value" texts.
std::vector<std::string> child_environment(const Spec& spec,
                                           const std::optional<std::string>& path) {
  auto named = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
           entry[name.size()] == '=';
  };
  std::vector<KeptFromChildren::Variable> kept;
  {
    auto& kept_variables = kept_from_children();
    std::lock_guard lock(kept_variables.mutex);
    kept = kept_variables.variables;
  }
  auto unset = [&](std::string_view name) {
    return std::find(spec.unset_env.begin(), spec.unset_env.end(), name) != spec.unset_env.end();
  };
  auto set = [&](std::string_view name) {
    return std::any_of(spec.set_env.begin(), spec.set_env.end(),
                       [&](const auto& pair) { return pair.first == name; });
  };
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto matches = [&](const std::string& name) { return named(text, name); };
    bool dropped = std::any_of(spec.unset_env.begin(), spec.unset_env.end(), matches) ||
                   std::any_of(kept.begin(), kept.end(),
                               [&](const auto& variable) { return matches(variable.name); }) ||
                   std::any_of(spec.set_env.begin(), spec.set_env.end(),
                               [&](const auto& pair) { return named(text, pair.first); }) ||
                   (path && named(text, "PATH"));
    if (!dropped) entries.emplace_back(text);
  }
  // What the user started the program with, unless the Spec decides.
  for (const auto& variable : kept)
    if (variable.users_value && !unset(variable.name) && !set(variable.name))
      entries.push_back(variable.name + "=" + *variable.users_value);
  bool path_set = false;
  for (const auto& [name, value] : spec.set_env) {
    entries.push_back(name + "=" + value);
    path_set = path_set || name == "PATH";
  }
  if (path && !path_set) entries.push_back("PATH=" + *path);
  return entries;
}

// One stream's file action: the pipe end, the null device, or nothing.
int add_stream(posix_spawn_file_actions_t* actions, Stdio how, int child_end, int target) {
  switch (how) {
    case Stdio::kPipe:
      return posix_spawn_file_actions_adddup2(actions, child_end, target);
    case Stdio::kNull:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                              target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    case Stdio::kInherit:
      return 0;
  }
  return 0;
}

// Spawns the process described by `spec`, creating the pipes it asks for.
Result<pid_t> spawn(const Spec& spec, Pipes& pipes) {
  // The PATH the child gets and its program is found on: the Spec's own, or
  // the PATH for children (which may wait for the login shell's).
  auto own = std::find_if(spec.set_env.begin(), spec.set_env.end(),
                          [](const auto& pair) { return pair.first == "PATH"; });
  std::optional<std::string> path =
      own != spec.set_env.end() ? std::optional<std::string>(own->second) : child_path();
  std::string program = TRY(find_on_path(spec.program, path));

  if (spec.input == Stdio::kPipe) TRY_STATUS(open_pipe(pipes.input));
  if (spec.output == Stdio::kPipe) TRY_STATUS(open_pipe(pipes.output));
  if (spec.error == Stdio::kPipe) TRY_STATUS(open_pipe(pipes.error));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);

  int error = add_stream(&actions, spec.input, pipes.input[0], STDIN_FILENO);
  if (!error) error = add_stream(&actions, spec.output, pipes.output[1], STDOUT_FILENO);
  if (!error) error = add_stream(&actions, spec.error, pipes.error[1], STDERR_FILENO);
  // Nothing of ours beyond the three streams, even a descriptor some library
  // opened without close-on-exec.
  if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!error && spec.folder)
    error = posix_spawn_file_actions_addchdir_np(&actions, spec.folder->c_str());

  // Own group (or session) so the whole tree can be ended with one signal;
  // no blocked signals, and SIGPIPE back to its default even though this
  // process ignores it.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= spec.detach == Detach::kSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  sigset_t no_signals, defaults;
  sigemptyset(&no_signals);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (!error) error = posix_spawnattr_setflags(&attributes, flags);
  if (!error) error = posix_spawnattr_setpgroup(&attributes, 0);
  if (!error) error = posix_spawnattr_setsigmask(&attributes, &no_signals);
  if (!error) error = posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<std::string> arguments;
  arguments.reserve(spec.args.size() + 1);
  arguments.push_back(spec.program);
  arguments.insert(arguments.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(spec, path);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (!error)
    error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  // The child holds its own ends now (or never will).
  close_fd(pipes.input[0]);
  close_fd(pipes.output[1]);
  close_fd(pipes.error[1]);
  if (error) {
    pipes.close_all();
    return fail(system_text(error));
  }
  return pid;
}

Exit exit_from_status(int status) {
  Exit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

// write(2) on a pipe whose reader is gone raises SIGPIPE, which would end this
// process unless it ignores the signal. Block it on this thread for the write
// and swallow the one the write raised, so the caller just sees EPIPE.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal, previous, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigpending(&pending);
  bool already_pending = sigismember(&pending, SIGPIPE);
  ssize_t written = ::write(fd, data, size);
  int saved = errno;
  if (written < 0 && saved == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

}  // namespace

std::string Exit::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) return fmt::format("signal {}", *signal);
  return "an unknown status";
}

struct Child::State {
  pid_t pid = -1;
  // Our end of the child's standard input (non-blocking), and the event that
  // wakes a writer blocked on it.
  int input = -1;
  int input_wake = -1;
  // One writer at a time: `writing` is the turn, taken under `write_gate`.
  // A condition rather than a plain mutex, so a writer queued for its turn
  // hears a stop while it waits.
  std::mutex write_gate;
  std::condition_variable_any write_turn;
  bool writing = false;
  // Tells the reader threads to stop even while a pipe stays open.
  int stop_readers = -1;
  // Set by the waiter once the child has ended, when its streams end with
  // it (`StreamsEnd::kWithChild`); -1 otherwise. Never cleared.
  int child_ended = -1;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::optional<Exit> exit;
  int open_streams = 0;
  std::string error_tail;

  std::thread waiter;
  std::vector<std::thread> readers;

  void deliver(std::string_view chunk, const ChunkHandler& handler, bool keep_tail) {
    if (keep_tail) {
      std::lock_guard lock(mutex);
      error_tail.append(chunk);
      if (error_tail.size() > kErrorTailBytes)
        error_tail.erase(0, error_tail.size() - kErrorTailBytes);
    }
    if (handler) handler(chunk);
  }

  // Reads what the pipe holds now, and no more than it can hold: the child
  // has ended, so everything it wrote is there, and a process it started
  // that goes on writing cannot keep this going.
  void drain(int fd, const ChunkHandler& handler, bool keep_tail) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
    int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    std::size_t left = capacity > 0 ? static_cast<std::size_t>(capacity) : std::size_t{1} << 20;
    std::array<char, 16384> buffer;
    while (left > 0) {
      ssize_t count = ::read(fd, buffer.data(), std::min(buffer.size(), left));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      left -= static_cast<std::size_t>(count);
      deliver(std::string_view(buffer.data(), static_cast<std::size_t>(count)), handler, keep_tail);
    }
  }

  void read_stream(int fd, ChunkHandler handler, bool keep_tail) {
    std::array<char, 16384> buffer;
    for (;;) {
      std::array<pollfd, 3> watched{
          {{fd, POLLIN, 0}, {stop_readers, POLLIN, 0}, {child_ended, POLLIN, 0}}};
      nfds_t count_watched = child_ended >= 0 ? 3 : 2;
      if (::poll(watched.data(), count_watched, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[1].revents != 0) break;
      if (count_watched == 3 && watched[2].revents != 0) {
        drain(fd, handler, keep_tail);
        break;
      }
      ssize_t count = ::read(fd, buffer.data(), buffer.size());
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) break;
      deliver(std::string_view(buffer.data(), static_cast<std::size_t>(count)), handler, keep_tail);
    }
    if (handler) handler({});
    ::close(fd);
    {
      std::lock_guard lock(mutex);
      --open_streams;
    }
    changed.notify_all();
  }

  void wait_for_process() {
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    {
      std::lock_guard lock(mutex);
      exit = result == pid ? exit_from_status(status) : Exit{};
    }
    changed.notify_all();
    if (child_ended >= 0) notify(child_ended);
  }
};

Result<Child> Child::start(Spec spec) {
  auto state = std::make_unique<State>();
  state->input_wake = ::eventfd(0, EFD_CLOEXEC);
  state->stop_readers = ::eventfd(0, EFD_CLOEXEC);
  bool with_child = spec.streams_end == StreamsEnd::kWithChild;
  if (with_child) state->child_ended = ::eventfd(0, EFD_CLOEXEC);
  auto close_events = [&] {
    close_fd(state->input_wake);
    close_fd(state->stop_readers);
    close_fd(state->child_ended);
  };
  if (state->input_wake < 0 || state->stop_readers < 0 || (with_child && state->child_ended < 0)) {
    int error = errno;
    close_events();
    return fail(system_text(error));
  }
  Pipes pipes;
  auto pid = spawn(spec, pipes);
  if (!pid) {
    close_events();
    return fail(pid.error());
  }
  state->pid = *pid;
  state->input = pipes.input[1];
  if (state->input >= 0) ::fcntl(state->input, F_SETFL, O_NONBLOCK);
  // From here on the owner exists, so any failure still ends the child.
  Child child(std::move(state));
  State* shared = child.state_.get();
  auto start_reader = [&](int& fd, ChunkHandler handler, bool keep_tail) {
    if (fd < 0) return;
    {
      std::lock_guard lock(shared->mutex);
      ++shared->open_streams;
    }
    try {
      shared->readers.emplace_back([shared, fd, handler = std::move(handler), keep_tail] {
        shared->read_stream(fd, handler, keep_tail);
      });
      fd = -1;
    } catch (...) {
      std::lock_guard lock(shared->mutex);
      --shared->open_streams;
      throw;
    }
  };
  try {
    shared->waiter = std::thread([shared] { shared->wait_for_process(); });
    start_reader(pipes.output[0], std::move(spec.on_output), false);
    start_reader(pipes.error[0], std::move(spec.on_error), true);
  } catch (const std::exception& error) {
    pipes.close_all();
    return fail(error.what());
  }
  return child;
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
Child::~Child() { release(); }

void Child::release() {
  if (!state_) return;
  close_input();
  bool ended;
  {
    std::lock_guard lock(state_->mutex);
    ended = state_->exit.has_value();
  }
  if (!ended) ::kill(-state_->pid, SIGKILL);
  if (state_->waiter.joinable())
    state_->waiter.join();
  else
    while (::waitpid(state_->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  notify(state_->stop_readers);
  for (auto& reader : state_->readers) reader.join();
  close_fd(state_->stop_readers);
  close_fd(state_->input_wake);
  close_fd(state_->child_ended);
  state_.reset();
}

pid_t Child::pid() const { return state_->pid; }

Status Child::write_input(std::string_view bytes) {
  return write_input(bytes, std::stop_token(), std::chrono::milliseconds(0));
}

Status Child::write_input(std::string_view bytes, std::stop_token stop,
                          std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  State& state = *state_;
  // The grace counts from the stop even for a writer still queued behind
  // others: each queued writer starting its own grace only once it had the
  // turn made sixteen stopped writers with 0.3 s each take 5 s.
  std::optional<Clock::time_point> deadline;
  {
    std::unique_lock gate(state.write_gate);
    if (!state.write_turn.wait(gate, stop, [&] { return !state.writing; })) {
      deadline = Clock::now() + grace;
      if (!state.write_turn.wait_until(gate, *deadline, [&] { return !state.writing; }))
        return fail(std::string(kInputNotTaken));
    }
    state.writing = true;
  }
  struct Turn {
    State& state;
    ~Turn() {
      {
        std::lock_guard gate(state.write_gate);
        state.writing = false;
      }
      state.write_turn.notify_all();
    }
  } turn{state};
  // An event the stop sets, so a write blocked on a full pipe notices it;
  // closed only after the callback that sets it is gone.
  struct Wake {
    int fd = -1;
    ~Wake() { close_fd(fd); }
  } stop_wake;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible()) {
    stop_wake.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_wake.fd < 0) return fail(system_text(errno));
    on_stop.emplace(stop, std::function<void()>([fd = stop_wake.fd] { notify(fd); }));
  }
  while (!bytes.empty()) {
    if (state.input < 0) return fail("the input is closed");
    if (!deadline && stop.stop_requested()) deadline = Clock::now() + grace;
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return fail(std::string(kInputNotTaken));
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    std::array<pollfd, 3> watched{{{state.input, POLLOUT, 0},
                                   {state.input_wake, POLLIN, 0},
                                   {stop_wake.fd, POLLIN, 0}}};
    // The stop's event stays set once it fired: from then on the deadline
    // bounds the wait instead.
    nfds_t count = stop_wake.fd >= 0 && !deadline ? 3 : 2;
    int ready = ::poll(watched.data(), count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (watched[1].revents != 0) return fail("the input is closed");
    if (ready == 0 || watched[0].revents == 0) continue;
    ssize_t written = write_without_sigpipe(state.input, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void Child::close_input() {
  State& state = *state_;
  notify(state.input_wake);
  std::unique_lock gate(state.write_gate);
  state.write_turn.wait(gate, [&] { return !state.writing; });
  close_fd(state.input);
}

std::optional<Exit> Child::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout, [&] { return state_->exit.has_value(); });
  return state_->exit;
}

bool Child::wait_for_streams(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->open_streams == 0; });
}

void Child::signal_group(int signal) { ::kill(-state_->pid, signal); }

Exit Child::end(std::chrono::milliseconds grace) {
  close_input();
  wait_for(grace);
  // Helpers the child started in its group go too, whether or not the child
  // itself ended in time.
  signal_group(SIGKILL);
  while (!wait_for(std::chrono::hours(1))) {
  }
  return *wait_for(std::chrono::milliseconds(0));
}

std::string Child::error_tail() const {
  std::lock_guard lock(state_->mutex);
  std::string_view tail = state_->error_tail;
  if (tail.size() == kErrorTailBytes) {
    auto line_start = tail.find('\n');
    if (line_start != std::string_view::npos) tail.remove_prefix(line_start + 1);
  }
  return std::string(tail);
}

ProgramFile examine_program(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ProgramFile::kAbsent;
  return ::access(file.c_str(), X_OK) == 0 ? ProgramFile::kExecutable : ProgramFile::kNotExecutable;
}

Result<Finished> run(Spec spec, std::string_view input, std::chrono::milliseconds timeout) {
  struct Collected {
    std::mutex mutex;
    std::string output;
    std::string error;
  };
  auto collected = std::make_shared<Collected>();
  spec.input = spec.output = spec.error = Stdio::kPipe;
  spec.on_output = [collected](std::string_view chunk) {
    std::lock_guard lock(collected->mutex);
    collected->output.append(chunk);
  };
  spec.on_error = [collected](std::string_view chunk) {
    std::lock_guard lock(collected->mutex);
    collected->error.append(chunk);
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto remaining = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  Child child = TRY(Child::start(std::move(spec)));
  // The input goes in from its own thread: a child that never reads it must
  // not keep this call past its deadline.
  std::thread writer;
  try {
    writer = std::thread([&child, text = std::string(input)] {
      if (!text.empty()) (void)child.write_input(text);
      child.close_input();
    });
  } catch (const std::system_error& error) {
    return fail(error.what());  // the owner ends the child on the way out
  }
  auto exit = child.wait_for(remaining());
  bool drained = exit && child.wait_for_streams(remaining());
  if (!exit || !drained) {
    child.end(std::chrono::milliseconds(0));
    writer.join();
    return fail("The program did not finish in time.");
  }
  writer.join();
  std::lock_guard lock(collected->mutex);
  return Finished{*exit, std::move(collected->output), std::move(collected->error)};
}

Status start_detached(Spec spec, std::function<void(const Exit&)> on_exit) {
  spec.input = spec.output = spec.error = Stdio::kNull;
  spec.detach = Detach::kSession;
  Pipes pipes;
  pid_t pid = TRY(spawn(spec, pipes));
  try {
    std::thread([pid, on_exit = std::move(on_exit)] {
      int status = 0;
      pid_t result;
      do {
        result = ::waitpid(pid, &status, 0);
      } while (result < 0 && errno == EINTR);
      if (on_exit) on_exit(result == pid ? exit_from_status(status) : Exit{});
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the finished process stays a zombie until this
    // process ends; the program itself was started.
  }
  return {};
}

void set_for_this_process_only(std::string name, const std::string& value) {
  auto& kept = kept_from_children();
  {
    std::lock_guard lock(kept.mutex);
    auto same = [&](const auto& variable) { return variable.name == name; };
    // The first call saw the user's value; a later one must not take ours for it.
    if (std::none_of(kept.variables.begin(), kept.variables.end(), same)) {
      const char* users = std::getenv(name.c_str());
      kept.variables.push_back(
          {.name = name, .users_value = users ? std::optional<std::string>(users) : std::nullopt});
    }
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

void expect_child_path(std::chrono::steady_clock::time_point deadline) {
  ChildPath& state = child_path_state();
  std::lock_guard lock(state.mutex);
  state.expected_until = deadline;
}

void set_child_path(std::optional<std::string> path) {
  ChildPath& state = child_path_state();
  {
    std::lock_guard lock(state.mutex);
    state.path = std::move(path);
    state.expected_until.reset();
  }
  state.changed.notify_all();
}

std::optional<std::string> child_path() {
  ChildPath& state = child_path_state();
  std::unique_lock lock(state.mutex);
  if (state.expected_until)
    state.changed.wait_until(lock, *state.expected_until,
                             [&] { return !state.expected_until.has_value(); });
  if (state.path) return state.path;
  const char* own = std::getenv("PATH");
  return own ? std::optional<std::string>(own) : std::nullopt;
}

}  // namespace base::process
