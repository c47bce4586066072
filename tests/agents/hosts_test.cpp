// Host identity, trust, address resolution and discovery against a real sshd
// on 127.0.0.1, with the program's folder (and so its known-hosts file) in a
// temporary folder of the test.
#include "agents/hosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agents/connector_commands.h"
#include "agents/discovery.h"
#include "agents/install.h"
#include "agents/launch.h"
#include "agents/readiness.h"
#include "agents/remote.h"
#include "agents/resolve.h"
#include "base/process.h"
#include "support/scoped_environment.h"
#include "support/sshd_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnvironment;
using test_support::SshdFixture;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What `ssh-keygen -lf` says of a public key, as "TYPE SHA256:...".
std::string listed_fingerprint(const fs::path& public_key) {
  auto ran =
      base::process::run({.program = "ssh-keygen", .args = {"-lf", public_key.string()}}, "", 10s);
  if (!ran) return "(ssh-keygen failed)";
  std::istringstream words(ran->output);
  std::vector<std::string> list;
  for (std::string word; words >> word;) list.push_back(word);
  if (list.size() < 2) return "(no listing)";
  std::string type = list.back();
  type.erase(std::remove(type.begin(), type.end(), '('), type.end());
  type.erase(std::remove(type.begin(), type.end(), ')'), type.end());
  return type + " " + list[1];
}

int keygen_find(const std::string& entry, const fs::path& file) {
  auto ran = base::process::run(
      {.program = "ssh-keygen", .args = {"-F", entry, "-f", file.string()}}, "", 10s);
  return ran ? ran->exit.code.value_or(-1) : -1;
}

class ServerTrust : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new SshdFixture({"ed25519", "ecdsa"}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->running()) << server_->problem();
    root_ = fs::temp_directory_path() / ("tarvik-trust-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    config_.emplace("XDG_CONFIG_HOME", (root_ / "config").string());
    home_.emplace("HOME", (root_ / "home").string());
    agent_socket_.emplace("SSH_AUTH_SOCK", std::nullopt);
    record_.host = "127.0.0.1";
    record_.port = server_->port();
    record_.user = "";
    record_.key_path = server_->client_key().string();
    record_.command = "";
    for (const char* user : {"root", "nobody-here", SshdFixture::kTestUser})
      server_->authorize(user, false);
    server_->move_home(SshdFixture::kTestUser, std::nullopt);
    for (const auto& entry : fs::directory_iterator(server_->folder() / "homes"))
      fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator(server_->server_bin()))
      fs::remove(entry.path());
  }
  void TearDown() override {
    config_.reset();
    home_.reset();
    agent_socket_.reset();
    fs::remove_all(root_);
  }

  std::string entry() const { return "[127.0.0.1]:" + std::to_string(server_->port()); }
  fs::path known_hosts() const { return root_ / "config" / "tarvik" / "known_hosts"; }
  std::vector<std::string> expected_fingerprints() const {
    std::vector<std::string> list;
    for (const auto& key : server_->host_public_keys()) list.push_back(listed_fingerprint(key));
    std::sort(list.begin(), list.end());
    return list;
  }
  void trust() {
    auto trusted = agents::remote::trust(record_, expected_fingerprints());
    ASSERT_TRUE(trusted.has_value()) << trusted.error();
  }
  // A stand-in Hermes the test user may run; a home folder made for it
  // belongs to that user, as a real one would.
  void program_on_server(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho hermes\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::path home = server_->home_of(SshdFixture::kTestUser);
    if (path.string().starts_with(home.string()))
      (void)base::process::run(
          {.program = "chown", .args = {"-R", SshdFixture::kTestUser, home.string()}}, "", 10s);
  }

  static SshdFixture* server_;
  fs::path root_;
  config::RemoteHermes record_;
  std::optional<ScopedEnvironment> config_, home_, agent_socket_;
};
SshdFixture* ServerTrust::server_ = nullptr;

TEST_F(ServerTrust, ShowsTheFingerprintsOfTheServersHostKeys) {
  auto found = agents::remote::fingerprints(record_);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, expected_fingerprints());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_TRUE((*found)[0].starts_with("ECDSA SHA256:"));
  EXPECT_TRUE((*found)[1].starts_with("ED25519 SHA256:"));
  EXPECT_FALSE(agents::remote::is_trusted(record_));

  config::RemoteHermes bad = record_;
  bad.host = "-oProxyCommand=x";
  auto refused = agents::remote::fingerprints(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Enter the server's address")) << refused.error();

  config::RemoteHermes closed = record_;
  closed.port = 1;
  auto nobody = agents::remote::fingerprints(closed);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error(),
            "The server refused the connection on port 1: the port is closed or nothing listens "
            "there. Check the address and port.");
}

