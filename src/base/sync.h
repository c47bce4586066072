// Small synchronisation primitives shared by every subsystem. Any thread may
// use them; waits always take a deadline or a cancel token so nothing blocks
// for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace base {

// Cooperative cancellation: a stop source that waits can observe.
class CancelToken {
 public:
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// One value, sent once, received once (a reply, an approval decision).
template <class T>
class OneShot {
 public:
  // Answers false when a value was already sent.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_ || closed_) return false;
      value_ = std::move(value);
    }
    changed_.notify_all();
    return true;
  }
  // Drops the channel: waiters wake with no value.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // Waits until a value arrives, the channel is closed, the deadline passes
  // or `stop` is requested.
  std::optional<T> wait_for(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    std::stop_callback wake(stop, [this] { changed_.notify_all(); });
    changed_.wait_for(lock, timeout, [&] { return value_ || closed_ || stop.stop_requested(); });
    if (!value_) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    closed_ = true;
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<T> value_;
  bool closed_ = false;
};

// The latest value and its version; readers wait for a newer one.
template <class T>
class Watch {
 public:
  explicit Watch(T initial) : value_(std::move(initial)) {}
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
    }
    changed_.notify_all();
  }
  template <class F>
  void modify(F&& change) {
    {
      std::lock_guard lock(mutex_);
      change(value_);
      ++version_;
    }
    changed_.notify_all();
  }
  std::pair<T, std::uint64_t> get() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }
  // Waits for a version newer than `seen`; answers the value and version, or
  // nothing on time-out or stop.
  std::optional<std::pair<T, std::uint64_t>> wait_newer(std::uint64_t seen,
                                                        std::chrono::milliseconds timeout,
                                                        std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    std::stop_callback wake(stop, [this] { changed_.notify_all(); });
    if (!changed_.wait_for(lock, timeout, [&] { return version_ != seen || stop.stop_requested(); }) ||
        version_ == seen)
      return std::nullopt;
    return std::pair<T, std::uint64_t>{value_, version_};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  T value_;
  std::uint64_t version_ = 0;
};

// A bounded first-in first-out channel between threads.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  // Waits for room; answers false when the channel was closed.
  bool send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    std::stop_callback wake(stop, [this] { changed_.notify_all(); });
    changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || stop.stop_requested(); });
    if (closed_ || stop.stop_requested()) return false;
    items_.push_back(std::move(value));
    changed_.notify_all();
    return true;
  }
  std::optional<T> receive(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    std::stop_callback wake(stop, [this] { changed_.notify_all(); });
    changed_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty() || stop.stop_requested(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return value;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace base
