// The account commands of the welcome and settings windows: the standing
// (`account_state`), sign-in, cancel and sign-out, feedback and the support
// page, `welcome_close` and `app_info`; the page opener `browse`; and
// `changed`, which announces a change of the account to every window in
// "account-changed" and, when the user is no longer signed in, takes the
// program back to its signed-out look. The router binds these bodies to
// their names and applies the account screens' window rule ("settings" or
// "welcome") before they run. Synchronous bodies run on the main thread and
// never wait on the network; the asynchronous ones run on the worker pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/manager.h"
#include "app/args.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"

namespace account::commands {

// The program's version as the account screens and the account server see it.
inline constexpr const char* kVersion = "0.5.0";

// The account state as the pages see it.
struct Standing {
  bool signed_in = false;
  std::string email;
  std::string name;
  bool server = false;  // an account server address is configured
  // While the keyring owes something (a sign-out's removal, the read of the
  // session, a renewed session's write), the sentence that says so; else
  // empty.
  std::string notice;
};
shell::Answer to_json(const Standing& standing);
// The standing of the process-wide account now.
Standing standing();

struct AppInfo {
  std::string version;
  std::string os;  // "linux x86_64": system and processor, one space between
};
shell::Answer to_json(const AppInfo& info);
AppInfo app_info_now();

// Opens an address with the desktop's default handler, without waiting for
// the browser; "Your browser could not be opened." when it cannot.
Status browse(shell::App& app, const std::string& address);

// Like `browse`, then waits a few seconds at most for the desktop's opener to
// say whether it could open the page: a failure says why ("Your browser could
// not be opened: no application is set up to open it (exit status 3)."); an
// opener still running then has handed the page to a browser. The sign-in's
// page opener, so that an attempt whose page never opened ends at once.
Status browse_and_wait(shell::App& app, const std::string& address);

// Announces the account's standing in "account-changed"; when signed out,
// hides the overlay and Settings, shuts the outside agent down (not waited
// for) and shows the welcome window. Never fails.
void changed(shell::App& app, std::shared_ptr<agents::manager::AgentManager> agents);
// Only announces the standing (a sign-out's owed removal got done).
void announce(shell::App& app);

// ---- Argument records. ----

struct SignInArgs {
  bool create = false;  // open the sign-up page instead of the sign-in page
};
Result<SignInArgs> read_sign_in(const app::ArgReader& in);

struct FeedbackArgs {
  std::string kind;
  std::string message;
};
Result<FeedbackArgs> read_feedback(const app::ArgReader& in);

struct SupportArgs {
  std::optional<std::uint32_t> amount_cents;
};
Result<SupportArgs> read_support(const app::ArgReader& in);

// ---- Command bodies (window rule already applied). ----

Result<shell::Answer> account_state();
Result<shell::Answer> welcome_close(shell::App& app);
Result<shell::Answer> app_info();
Result<shell::Answer> account_sign_in(shell::App& app,
                                      std::shared_ptr<agents::manager::AgentManager> agents,
                                      const SignInArgs& args);
Result<shell::Answer> account_cancel_sign_in();
Result<shell::Answer> account_sign_out(shell::App& app,
                                       std::shared_ptr<agents::manager::AgentManager> agents);
Result<shell::Answer> account_feedback(const FeedbackArgs& args);
Result<shell::Answer> account_support(shell::App& app, const SupportArgs& args);

}  // namespace account::commands
