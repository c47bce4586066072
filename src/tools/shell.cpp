// run_command: a program started directly (no shell, arguments passed as
// they are) in its own process group, with no input, its output drained
// into bounded buffers and a time limit that ends the whole group.
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <mutex>

#include "base/process.h"
#include "base/text.h"
#include "tools/args.h"
#include "tools/groups.h"
#include "tools/result_keys.h"

namespace tools::shell {
namespace {

using base::json::Json;
using namespace std::chrono_literals;

// After the program ended, how long a child it left behind may keep the
// output pipes open before the output is taken as it is.
constexpr auto kStreamGrace = 2s;
// The longest time a call may ask for.
constexpr std::int64_t kMaxTimeoutSeconds = 3600;

// Keeps the first `limit` bytes of a stream (plus a character's worth, so
// the cut can fall on a character boundary) and drops the rest.
class Head {
 public:
  explicit Head(std::size_t limit) : limit_(limit) {}
  void add(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    const std::size_t room = limit_ + 4 - std::min(bytes_.size(), limit_ + 4);
    bytes_.append(chunk.substr(0, std::min(room, chunk.size())));
  }
  // The kept bytes as UTF-8 (invalid sequences replaced), cut to the limit
  // before a character that would straddle it.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string decoded = base::text::valid_utf8(bytes_);
    decoded.resize(base::text::first_bytes(decoded, limit_).size());
    return decoded;
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::string bytes_;
};

}  // namespace

ToolResult run_command(const Json& arguments) {
  auto program = args::text(arguments, "program");
  if (!program) return fail("missing program");
  std::chrono::seconds timeout = kDefaultTimeout;
  if (auto asked = args::integer(arguments, "timeout_sec"); asked && *asked > 0)
    timeout = std::chrono::seconds(std::min(*asked, kMaxTimeoutSeconds));

  auto output = std::make_shared<Head>(kKeptOutput);
  auto error = std::make_shared<Head>(kKeptError);
  base::process::Spec spec{
      .program = *program,
      .args = args::text_list(arguments, "args"),
      .input = base::process::Stdio::kNull,
      .output = base::process::Stdio::kPipe,
      .error = base::process::Stdio::kPipe,
      .detach = base::process::Detach::kProcessGroup,
      .on_output = [output](std::string_view chunk) { output->add(chunk); },
      .on_error = [error](std::string_view chunk) { error->add(chunk); },
  };
  if (auto folder = args::text(arguments, "working_dir")) spec.folder = *folder;

  auto child = base::process::Child::start(std::move(spec));
  if (!child) return fail(fmt::format("Failed to run command: {}", child.error()));
  auto exit = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!exit) {
    child->signal_group(SIGKILL);
    child->end(0ms);
    return fail(fmt::format("The command did not finish within {} seconds and was stopped.",
                            timeout.count()));
  }
  child->wait_for_streams(kStreamGrace);

  const int exit_code = exit->code.value_or(-1);
  return Json{{result_keys::kStdout, output->text()},
              {result_keys::kStderr, error->text()},
              {result_keys::kExitCode, exit_code},
              {result_keys::kSuccess, exit->success()}};
}

}  // namespace tools::shell
