// A real OpenSSH server on 127.0.0.1 for tests: its own configuration, host
// keys and folder, on a free port, logging to a file the test can read.
// Public-key logins only; a user may log in when `authorize` gave them the
// client key (sshd runs as root, so only users that exist on this machine
// can get in; names that do not exist are refused as a real server would).
// `kTestUser` is a system user the fixture creates (when missing) with
// /bin/sh as its shell, so no start-up file of a real account runs.
// Every remote command runs through a login script that gives each user a
// home folder inside the fixture's folder and a PATH that starts with the
// fixture's "server-bin" folder, so nothing on the machine is touched.
// Not thread-safe; one test at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace test_support {

class SshdFixture {
 public:
  static constexpr const char* kTestUser = "tarvik-hermes";

  // Generates host keys of `host_key_types` ("ed25519", "ecdsa", "rsa") and
  // a client key, and starts sshd. Check `running()` (and `problem()`).
  explicit SshdFixture(std::vector<std::string> host_key_types = {"ed25519"});
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  bool running() const { return child_.has_value(); }
  const std::string& problem() const { return problem_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return folder_; }

  // The private key file that authorised users log in with.
  std::filesystem::path client_key() const { return folder_ / "client_key"; }
  // The public halves of the host keys, in the order of the types given.
  std::vector<std::filesystem::path> host_public_keys() const;
  // The first host key's line for a known-hosts file: "[127.0.0.1]:PORT TYPE KEY".
  std::string known_hosts_line() const;
  // The user running the test, with the client key authorised for it.
  std::string authorize_self();
  // Where remote commands find programs first.
  std::filesystem::path server_bin() const { return folder_ / "server-bin"; }
  // The home folder a user's remote commands run in.
  std::filesystem::path home_of(const std::string& user) const;
  // Gives `user` another home folder (one whose name holds a space, say),
  // or the usual one again.
  void move_home(const std::string& user, std::optional<std::filesystem::path> home);

  // Lets `user` log in with the client key, or takes that away.
  void authorize(const std::string& user, bool allowed = true);

  // New host keys of the same types, and sshd restarted on the same port.
  bool change_host_keys();

  // Everything sshd has logged so far.
  std::string log() const;

 private:
  bool generate_host_keys();
  bool start();
  void stop();

  std::filesystem::path folder_;
  std::vector<std::string> types_;
  std::uint16_t port_ = 0;
  std::optional<base::process::Child> child_;
  std::string problem_;
};

}  // namespace test_support