TEST_F(ServerTrust, TrustRecordsTheScannedKeysAndForgetDropsThem) {
  // Another server's line, without a final line feed, must survive.
  fs::create_directories(known_hosts().parent_path());
  const std::string other = "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA1x";
  std::ofstream(known_hosts()) << other;

  std::vector<std::string> reversed = expected_fingerprints();
  std::reverse(reversed.begin(), reversed.end());
  ASSERT_TRUE(agents::remote::trust(record_, reversed).has_value());
  ASSERT_TRUE(agents::remote::trust(record_, reversed).has_value()) << "trusting again";
  std::string text = read_file(known_hosts());
  EXPECT_TRUE(text.starts_with(other + "\n")) << text;
  std::size_t lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, 3u) << "one set of the server's two keys: " << text;
  EXPECT_NE(text.find(entry() + " ecdsa-sha2-nistp256 "), std::string::npos) << text;
  EXPECT_EQ(keygen_find(entry(), known_hosts()), 0);
  EXPECT_TRUE(agents::remote::is_trusted(record_));

  auto identity = agents::connector_commands::hermes_identity({record_});
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ((*identity)["trusted"], true);
  EXPECT_EQ((*identity)["fingerprints"].size(), 2u);

  ASSERT_TRUE(agents::remote::forget(record_).has_value());
  EXPECT_NE(keygen_find(entry(), known_hosts()), 0);
  EXPECT_FALSE(agents::remote::is_trusted(record_));
  EXPECT_FALSE(fs::exists(fs::path(known_hosts()) += ".old"));
  EXPECT_EQ(read_file(known_hosts()), other + "\n");
}

TEST_F(ServerTrust, OnlyExactlyTheOfferedKeysAreTrusted) {
  std::vector<std::string> offered = expected_fingerprints();
  std::vector<std::string> one_missing(offered.begin(), offered.end() - 1);
  std::vector<std::string> duplicate = offered;
  duplicate.push_back(offered.back());
  for (const auto& confirmed : {one_missing, duplicate}) {
    auto refused = agents::remote::trust(record_, confirmed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "The server's identity changed while you were checking it. Nothing was saved.");
  }
  EXPECT_FALSE(fs::exists(known_hosts()));

  // The server's keys change between showing and confirming.
  ASSERT_TRUE(server_->change_host_keys()) << server_->problem();
  auto changed = agents::remote::trust(record_, offered);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(),
            "The server's identity changed while you were checking it. Nothing was saved.");
  EXPECT_FALSE(fs::exists(known_hosts()));
}

// After the server's keys change, its identity is no longer "trusted": the
// new keys are offered for confirmation, marked as changed, and once
// confirmed the server is trusted (and reachable) again.
TEST_F(ServerTrust, AServerWhoseKeysChangedIsOfferedForConfirmationAgain) {
  trust();
  auto before = agents::connector_commands::hermes_identity({record_});
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ((*before)["trusted"], true);
  EXPECT_EQ((*before)["changed"], false);

  ASSERT_TRUE(server_->change_host_keys()) << server_->problem();
  auto after = agents::connector_commands::hermes_identity({record_});
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ((*after)["trusted"], false);
  EXPECT_EQ((*after)["changed"], true);
  EXPECT_EQ((*after)["fingerprints"], base::json::Json(expected_fingerprints()));
  EXPECT_FALSE(agents::remote::is_trusted(record_));

  config::AppConfig settings = config::builtin();
  settings.hermes_remote = true;
  settings.remote = record_;
  settings.remote.user = SshdFixture::kTestUser;
  settings.remote.command = "hermes";
  settings.remote.folder = "/srv/work";
  EXPECT_EQ(agents::connect::check(agents::Kind::kHermes, settings),
            agents::connect::Report::needs_setup(std::string(agents::remote::kIdentityChanged)));

  trust();
  auto again = agents::connector_commands::hermes_identity({record_});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["trusted"], true);
  EXPECT_EQ((*again)["changed"], false);
}

