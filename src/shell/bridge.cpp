// The bridge's message handling: decoding a page's call, the shell's own
// plug-in commands, handing program commands to the command handler, and
// event delivery by subscription scope.
#include "shell/bridge.h"

#include <algorithm>

#include "base/endpoints.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pool.h"

namespace shell::bridge {
namespace {

// JSON as script text: ASCII only, so no character can end the expression
// early, and invalid UTF-8 is replaced rather than thrown on.
template <class J>
std::string script_json(const J& value) {
  return value.dump(-1, ' ', true, J::error_handler_t::replace);
}

template <class J>
std::string receive_call(const J& message) {
  return "window.__TARVIK_RECEIVE__ && window.__TARVIK_RECEIVE__(" + script_json(message) + ");";
}

Result<std::int64_t> read_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return fail("invalid type: " + base::json::describe(value) + ", expected an integer");
}

// A member of the arguments, read with `reader`; the error names the member.
template <class Reader>
auto member(const PageCall& call, const char* name, Reader reader)
    -> decltype(reader(std::declval<const Json&>())) {
  auto found = call.args.find(name);
  if (found == call.args.end())
    return fail("invalid args for " + call.command + ": missing field `" + name + "`");
  auto value = reader(*found);
  if (!value)
    return fail("invalid args for " + call.command + ": `" + name + "`: " + value.error());
  return value;
}

// The window a window command acts on: `label` when given, else the caller's.
Result<std::shared_ptr<Window>> target_window(App& app, const PageRef& page, const PageCall& call) {
  std::string label = page.window;
  if (call.args.contains("label")) label = TRY(member(call, "label", base::json::read_string));
  auto window = app.window(label);
  if (!window) return fail("There is no window labelled \"" + label + "\".");
  return window;
}

Result<Json> as_json(Status status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

}  // namespace

bool is_own_page(std::string_view uri) { return uri.starts_with("tarvik://localhost/"); }

bool is_development_page(std::string_view uri, std::string_view development_url) {
  // The address ends with the "/" after the port, so "…:51730/" is not "…:5173/".
  return !development_url.empty() && development_url.ends_with('/') &&
         uri.starts_with(development_url);
}

std::string page_globals_script(std::string_view label) {
  // `hosted`: the hosted service's address this build was configured with,
  // which the settings page shows before the core's record arrives.
  return "window.__TARVIK__ = Object.freeze({ label: " + script_json(Json(std::string(label))) +
         ", hosted: " + script_json(Json(base::endpoints::built_in().hosted_fallback)) +
         ", post: (text) => window.webkit.messageHandlers.tarvik.postMessage(text) });";
}

std::expected<PageCall, BadMessage> parse_call(std::string_view text) {
  auto parsed = base::json::parse_strict(text);
  if (!parsed) {
    // The page still waits for an answer to the call, when the text shows
    // which call it was.
    return std::unexpected(
        BadMessage{base::json::salvage_integer_member(text, "id"),
                   "The page sent a message that could not be read: " + parsed.error() + "."});
  }
  const Json& message = *parsed;
  if (!message.is_object())
    return std::unexpected(
        BadMessage{std::nullopt, "The page sent a message that is not an object."});
  auto id_field = message.find("id");
  if (id_field == message.end())
    return std::unexpected(BadMessage{std::nullopt, "The page sent a call without an id."});
  auto id = read_i64(*id_field);
  if (!id)
    return std::unexpected(BadMessage{std::nullopt, "The page sent a call id of " + id.error()});

  PageCall call{.id = *id, .command = {}, .args = Json::object()};
  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string() ||
      command->get_ref<const std::string&>().empty())
    return std::unexpected(BadMessage{*id, "The call names no command."});
  call.command = command->get<std::string>();
  if (auto args = message.find("args"); args != message.end()) {
    if (!args->is_object())
      return std::unexpected(BadMessage{*id, "invalid args for " + call.command +
                                                 ": expected a map, got " +
                                                 base::json::describe(*args)});
    call.args = *args;
  }
  return call;
}

std::string reply_script(std::int64_t id, const Result<Answer>& result) {
  // Insertion-ordered all the way into the page: answers such as the
  // settings record have a fixed key order.
  Answer message = {{"kind", "reply"}, {"id", id}, {"ok", result.has_value()}};
  if (result)
    message["value"] = *result;
  else
    message["error"] = result.error();
  return receive_call(message);
}

std::string event_script(std::int64_t handler, std::string_view event, std::uint64_t subscription,
                         const Json& payload) {
  Json record = {{"event", std::string(event)}, {"id", subscription}, {"payload", payload}};
  return receive_call(Json{{"kind", "event"}, {"handler", handler}, {"event", std::move(record)}});
}

std::uint64_t Subscriptions::listen(const PageRef& page, std::string event,
                                    std::optional<std::string> window_scope, std::int64_t handler) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  entries_.push_back({id, page, std::move(event), std::move(window_scope), handler});
  return id;
}

void Subscriptions::unlisten(std::string_view window, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) {
    return entry.id == id && entry.event == event && entry.page.window == window;
  });
}

void Subscriptions::drop_window(std::string_view window) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.page.window == window; });
}

std::vector<Delivery> Subscriptions::deliveries(
    std::string_view event, std::optional<std::string_view> addressed_to) const {
  std::lock_guard lock(mutex_);
  std::vector<Delivery> out;
  for (const auto& entry : entries_) {
    if (entry.event != event) continue;
    // Any scope: every sending. Window scope: sendings to every window and
    // those addressed to its own label.
    bool wanted = !entry.window_scope || !addressed_to || *entry.window_scope == *addressed_to;
    if (wanted) out.push_back({entry.page, entry.handler, entry.id});
  }
  return out;
}

