// The two task pools: `spawn` for asynchronous commands, streams, turns and
// tasks; `spawn_blocking` for blocking work (clipboard, paste, shell
// commands). Each pool reuses idle threads and grows when every thread is
// busy, so a task that waits long (a sign-in, a stream) never starves others.
// Any thread may call them.
#pragma once

#include <functional>

#include "base/result.h"

namespace base {

// Hands `task` to a pool thread. When every thread is busy and the system
// refuses a new one (too many threads, no memory), the task is dropped
// without running and the answer is a sentence saying so.
Status spawn(std::function<void()> task);
Status spawn_blocking(std::function<void()> task);

}  // namespace base
