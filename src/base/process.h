// Child processes: started with posix_spawn as the leader of their own process
// group (or session), standard streams piped or discarded (and no other
// descriptor of this process), one reader thread per piped output stream, and
// an owner that ends the whole group when it is let go while the process
// still runs. The owner keeps the newest part of the child's error output so
// a failure can be explained with the child's own words.
//
// Every child gets the program's PATH for children (see `set_child_path`):
// start-up adopts the login shell's PATH here, never in this process's own
// environment, which no thread may change once others exist. A bare program
// name is looked up on that PATH too.
//
// A `Child` may be used from several threads: writes to its input are
// serialised, waits may run on any thread. The output handlers run on the
// reader threads and must not destroy the `Child`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base::process {

// What one standard stream of the child is connected to.
enum class Stdio { kPipe, kNull, kInherit };

// How far the child is separated from this process. A new session also drops
// the controlling terminal, which an interactive shell needs: without it, a
// shell in a background group of our terminal stops itself with SIGTTIN.
enum class Detach { kProcessGroup, kSession };

// When the piped output streams count as ended: once every process holding
// them has closed them, or also as soon as the child itself has ended. In
// the second case what the streams hold by then is still read (as much as a
// pipe can hold), but a process the child started that keeps them open
// cannot keep them going: a child's end is then noticed at once.
enum class StreamsEnd { kAllClosed, kWithChild };

using ChunkHandler = std::function<void(std::string_view chunk)>;

struct Spec {
  // A path, or a bare name looked up on this process's PATH.
  std::string program{};
  // The arguments after the program name.
  std::vector<std::string> args{};
  // Working folder; this process's own when absent.
  std::optional<std::filesystem::path> folder{};
  // Variables set (or replaced) in the child's copy of this environment. A
  // PATH set here is the child's PATH, and the one its program is looked up
  // on, instead of the PATH for children.
  std::vector<std::pair<std::string, std::string>> set_env{};
  // Variables removed from the child's copy of this environment.
  std::vector<std::string> unset_env{};
  Stdio input = Stdio::kPipe;
  Stdio output = Stdio::kPipe;
  Stdio error = Stdio::kPipe;
  Detach detach = Detach::kProcessGroup;
  StreamsEnd streams_end = StreamsEnd::kAllClosed;
  // Called with each chunk of standard output / error as it arrives, on that
  // stream's reader thread, and once with an empty chunk when the stream has
  // ended (or its reading was stopped). Either may be empty: the stream is
  // then still drained (and error output still feeds `error_tail`).
  ChunkHandler on_output{};
  ChunkHandler on_error{};
};

// How a process ended: by itself with a status code, or by a signal.
struct Exit {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
  // "exit status 3" or "signal 9", for diagnostics.
  std::string describe() const;
};

// The failure of a bounded write that ran out of time.
inline constexpr std::string_view kInputNotTaken = "the program stopped taking its input";

// Newest bytes of error output kept for `error_tail`.
inline constexpr std::size_t kErrorTailBytes = 8192;

class Child {
 public:
  // Starts the process. The error is the operating system's text (for
  // example "No such file or directory"); callers put it in their sentence.
  static Result<Child> start(Spec spec);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the input; when the process still runs, kills its group and reaps
  // it. Reader threads are stopped and joined even if some other process
  // still holds the output pipes open; output not read by then is dropped
  // (call `wait_for_streams` first to have all of it).
  ~Child();

  pid_t pid() const;

  // Writes all of `bytes` to the child's standard input. Fails (with a
  // sentence) when the input is closed, was not piped, or the child stopped
  // reading it; a blocked write is woken by `close_input` and `end`.
  Status write_input(std::string_view bytes);
  // The same, bounded by a stop: once `stop` fires (or when it already has),
  // the write gets at most `grace` more to finish, counted from the stop even
  // while it waits for other writes to end; then it fails with
  // `kInputNotTaken` and the input stays as it is. So a writer that is told
  // to stop is never held by a child that no longer reads.
  Status write_input(std::string_view bytes, std::stop_token stop,
                     std::chrono::milliseconds grace);
  // Closes the child's standard input so it sees the end of its input.
  void close_input();

  // Waits at most `timeout` for the process to end; answers how it ended, or
  // nothing while it still runs. The process is reaped by its owner.
  std::optional<Exit> wait_for(std::chrono::milliseconds timeout);
  // Waits at most `timeout` until every piped output stream has reached its
  // end (all handlers have been called); answers whether they have.
  bool wait_for_streams(std::chrono::milliseconds timeout);

  // Sends `signal` to the child's whole process group.
  void signal_group(int signal);
  // Ends the child the gentle way: closes its input, gives it `grace` to end
  // by itself, then kills its process group and reaps it.
  Exit end(std::chrono::milliseconds grace);

  // The newest part of the child's error output (at most kErrorTailBytes,
  // starting at a line when it was cut).
  std::string error_tail() const;

  struct State;

 private:
  explicit Child(std::unique_ptr<State> state);
  void release();
  std::unique_ptr<State> state_;
};

// How a file stands as a program to start: absent (or not a regular file,
// symbolic links followed), present but not executable by this process, or
// executable. A program search takes the first executable file, as a shell
// does, and names a file it cannot run only when no folder holds one it can.
enum class ProgramFile { kAbsent, kNotExecutable, kExecutable };
ProgramFile examine_program(const std::filesystem::path& file);

// The result of `run`.
struct Finished {
  Exit exit;
  std::string output;
  std::string error;
};

// Runs a program to its end: writes `input` and closes it, collects both
// output streams, and waits at most `timeout` for the process and its
// streams. On time-out the group is killed and the answer is an error
// sentence. The spec's stream settings and handlers are replaced.
Result<Finished> run(Spec spec, std::string_view input, std::chrono::milliseconds timeout);

// Starts a program that outlives the call: a new session, all standard
// streams on the null device, nothing waited for. The process is reaped in
// the background so that no zombie stays while this process runs, and
// `on_exit` (when given) is then called with how it ended, on that
// background thread. The error is the operating system's text.
Status start_detached(Spec spec, std::function<void(const Exit&)> on_exit = {});

// Sets `name` to `value` in this process's own environment, for this
// process and the helper processes its libraries start (which inherit all
// of it), and for no child started here: each gets the value the user
// started the program with, or none when the user had set none (unless its
// Spec decides). Call it before other threads exist, as any change of the
// environment.
void set_for_this_process_only(std::string name, const std::string& value);

// The PATH for children. Until start-up says otherwise it is this process's
// own PATH, read at each start. `expect_child_path` announces that one is on
// its way (the login shell is being asked): from then on a child waits for
// `set_child_path`, but never past `deadline`, after which it starts with
// this process's own PATH. `set_child_path` hands over the PATH every later
// child gets (none: this process's own PATH again) and wakes the waiting
// children. Any thread may call these.
void expect_child_path(std::chrono::steady_clock::time_point deadline);
void set_child_path(std::optional<std::string> path);
// The PATH a child started now gets (nothing when this process has no PATH
// and none was handed over); waits as described above. Program searches of
// the subsystems use it too, so they find what a child would run.
std::optional<std::string> child_path();

}  // namespace base::process
