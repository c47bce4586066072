// A real OpenSSH server for tests: /usr/sbin/sshd on 127.0.0.1 at a free
// port, with its own configuration, host key and authorised key (for the
// user running the test), started in the foreground as a child and ended with
// its process group when the object goes. Its sessions run with a home folder
// of the fixture's own, so no start-up file of the real user runs. No system
// configuration is read or changed, except that the privilege-separation
// folder sshd insists on (/run/sshd) is created when it is missing and the
// test runs as root.
//
//   support::SshServer server;
//   ASSERT_TRUE(server.start()) << server.problem();
//   // ssh -i server.client_key() -p server.port() USER@127.0.0.1, trusting
//   // server.known_hosts_line()
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace support {

class SshServer {
 public:
  SshServer();
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // Makes the keys and configuration and starts sshd; answers whether it
  // accepts connections (within a few seconds). `problem()` says why not.
  bool start();
  const std::string& problem() const { return problem_; }

  std::uint16_t port() const { return port_; }
  // The private key whose public half the server accepts.
  std::filesystem::path client_key() const { return folder_ / "client_key"; }
  // The server's line for a known-hosts file: "[127.0.0.1]:PORT TYPE KEY".
  std::string known_hosts_line() const;
  // The user name to log in as (the one running the test).
  std::string user() const;
  // A folder of this server's own that the test may fill.
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Process;
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  std::string problem_;
  std::unique_ptr<Process> process_;
};

}  // namespace support
