// The page ↔ core bridge without the toolkit: what a page's message means
// and what goes back into the page. A page posts
// {"id": N, "cmd": "<name>", "args": {...}}; plug-in commands pass the
// permission table and are answered by the shell itself (event subscriptions,
// window hide/drag/maximize, the opener); the program's own commands go to the
// command handler. Replies and events go back as script text calling
// `window.__TARVIK_RECEIVE__(<json>)`, handed to a sender that runs it in the
// page. Messages from any page that is not one of the application's own are
// ignored. `receive` runs on the main thread; the rest may be used from any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/permissions.h"

namespace shell::bridge {

// The address of the page every window loads.
inline constexpr std::string_view kPageAddress = "tarvik://localhost/index.html";

// Whether `uri` is a page of the application ("tarvik://localhost/…").
bool is_own_page(std::string_view uri);
// Whether `uri` is a page of the development server at `development_url`
// ("http://localhost:5173/"): same scheme, host and port. False when
// `development_url` is empty (every build but a development one).
bool is_development_page(std::string_view uri, std::string_view development_url);

// The script that defines `window.__TARVIK__` for a window before any page
// script runs.
std::string page_globals_script(std::string_view label);

// One command call from a page.
struct PageCall {
  std::int64_t id = 0;
  std::string command;
  Json args = Json::object();
};
// A message that is not a call; `id` is set when the page can still be told
// (read from the text as far as it goes, when the text does not parse).
struct BadMessage {
  std::optional<std::int64_t> id;
  std::string error;
};
std::expected<PageCall, BadMessage> parse_call(std::string_view text);

// Script text that hands a reply or an event to the page's client.
std::string reply_script(std::int64_t id, const Result<Answer>& result);
std::string event_script(std::int64_t handler, std::string_view event, std::uint64_t subscription,
                         const Json& payload);

// One loaded page: the window's label and the number of the load, so that an
// answer meant for a page that has since been replaced is dropped.
struct PageRef {
  std::string window;
  std::uint64_t load = 0;
};

// One event to hand to one page-side handler.
struct Delivery {
  PageRef page;
  std::int64_t handler = 0;
  std::uint64_t subscription = 0;
};

// The pages' event subscriptions. Thread-safe.
class Subscriptions {
 public:
  // `window_scope` is the label of a Window-scope subscription; none means
  // every window (Any).
  std::uint64_t listen(const PageRef& page, std::string event,
                       std::optional<std::string> window_scope, std::int64_t handler);
  void unlisten(std::string_view window, std::string_view event, std::uint64_t id);
  // Forgets every subscription of a window's page (reloaded or destroyed).
  void drop_window(std::string_view window);
  // Who receives a sending of `event`, to every window (`addressed_to` empty)
  // or to one label. In subscription order, so each page gets its events in
  // the order they are emitted.
  std::vector<Delivery> deliveries(std::string_view event,
                                   std::optional<std::string_view> addressed_to) const;

 private:
  struct Entry {
    std::uint64_t id;
    PageRef page;
    std::string event;
    std::optional<std::string> window_scope;
    std::int64_t handler;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<Entry> entries_;
};

class Bridge {
 public:
  // Runs `script` in the page `page` (dropped if that page is gone). Called
  // from any thread.
  using Send = std::function<void(const PageRef& page, std::string script)>;

  Bridge(App& app, PermissionTable permissions, Send send);

  void set_command_handler(CommandHandler handler);
  // A development build: messages from the pages of the development server at
  // `development_url` count as the program's own. Set before the app runs.
  void accept_development_server(std::string development_url);
  // A message posted by the page `page`, whose web view shows `page_uri`.
  // Main thread only.
  void receive(const PageRef& page, std::string_view page_uri, std::string_view text);
  // Events to every window, or to the windows labelled `label`.
  void emit(std::string_view event, const Json& payload);
  void emit_to(std::string_view label, std::string_view event, const Json& payload);
  // A window's page was replaced or its window destroyed.
  void forget_window(std::string_view window);

 private:
  void dispatch_plugin(const PageRef& page, const PageCall& call, const Reply& reply);
  void deliver(std::string_view event, std::optional<std::string_view> addressed_to,
               const Json& payload);

  App& app_;
  const PermissionTable permissions_;
  const Send send_;
  Subscriptions subscriptions_;
  std::mutex handler_mutex_;
  CommandHandler handler_;
  std::string development_url_;
};

}  // namespace shell::bridge