TEST(HostKeys, TheConfirmedKeysStandAsSshWouldJudgeThem) {
  using agents::remote::Standing;
  const std::string comment = "# Host [h]:2222 found: line 1 \n";
  struct Case {
    const char* name;
    std::string stored, offered;
    Standing standing;
  };
  const Case cases[] = {
      {"nothing stored", "", "[h]:2222 ssh-ed25519 K1\n", Standing::kUnconfirmed},
      {"only comments stored", comment, "[h]:2222 ssh-ed25519 K1\n", Standing::kUnconfirmed},
      {"the same key", comment + "[h]:2222 ssh-ed25519 K1\n", "[h]:2222 ssh-ed25519 K1\n",
       Standing::kConfirmed},
      {"a new key of a stored type", comment + "[h]:2222 ssh-ed25519 K1\n",
       "[h]:2222 ssh-ed25519 K2\n", Standing::kChanged},
      {"one of two types changed", "[h]:2222 ssh-ed25519 K1\n[h]:2222 ssh-rsa R1\n",
       "[h]:2222 ssh-rsa R1\n[h]:2222 ssh-ed25519 K2\n", Standing::kChanged},
      {"a type added beside the stored one", "[h]:2222 ssh-ed25519 K1\n",
       "[h]:2222 ecdsa-sha2-nistp256 E1\n[h]:2222 ssh-ed25519 K1\n", Standing::kConfirmed},
      {"only types not stored", "[h]:2222 ssh-rsa R1\n", "[h]:2222 ssh-ed25519 K1\n",
       Standing::kChanged},
      {"a revoked line confirms nothing", "@revoked [h]:2222 ssh-ed25519 K1\n",
       "[h]:2222 ssh-ed25519 K1\n", Standing::kUnconfirmed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(agents::remote::compare_keys(c.stored, c.offered), c.standing) << c.name;
}

TEST_F(ServerTrust, FindTurnsATypedAddressIntoSettingsAndIdentity) {
  config::RemoteHermes current;
  current.user = "old-user";
  current.key_path = server_->client_key().string();
  current.command = "/opt/hermes/bin/hermes";
  current.folder = "/srv/old";
  auto found =
      agents::remote::resolve("ssh://127.0.0.1:" + std::to_string(server_->port()) + "/", current);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(agents::remote::to_json(*found).dump(),
            R"({"remote":{"host":"127.0.0.1","port":)" + std::to_string(server_->port()) +
                R"(,"user":"old-user","key_path":")" + server_->client_key().string() +
                R"(","command":"hermes","folder":""},)" +
                R"("identity":{"trusted":false,"fingerprints":[")" + expected_fingerprints()[0] +
                R"(",")" + expected_fingerprints()[1] + R"("],"changed":false}})");
}

TEST_F(ServerTrust, DiscoveryTriesTheUsersInOrderAndSetsHermesUp) {
  record_.user = "nobody-here";
  // Not trusted yet: the first test stops with the host-key sentence.
  auto untrusted = agents::remote::discover(record_, SshdFixture::kTestUser);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error(),
            "The server's identity is not the one you confirmed. Check it again before going on.");

  trust();
  server_->authorize(SshdFixture::kTestUser);
  program_on_server(server_->server_bin() / "hermes");
  std::size_t log_start = server_->log().size();
  auto found = agents::remote::discover(record_, SshdFixture::kTestUser);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->state, agents::remote::Found::kReady);
  EXPECT_EQ(found->remote.user, SshdFixture::kTestUser);
  EXPECT_EQ(found->remote.key_path, server_->client_key().string());
  EXPECT_EQ(found->remote.command, "hermes");
  fs::path workspace = server_->home_of(SshdFixture::kTestUser) / "tarvik-workspace";
  EXPECT_EQ(found->remote.folder, workspace.string());
  EXPECT_TRUE(fs::is_directory(workspace));

  // The given name with the key and without, then the local one with the key.
  std::string log = server_->log().substr(log_start);
  std::size_t first = log.find("Invalid user nobody-here");
  std::size_t second = log.find("Invalid user nobody-here", first + 1);
  std::size_t local = log.find(std::string("Accepted publickey for ") + SshdFixture::kTestUser);
  ASSERT_NE(second, std::string::npos) << log;
  ASSERT_NE(local, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, local);
  EXPECT_EQ(log.find("Invalid user nobody-here", second + 1), std::string::npos) << log;

  auto again = agents::connector_commands::hermes_workspace({found->remote});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, workspace.string());

  // Set up and trusted: readiness goes on to probe (and says what failed,
  // since this Hermes is only a script); without a folder it asks for the
  // connection test first.
  config::AppConfig settings = config::builtin();
  settings.hermes_remote = true;
  settings.remote = found->remote;
  settings.remote.folder.clear();
  EXPECT_EQ(agents::connect::check(agents::Kind::kHermes, settings),
            agents::connect::Report::needs_setup("Test the connection."));
}

