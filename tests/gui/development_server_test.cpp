// A development build's windows: every page comes from the development server
// (here a loopback HTTP server in its place) under the development policy,
// and the core hears the pages of that origin.
#include "../support/http_stub.h"
#include "gtk_fixture.h"
#include "shell/context.h"

namespace {

TEST(DevelopmentServer, ADevelopmentBuildLoadsEveryPageFromTheServerUnderTheDevelopmentPolicy) {
  support::HttpStub server;
  server.on("GET", "/index.html", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.reply(200, kProbePage, {{"Content-Type", "text/html"}});
  });
  server.on("GET", "/assets/probe.js", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.reply(200, kProbeScript, {{"Content-Type", "text/javascript"}});
  });
  shell::ShellContext context = shell::build_shell_context(probe_assets());
  context.config.load_from_development_server = true;
  context.config.development_url = server.url("/");
  auto made = GtkApp::create(std::move(context));
  ASSERT_TRUE(made) << made.error();
  GtkApp& app = **made;
  Recorder recorder;
  app.set_command_handler(
      [&](shell::Invocation call, shell::Reply reply) { recorder.handle(std::move(call), reply); });
  std::thread worker;
  int code = app.run([&]() -> Status {
    worker = std::thread([&] {
      // Every window's page called in from the server's address.
      auto ready = recorder.wait_for(command_is("probe_ready"), 4);
      EXPECT_EQ(ready.size(), 4u);
      for (const auto& window : {"main", "overlay", "welcome", "settings"}) {
        auto at = shell::gtk::testing::evaluate(app, window, "location.href");
        EXPECT_EQ(at.value_or("?"), "\"" + server.url("/index.html") + "\"") << window;
      }
      // The development policy: inline script runs (the server's page tools
      // need it), connections go only to the page's own origin.
      EXPECT_EQ(recorder.wait_for(command_is("inline_ran"), 8).size(), 8u);
      (void)shell::gtk::testing::evaluate(
          app, "overlay", "fetch('http://127.0.0.2:9/').then(() => 'reached', () => 'refused')");
      EXPECT_EQ(
          recorder
              .wait_for(
                  [](const shell::Invocation& call) {
                    return call.command == "probe_violation" &&
                           call.args["directive"].get<std::string>().starts_with("connect-src");
                  },
                  1)
              .size(),
          1u);
      app.exit(0);
    });
    return {};
  });
  if (worker.joinable()) worker.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
