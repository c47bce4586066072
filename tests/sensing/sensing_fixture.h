// Shared by the desktop-sensing tests: a headless shell with the start-up
// windows and a scripted desktop installed for the test's duration, with
// helpers to wait for emitted events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/desktop.h"
#include "platform/fake/desk.h"
#include "shell/headless.h"
#include "shell/windows.h"

namespace sensing_test {

using namespace std::chrono_literals;

class SensingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_ = platform::fake::Desk::create();
    platform::install(desk_->desktop());
    app_ = std::make_unique<shell::HeadlessApp>();
    app_->create_windows(shell::configured_windows());
    app_->set_monitors({shell::Monitor{
        .name = "main", .width = 1920, .height = 1080, .work_width = 1920, .work_height = 1080}});
  }
  void TearDown() override {
    app_.reset();
    platform::install(nullptr);
  }

  std::vector<shell::EmittedEvent> events_named(const std::string& name) const {
    std::vector<shell::EmittedEvent> found;
    for (const auto& event : app_->events())
      if (event.event == name) found.push_back(event);
    return found;
  }

  // Waits (bounded) until an event of that name has been emitted.
  bool wait_for_event(const std::string& name, std::chrono::milliseconds timeout = 10s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!events_named(name).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return !events_named(name).empty();
  }

  static platform::OnScreen window(std::int64_t number, std::string klass, std::string title,
                                   std::int32_t pid) {
    platform::OnScreen entry;
    entry.number = number;
    entry.app_class = klass;
    entry.owner = klass;
    entry.name = std::move(title);
    entry.pid = pid;
    entry.width = 800;
    entry.height = 600;
    return entry;
  }

  std::shared_ptr<platform::fake::Desk> desk_;
  std::unique_ptr<shell::HeadlessApp> app_;
};

}  // namespace sensing_test