TEST_F(ServerTrust, DiscoveryTellsAMissingKeyFromAMissingHermes) {
  trust();
  record_.user = SshdFixture::kTestUser;
  auto refused = agents::remote::discover(record_, "");
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->state, agents::remote::Found::kNoKey);
  EXPECT_EQ(refused->remote.user, SshdFixture::kTestUser);
  EXPECT_EQ(refused->remote.key_path, record_.key_path);
  EXPECT_EQ(refused->remote.command, "hermes");

  server_->authorize(SshdFixture::kTestUser);
  auto no_hermes = agents::remote::discover(record_, "");
  ASSERT_TRUE(no_hermes.has_value()) << no_hermes.error();
  EXPECT_EQ(no_hermes->state, agents::remote::Found::kNoHermes);
  EXPECT_EQ(no_hermes->remote.user, SshdFixture::kTestUser);
  EXPECT_TRUE(no_hermes->remote.folder.empty());

  // Found by path when it is not on the server's PATH.
  fs::path by_path = server_->home_of(SshdFixture::kTestUser) / ".local/bin/hermes";
  program_on_server(by_path);
  auto found = agents::remote::discover(record_, "");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->state, agents::remote::Found::kReady);
  EXPECT_EQ(found->remote.command, by_path.string());
}

// A home folder whose name holds a space: the Hermes that discovery finds
// there is taken, and the agent's command line runs it through the server's
// own shell.
TEST_F(ServerTrust, HermesFoundUnderAHomeFolderWithASpaceIsTakenAndRuns) {
  trust();
  server_->authorize(SshdFixture::kTestUser);
  record_.user = SshdFixture::kTestUser;
  const fs::path home = server_->folder() / "homes" / "Jo O'Doe";
  server_->move_home(SshdFixture::kTestUser, home);
  const fs::path hermes = home / ".local/bin/hermes";
  program_on_server(hermes);
  std::ofstream(hermes) << "#!/bin/sh\necho \"hermes ran with $*\"\n";

  auto found = agents::remote::discover(record_, "");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->state, agents::remote::Found::kReady);
  EXPECT_EQ(found->remote.command, hermes.string());
  EXPECT_EQ(found->remote.folder, (home / "tarvik-workspace").string());

  config::AppConfig settings = config::builtin();
  settings.hermes_remote = true;
  settings.remote = found->remote;
  auto spec = agents::launch_spec(agents::Kind::kHermes, settings);
  ASSERT_TRUE(spec.has_value()) << spec.error();
  auto ran = base::process::run({.program = spec->program.string(), .args = spec->args}, "", 30s);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->output, "hermes ran with acp\n") << ran->error;
}

// The key as the Settings guidance tells the user to type it ("~/" for the
// home folder), and a file name with a "%", which ssh would otherwise read
// as one of its tokens: both are tried, and Connect gets in with them.
TEST_F(ServerTrust, ConnectTriesAKeyTypedFromTheHomeFolderOrHoldingAPercentSign) {
  trust();
  server_->authorize(SshdFixture::kTestUser);
  program_on_server(server_->server_bin() / "hermes");
  fs::create_directories(root_ / "home" / ".ssh");
  for (const char* typed : {"~/.ssh/tarvik_hermes", "~/.ssh/key%x", "~/.ssh/key%%d"}) {
    SCOPED_TRACE(typed);
    std::string name = std::string(typed).substr(std::string(typed).rfind('/') + 1);
    fs::path key = root_ / "home" / ".ssh" / name;
    fs::copy_file(server_->client_key(), key, fs::copy_options::overwrite_existing);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    record_.user = SshdFixture::kTestUser;
    record_.key_path = typed;
    auto found = agents::connector_commands::hermes_connect({record_});
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ((*found)["state"], "ready") << found->dump();
    EXPECT_EQ((*found)["remote"]["key_path"], typed);
    fs::remove(key);
  }
}

TEST_F(ServerTrust, RemoteSetUpOpensSshWithATerminalInAWindow) {
  trust();
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "tmp");
  std::ofstream(root_ / "bin" / "x-terminal-emulator")
      << "#!/bin/sh\ncp \"$2\" '" << (root_ / "script").string() << "'\n";
  fs::permissions(root_ / "bin" / "x-terminal-emulator", fs::perms::owner_all);
  ScopedEnvironment path("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
  ScopedEnvironment tmpdir("TMPDIR", (root_ / "tmp").string());
  config::AppConfig settings = config::builtin();
  settings.hermes_remote = true;
  settings.remote = record_;
  settings.remote.user = "root";
  settings.remote.command = "hermes";
  ASSERT_TRUE(agents::connect::sign_in(agents::Kind::kHermes, settings, false).has_value());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(root_ / "script") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::string script = read_file(root_ / "script");
  EXPECT_NE(script.find("'/usr/bin/ssh' '-t' '-o' 'StrictHostKeyChecking=yes'"), std::string::npos)
      << script;
  EXPECT_NE(script.find("'--' 'root@127.0.0.1' 'bash -lc '\\''hermes acp --setup; echo; read -r "
                        "-p \"Press Enter to close\"'\\'''\n"),
            std::string::npos)
      << script;
}

}  // namespace
