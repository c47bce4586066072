// The watchers of a running Act-mode task: the status watcher sends each
// change of the status to both windows ("control-state") and keeps the bar's
// height in step; the pointer watcher sends the pointer to the effects layer
// ("control-pointer") every 33 ms while it moves and about twice a second
// while it rests, and runs the engine's check for the user taking the mouse
// and the time limit. Both end by themselves once the task has finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/app.h"

namespace control {

class Session;

// The watchers' threads, so the run can wait for them to be done with the
// windows before it lets the task go.
class Watchers {
 public:
  void started();
  void ended();
  // Waits up to `limit` for every started watcher to have ended.
  bool wait_ended(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
};

// Starts both watchers on threads of their own and returns at once.
std::shared_ptr<Watchers> watch(shell::App& app, std::shared_ptr<Session> session);

}  // namespace control
