// The SSH side of remote Hermes: the settings rules, the command line, the
// known-hosts name, `ssh -G` alias resolution against a test SSH
// configuration, quiet runs, and the sentences made of ssh's complaints.
#include "agents/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "support/acp_agent.h"
#include "support/scoped_environment.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace remote = agents::remote;
using testing::ElementsAre;

config::RemoteHermes valid() {
  return {.host = "203.0.113.10",
          .port = 22,
          .user = "me",
          .key_path = "",
          .command = "hermes",
          .folder = ""};
}

TEST(RemoteSettings, EachRuleRefusesWithItsSentence) {
  const std::string host =
      "Enter the server's address, such as 203.0.113.10, server.example.com "
      "or a name from your SSH config.";
  const std::string user = "Enter the user name you sign in to the server with.";
  const std::string command = "The Hermes command may only hold letters, numbers, and . _ - / ~";
  const std::string path =
      "The Hermes command's path holds a character that cannot be sent to the server.";
  struct Case {
    const char* name;
    config::RemoteHermes record;
    std::optional<std::string> sentence;
  };
  auto with = [](auto change) {
    config::RemoteHermes record = valid();
    change(record);
    return record;
  };
  const std::vector<Case> cases = {
      {"valid", valid(), std::nullopt},
      {"253-byte host", with([](auto& r) { r.host = std::string(253, 'a'); }), std::nullopt},
      {"254-byte host", with([](auto& r) { r.host = std::string(254, 'a'); }), host},
      {"bare IPv6", with([](auto& r) { r.host = "2001:db8::1"; }), std::nullopt},
      {"leading hyphen host", with([](auto& r) { r.host = "-oProxyCommand=x"; }), host},
      {"host with a space", with([](auto& r) { r.host = "box .net"; }), host},
      {"host with an at sign", with([](auto& r) { r.host = "me@box"; }), host},
      {"non-ASCII host", with([](auto& r) { r.host = "bücher.example"; }), host},
      {"empty host", with([](auto& r) { r.host = ""; }), host},
      {"65-byte user", with([](auto& r) { r.user = std::string(65, 'u'); }), user},
      {"leading hyphen user", with([](auto& r) { r.user = "-l"; }), user},
      {"port 0", with([](auto& r) { r.port = 0; }), "The SSH port is usually 22."},
      {"port 2222", with([](auto& r) { r.port = 2222; }), std::nullopt},
      {"home-relative command", with([](auto& r) { r.command = "~/.local/bin/hermes"; }),
       std::nullopt},
      {"command with an option", with([](auto& r) { r.command = "hermes --x"; }), command},
      // A full path, as discovery finds it under the server's home folder,
      // may hold any printable character: it is quoted on the command line.
      {"full path with a space and an apostrophe",
       with([](auto& r) { r.command = "/home/Jo O'Doe/.local/bin/hermes"; }), std::nullopt},
      {"full path with a line feed", with([](auto& r) { r.command = "/home/jo\n/hermes"; }), path},
      {"full path that is not UTF-8", with([](auto& r) { r.command = "/home/\xff/hermes"; }), path},
      {"full path too long", with([](auto& r) { r.command = "/" + std::string(1024, 'a'); }), path},
      {"leading hyphen command", with([](auto& r) { r.command = "-hermes"; }), command},
      {"key of spaces", with([](auto& r) { r.key_path = "   "; }), std::nullopt},
      {"missing key", with([](auto& r) { r.key_path = " /nonexistent/key "; }),
       "The SSH key file does not exist: /nonexistent/key"},
      {"key that is a folder", with([](auto& r) { r.key_path = "/tmp"; }),
       "The SSH key file does not exist: /tmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(remote::validate(c.record), c.sentence) << c.name;
}

TEST(RemoteSettings, TheCommandIsOneWordOfTheServersShellHoweverItIsSpelt) {
  EXPECT_EQ(remote::command_word("hermes"), "hermes");
  EXPECT_EQ(remote::command_word("~/bin/hermes"), "~/bin/hermes");
  EXPECT_EQ(remote::command_word("/home/jo doe/hermes"), "'/home/jo doe/hermes'");
  EXPECT_EQ(remote::command_word("/home/o'neil/hermes"), "'/home/o'\\''neil/hermes'");
  EXPECT_EQ(remote::command_word("~/my bin/hermes"), "~/'my bin/hermes'");
  EXPECT_EQ(remote::login_bash("exec hermes acp"), "bash -lc 'exec hermes acp'");
  EXPECT_EQ(remote::login_bash("exec " + remote::command_word("/a b/hermes") + " acp"),
            "bash -lc 'exec '\\''/a b/hermes'\\'' acp'");
}

TEST(RemoteSettings, AKeyFileUnderTheHomeFolderMayBeTypedWithATilde) {
  std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("tarvik-key-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / ".ssh");
  { std::ofstream(home / ".ssh" / "tarvik_hermes") << "key"; }
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  config::RemoteHermes record = valid();
  record.key_path = "~/.ssh/tarvik_hermes";
  EXPECT_EQ(remote::validate(record), std::nullopt);
  std::vector<std::string> args = remote::ssh_args(record, "/k", remote::Terminal::kNone);
  std::string option = "IdentityFile=\"" + (home / ".ssh" / "tarvik_hermes").native() + "\"";
  EXPECT_NE(std::find(args.begin(), args.end(), option), args.end());
  record.key_path = "~/.ssh/missing";
  EXPECT_EQ(remote::validate(record), "The SSH key file does not exist: ~/.ssh/missing");
  ::setenv("HOME", saved.c_str(), 1);
  std::filesystem::remove_all(home);
}

TEST(RemoteSettings, TheCommandLineTrustsOnlyTheProgramsOwnKnownHosts) {
  config::RemoteHermes record = valid();
  record.key_path = "   ";
  EXPECT_THAT(remote::ssh_args(record, "/cfg/100%\\x/known_hosts", remote::Terminal::kRequested),
              ElementsAre("-t", "-o", "StrictHostKeyChecking=yes", "-o",
                          "UserKnownHostsFile=\"/cfg/100%%/x/known_hosts\"", "-o",
                          "GlobalKnownHostsFile=/dev/null", "-o", "KnownHostsCommand=none", "-o",
                          "ConnectTimeout=15", "-o", "ServerAliveInterval=15", "-o",
                          "ServerAliveCountMax=3", "-p", "22", "--", "me@203.0.113.10"));
  std::vector<std::string> batch = remote::ssh_args(record, "/k", remote::Terminal::kNone);
  EXPECT_THAT(std::vector<std::string>(batch.begin(), batch.begin() + 3),
              ElementsAre("-T", "-o", "BatchMode=yes"));
}

TEST(RemoteSettings, KnownHostsNamesAndConfigurationDumps) {
  EXPECT_EQ(remote::host_entry(remote::Target{"box.example.net", 22}), "box.example.net");
  EXPECT_EQ(remote::host_entry(remote::Target{"box.example.net", 2222}), "[box.example.net]:2222");

  using Dump = remote::ConfigDump;
  EXPECT_EQ(remote::parse_config_dump("user bob\r\nhostname 10.0.0.5\nport 2200\nport 2201\n"),
            (Dump{"10.0.0.5", "bob", 2201}));
  EXPECT_EQ(remote::parse_config_dump("hostname h\nport many\n"), (Dump{"h", "", 22}));
  EXPECT_EQ(remote::parse_config_dump("hostname \nuser bob\n"), std::nullopt);
  EXPECT_EQ(remote::parse_config_dump("user bob\n"), std::nullopt);
}

TEST(RemoteSettings, ExplainsWhatSshSaid) {
  struct Case {
    std::string error;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"me@box: Permission denied (publickey).\n",
       "The server refused the key. Add your public key to the server, and check the user name "
       "and key file."},
      {"ssh: Could not resolve hostname box: Name or service not known\n",
       "The server could not be reached. Check the address and port."},
      {"ssh: connect to host box port 2222: Connection refused\n",
       "The server refused the connection: the port is closed or nothing listens there. Check "
       "the address and port."},
      {"Host key verification failed.\n",
       "The server's identity is not the one you confirmed. Check it again before going on."},
      {"WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!",
       "The server's identity is not the one you confirmed. Check it again before going on."},
      {"connect timed out\nPermission denied\n",
       "The server refused the key. Add your public key to the server, and check the user name "
       "and key file."},
      {"Tailscale SSH requires an additional check.\n",
       "This server uses Tailscale SSH, which needs your approval once. In a terminal run `ssh "
       "user@address` (the same address as above), open the link it shows, approve it, then "
       "press Connect again."},
      {"  first problem  \n\n \t\n", "first problem"},
      {std::string(300, 'e') + "\n", std::string(240, 'e')},
      {"", "SSH failed without saying why."},
      {" \n\n", "SSH failed without saying why."},
  };
  for (const Case& c : cases) EXPECT_EQ(remote::explain(c.error), c.sentence) << c.error;
}

TEST(RemoteSettings, QuietRunsFeedInputCollectOutputAndNeverOutliveTheirTime) {
  auto echoed = remote::quietly("cat", {}, "hello");
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->output, "hello");
  EXPECT_TRUE(echoed->exit.success());

  EXPECT_EQ(remote::quietly("no-such-ssh-program", {}).error(),
            "`no-such-ssh-program` was not found.");

  auto start = std::chrono::steady_clock::now();
  auto slow = remote::quietly("sh", {"-c", "echo $$; exec sleep 30"}, std::nullopt, 300ms);
  EXPECT_EQ(slow.error(), "The server did not answer in time.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// OpenSSH reads ~/.ssh/config from the passwd entry's home, not $HOME; the
// test's `ssh` runs the real one on the test home's configuration instead.
class RemoteAlias : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(home_ / "bin");
    std::ofstream(home_ / ".ssh/config") << "Host box\n  HostName 198.51.100.7\n  Port 2200\n"
                                            "  User bob\n"
                                            "Host portonly\n  Port 2300\n"
                                            "Host Upper\n  HostName upper\n";
    std::ofstream(home_ / "bin/ssh") << "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" "
                                        "\"$@\"\n";
    ::chmod((home_ / "bin/ssh").c_str(), 0755);
    base::process::set_child_path((home_ / "bin").native() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    base::process::set_child_path(std::nullopt);
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  fs::path home_ = [] {
    char pattern[] = "/tmp/tarvik-alias-XXXXXX";
    return fs::path(::mkdtemp(pattern));
  }();
  test_support::ScopedEnvironment home_env_{"HOME", home_.native()};
};

TEST_F(RemoteAlias, ResolvesAnAliasButNotANameThatIsItsOwnHost) {
  EXPECT_EQ(remote::alias("box"), (remote::ConfigDump{"198.51.100.7", "bob", 2200}));
  EXPECT_EQ(remote::alias("portonly"), std::nullopt);
  EXPECT_EQ(remote::alias("Upper"), std::nullopt);
  EXPECT_EQ(remote::alias("-G"), std::nullopt);

  config::RemoteHermes record = valid();
  record.host = "box";
  EXPECT_EQ(remote::target(record), (remote::Target{"198.51.100.7", 2200}));
  EXPECT_EQ(remote::host_entry(record), "[198.51.100.7]:2200");
  record.port = 2022;
  EXPECT_EQ(remote::target(record), (remote::Target{"198.51.100.7", 2022}));
  record.host = "portonly";
  record.port = 22;
  EXPECT_EQ(remote::target(record), (remote::Target{"portonly", 22}));
}

}  // namespace
