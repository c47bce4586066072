// The two task pools: `spawn` for asynchronous commands, streams, turns and
// tasks; `spawn_blocking` for blocking work (clipboard, paste, shell
// commands). Each pool reuses idle threads and grows when every thread is
// busy, so a task that waits long (a sign-in, a stream) never starves others.
// Any thread may call them.
#pragma once

#include <functional>

namespace base {

void spawn(std::function<void()> task);
void spawn_blocking(std::function<void()> task);

}  // namespace base