Bridge::Bridge(App& app, PermissionTable permissions, Send send)
    : app_(app), permissions_(std::move(permissions)), send_(std::move(send)) {}

void Bridge::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

void Bridge::accept_development_server(std::string development_url) {
  development_url_ = std::move(development_url);
}

void Bridge::receive(const PageRef& page, std::string_view page_uri, std::string_view text) {
  if (!is_own_page(page_uri) && !is_development_page(page_uri, development_url_)) {
    base::log::line("[shell]", "ignored a message from a page outside Tarvik in the window {}",
                    page.window);
    return;
  }
  auto parsed = parse_call(text);
  if (!parsed) {
    if (parsed.error().id)
      send_(page, reply_script(*parsed.error().id, fail(parsed.error().error)));
    else
      base::log::line("[shell]", "ignored a message from the window {}: {}", page.window,
                      parsed.error().error);
    return;
  }
  PageCall call = std::move(*parsed);
  Reply reply(call.command, [send = send_, page, id = call.id](Result<Answer> result) {
    send(page, reply_script(id, result));
  });

  if (auto allowed = check_access(
          permissions_, call.command,
          Caller{.window = page.window, .webview = page.window, .origin = PageOrigin::kOwn});
      !allowed) {
    reply.error(allowed.error());
    return;
  }
  if (is_plugin_command(call.command)) {
    dispatch_plugin(page, call, reply);
    return;
  }
  CommandHandler handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = handler_;
  }
  if (!handler) {
    reply.error("The command " + call.command + " has no handler yet.");
    return;
  }
  try {
    handler(
        Invocation{.window = page.window, .command = call.command, .args = std::move(call.args)},
        reply);
  } catch (const std::exception& error) {
    // Nothing may unwind into the toolkit; the page still gets its answer.
    base::log::line("[shell]", "the command {} failed: {}", call.command, error.what());
    reply.error("The command " + call.command + " failed unexpectedly.");
  }
}

void Bridge::dispatch_plugin(const PageRef& page, const PageCall& call, const Reply& reply) {
  const std::string& command = call.command;
  auto answer = [&](Result<Json> result) { reply.answer(std::move(result)); };

  if (command == "plugin:event|listen") {
    answer([&]() -> Result<Json> {
      std::string event = TRY(member(call, "event", base::json::read_string));
      if (event.empty()) return fail("invalid args for " + command + ": `event` is empty");
      std::int64_t handler = TRY(member(call, "handler", read_i64));
      std::optional<std::string> scope;
      if (auto target = call.args.find("target"); target != call.args.end() && !target->is_null()) {
        auto kind = target->is_object() && target->contains("kind")
                        ? base::json::read_string((*target)["kind"])
                        : Result<std::string>(fail("missing field `kind`"));
        if (!kind) return fail("invalid args for " + command + ": `target`: " + kind.error());
        if (*kind == "Window") {
          auto label = target->contains("label")
                           ? base::json::read_string((*target)["label"])
                           : Result<std::string>(fail("missing field `label`"));
          if (!label) return fail("invalid args for " + command + ": `target`: " + label.error());
          scope = *label;
        } else if (*kind != "Any") {
          return fail("invalid args for " + command + ": `target`: unknown kind \"" + *kind +
                      "\", expected \"Any\" or \"Window\"");
        }
      }
      return subscriptions_.listen(page, std::move(event), std::move(scope), handler);
    }());
  } else if (command == "plugin:event|unlisten") {
    answer([&]() -> Result<Json> {
      std::string event = TRY(member(call, "event", base::json::read_string));
      std::uint64_t id = TRY(member(call, "eventId", base::json::read_u64));
      subscriptions_.unlisten(page.window, event, id);
      return Json(nullptr);
    }());
  } else if (command == "plugin:window|hide") {
    answer(
        [&]() -> Result<Json> { return as_json(TRY(target_window(app_, page, call))->hide()); }());
  } else if (command == "plugin:window|start_dragging") {
    answer([&]() -> Result<Json> {
      return as_json(TRY(target_window(app_, page, call))->start_dragging());
    }());
  } else if (command == "plugin:window|internal_toggle_maximize") {
    answer([&]() -> Result<Json> {
      return as_json(TRY(target_window(app_, page, call))->toggle_maximize());
    }());
  } else if (command == "plugin:shell|open") {
    auto address = [&]() -> Result<std::string> {
      std::string address = TRY(member(call, "path", base::json::read_string));
      TRY_STATUS(check_open_rule(address));
      return address;
    }();
    if (!address) {
      reply.error(address.error());
      return;
    }
    // Starting the opener may wait for the login shell's PATH at start-up,
    // which the main thread must not: the blocking pool answers.
    auto started = base::spawn_blocking([&app = app_, address = std::move(*address), reply] {
      reply.answer(as_json(app.open_url(address)));
    });
    if (!started) reply.error(started.error());
  } else {
    reply.error(command + " is not available in Tarvik.");
  }
}

void Bridge::emit(std::string_view event, const Json& payload) {
  deliver(event, std::nullopt, payload);
}

void Bridge::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  deliver(event, label, payload);
}

void Bridge::deliver(std::string_view event, std::optional<std::string_view> addressed_to,
                     const Json& payload) {
  for (const auto& delivery : subscriptions_.deliveries(event, addressed_to))
    send_(delivery.page, event_script(delivery.handler, event, delivery.subscription, payload));
}

void Bridge::forget_window(std::string_view window) { subscriptions_.drop_window(window); }

}  // namespace shell::bridge
