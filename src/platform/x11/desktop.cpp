#include "platform/x11/desktop.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/x11/connection.h"
#include "platform/x11/services.h"

namespace platform::x11 {

std::shared_ptr<const Desktop> make_desktop(MainThread toolkit) {
  if (toolkit.is_current && toolkit.is_current())
    install_error_handler();
  else if (toolkit.run)
    toolkit.run(install_error_handler);
  return std::make_shared<const Desktop>(Desktop{.pointer = make_pointer(),
                                                 .input = make_input(),
                                                 .screen = make_screen(),
                                                 .windows = make_window_list(),
                                                 .clipboard = make_clipboard(std::move(toolkit)),
                                                 .access = make_access(),
                                                 .front_app = make_front_app()});
}

namespace {

struct ToolkitThread {
  std::thread::id id;
  bool ready = false;
};

struct Invocation {
  std::function<void()>* work = nullptr;
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
};

gboolean run_invocation(gpointer data) {
  auto* call = static_cast<Invocation*>(data);
  (*call->work)();
  {
    std::lock_guard lock(call->mutex);
    call->done = true;
  }
  call->done_changed.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<MainThread> private_toolkit_thread() {
  static ToolkitThread* started = [] {
    struct Start {
      std::mutex mutex;
      std::condition_variable changed;
      bool answered = false;
    };
    auto* state = new ToolkitThread();  // lives as long as the process
    auto start = std::make_shared<Start>();
    std::thread([start, state] {
      gdk_set_allowed_backends("x11");
      bool ready = gtk_init_check(nullptr, nullptr) == TRUE;
      GMainContext* context = g_main_context_default();
      if (ready) g_main_context_acquire(context);
      {
        std::lock_guard lock(start->mutex);
        state->id = std::this_thread::get_id();
        state->ready = ready;
        start->answered = true;
        start->changed.notify_all();
      }
      if (!ready) return;
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
    }).detach();
    std::unique_lock lock(start->mutex);
    start->changed.wait(lock, [&] { return start->answered; });
    return state;
  }();
  if (!started->ready) return std::nullopt;
  std::thread::id id = started->id;
  return MainThread{
      .run =
          [id](std::function<void()> work) {
            if (std::this_thread::get_id() == id) {
              work();
              return;
            }
            Invocation call;
            call.work = &work;
            g_main_context_invoke(nullptr, run_invocation, &call);
            std::unique_lock lock(call.mutex);
            call.done_changed.wait(lock, [&] { return call.done; });
          },
      .is_current = [id] { return std::this_thread::get_id() == id; },
  };
}

}  // namespace platform::x11
