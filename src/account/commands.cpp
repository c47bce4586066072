#include "account/commands.h"

#include <fmt/format.h>

#include <chrono>

#include "account/service.h"
#include "app/window_manager.h"
#include "base/pool.h"

namespace account::commands {

shell::Answer to_json(const Standing& standing) {
  shell::Answer out = shell::Answer::object();
  out["signed_in"] = standing.signed_in;
  out["email"] = standing.email;
  out["name"] = standing.name;
  out["server"] = standing.server;
  out["notice"] = standing.notice;
  return out;
}

Standing standing() {
  Profile profile = service::account().profile();
  return Standing{.signed_in = profile.signed_in,
                  .email = profile.email,
                  .name = profile.name,
                  .server = service::api_base().has_value(),
                  .notice = service::account().notice().value_or("")};
}

shell::Answer to_json(const AppInfo& info) {
  shell::Answer out = shell::Answer::object();
  out["version"] = info.version;
  out["os"] = info.os;
  return out;
}

AppInfo app_info_now() {
#if defined(__x86_64__)
  constexpr const char* kArchitecture = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* kArchitecture = "aarch64";
#elif defined(__i386__)
  constexpr const char* kArchitecture = "x86";
#else
  constexpr const char* kArchitecture = "unknown";
#endif
  return AppInfo{.version = kVersion, .os = std::string("linux ") + kArchitecture};
}

Status browse(shell::App& app, const std::string& address) {
  if (!app.open_url(address)) return fail("Your browser could not be opened.");
  return {};
}

Status browse_and_wait(shell::App& app, const std::string& address) {
  // As long as an agent's open_url gives the desktop: xdg-open knows its
  // verdict within this on a working desktop, however busy.
  constexpr std::chrono::seconds kVerdictWait{5};
  if (auto opened = app.open_url_and_wait(address, kVerdictWait); !opened) {
    std::string reason = opened.error();
    if (reason.ends_with('.')) reason.pop_back();
    return fail(fmt::format("Your browser could not be opened: {}.", reason));
  }
  return {};
}

void announce(shell::App& app) {
  app.emit("account-changed", base::json::to_sorted(to_json(standing())));
}

void changed(shell::App& app, std::shared_ptr<agents::manager::AgentManager> agents) {
  announce(app);
  if (service::account().signed_in()) return;
  app::window_manager::hide_overlay(app);
  if (auto settings = app.window("settings")) (void)settings->hide();
  if (agents) base::spawn([agents] { agents->shutdown(); });
  app::window_manager::show_welcome(app);
}

Result<SignInArgs> read_sign_in(const app::ArgReader& in) {
  SignInArgs args;
  args.create = TRY(in.boolean("create"));
  return args;
}

Result<FeedbackArgs> read_feedback(const app::ArgReader& in) {
  FeedbackArgs args;
  args.kind = TRY(in.string("kind"));
  args.message = TRY(in.string("message"));
  return args;
}

Result<SupportArgs> read_support(const app::ArgReader& in) {
  SupportArgs args;
  args.amount_cents = TRY(in.optional_u32("amountCents"));
  return args;
}

Result<shell::Answer> account_state() { return to_json(standing()); }

Result<shell::Answer> welcome_close(shell::App& app) {
  if (auto welcome = app.window("welcome")) (void)welcome->hide();
  return nullptr;
}

Result<shell::Answer> app_info() { return to_json(app_info_now()); }

Result<shell::Answer> account_sign_in(shell::App& app,
                                      std::shared_ptr<agents::manager::AgentManager> agents,
                                      const SignInArgs& args) {
  auto signed_in = service::account().sign_in(
      args.create, [&app](const std::string& address) { return browse_and_wait(app, address); });
  if (!signed_in) return fail(signed_in.error());
  changed(app, std::move(agents));
  app::window_manager::show_welcome(app);
  return to_json(standing());
}

Result<shell::Answer> account_cancel_sign_in() {
  service::account().cancel_sign_in();
  return nullptr;
}

Result<shell::Answer> account_sign_out(shell::App& app,
                                       std::shared_ptr<agents::manager::AgentManager> agents) {
  // Signed out here whatever the keyring does; when it could not remove the
  // stored session, the answer says so, and so does the standing until the
  // removal is done.
  Status signed_out = service::account().sign_out();
  changed(app, std::move(agents));
  if (!signed_out) return fail(signed_out.error());
  return nullptr;
}

Result<shell::Answer> account_feedback(const FeedbackArgs& args) {
  base::json::Json body = {{"app_version", kVersion},
                           {"kind", args.kind},
                           {"message", args.message},
                           {"os", app_info_now().os}};
  auto sent = service::call(base::http::Method::kPost, "/feedback", body);
  if (!sent) return fail(sent.error());
  return nullptr;
}

Result<shell::Answer> account_support(shell::App& app, const SupportArgs& args) {
  base::json::Json body = base::json::Json::object();
  if (args.amount_cents) body["amount_cents"] = *args.amount_cents;
  base::json::Json reply = TRY(service::call(base::http::Method::kPost, "/billing/support", body));
  if (reply.is_object()) {
    auto url = reply.find("url");
    if (url != reply.end() && url->is_string() && url->get<std::string>().starts_with("https://")) {
      TRY_STATUS(browse(app, url->get<std::string>()));
      return nullptr;
    }
  }
  return fail("No payment page was returned.");
}

}  // namespace account::commands
