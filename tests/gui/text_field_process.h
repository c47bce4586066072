// A GTK text field in a helper process of its own (tests/support/text_field.cpp),
// as the desktop tests drive it: it prints "READY <window id>" once shown and
// "TEXT <text>" whenever its text changes; it may suggest words as it is
// typed in. Any thread may use it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

struct TextFieldProcess {
  std::optional<base::process::Child> child;
  std::shared_ptr<std::string> output = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  // Starts the field with the window class `klass` and title `title` at
  // (x, y), holding `text`.
  static TextFieldProcess open(const std::string& klass, const std::string& title, int x, int y,
                               const std::string& text,
                               const std::vector<std::string>& suggestions = {}) {
    std::string words;
    for (const std::string& word : suggestions) words += (words.empty() ? "" : ",") + word;
    TextFieldProcess field;
    auto output = field.output;
    auto mutex = field.mutex;
    auto child = base::process::Child::start(
        {.program = TARVIK_TEXT_FIELD_PATH,
         .args = {klass, title, std::to_string(x), std::to_string(y), text},
         .set_env = {{"TARVIK_TEXT_FIELD_SUGGESTIONS", words}},
         .error = base::process::Stdio::kNull,
         .on_output = [output, mutex](std::string_view chunk) {
           std::lock_guard lock(*mutex);
           output->append(chunk);
         }});
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) field.child.emplace(std::move(*child));
    return field;
  }

  // Everything the field has printed so far.
  std::string seen() const {
    std::lock_guard lock(*mutex);
    return *output;
  }
  // Whether the field prints the whole line `line` within 10 s.
  bool saw(const std::string& line) const {
    return poll([&] { return seen().find(line + "\n") != std::string::npos; });
  }
  // The window id from "READY <id>" (waited for up to 10 s), else 0.
  unsigned long window() const {
    unsigned long id = 0;
    poll([&] {
      auto text = seen();
      auto at = text.find("READY ");
      if (at == std::string::npos) return false;
      id = std::stoul(text.substr(at + 6));
      return true;
    });
    return id;
  }
  // The field's text as last reported.
  std::string text() const {
    auto all = seen();
    auto at = all.rfind("TEXT ");
    if (at == std::string::npos) return "";
    auto end = all.find('\n', at);
    return all.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
  }

 private:
  template <typename Condition>
  static bool poll(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }
};
