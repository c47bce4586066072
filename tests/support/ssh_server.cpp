#include "support/ssh_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"

namespace support {

struct SshServer::Process {
  base::process::Child child;
};

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A port that was free a moment ago.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool keygen(const std::filesystem::path& file, std::string& problem) {
  auto ran = base::process::run(
      {.program = "ssh-keygen",
       .args = {"-q", "-t", "ed25519", "-N", "", "-C", "tarvik-test", "-f", file.native()}},
      "", std::chrono::seconds(20));
  if (!ran || !ran->exit.success()) {
    problem = "ssh-keygen failed: " + (ran ? ran->error : ran.error());
    return false;
  }
  return true;
}

}  // namespace

SshServer::SshServer() {
  char pattern[] = "/tmp/tarvik-sshd-XXXXXX";
  if (const char* made = ::mkdtemp(pattern)) folder_ = made;
}

SshServer::~SshServer() {
  if (process_) process_->child.end(std::chrono::milliseconds(0));
  process_.reset();
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::string SshServer::user() const {
  if (passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
  return "root";
}

std::string SshServer::known_hosts_line() const {
  std::string key = read_file(folder_ / "host_key.pub");
  // "TYPE KEY COMMENT": the comment is not needed.
  auto second_space = key.find(' ', key.find(' ') + 1);
  return "[127.0.0.1]:" + std::to_string(port_) + " " + key.substr(0, second_space);
}

bool SshServer::start() {
  if (folder_.empty()) return problem_ = "no temporary folder", false;
  if (!keygen(folder_ / "host_key", problem_) || !keygen(folder_ / "client_key", problem_))
    return false;
  std::filesystem::copy_file(folder_ / "client_key.pub", folder_ / "authorized_keys",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::create_directories(folder_ / "home");
  if (::geteuid() == 0) {
    std::error_code ignored;
    std::filesystem::create_directories("/run/sshd", ignored);
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::ofstream config(folder_ / "sshd_config");
    config << "Port " << port_ << "\n"
           << "ListenAddress 127.0.0.1\n"
           << "HostKey " << (folder_ / "host_key").native() << "\n"
           << "PidFile " << (folder_ / "sshd.pid").native() << "\n"
           << "AuthorizedKeysFile " << (folder_ / "authorized_keys").native() << "\n"
           << "UsePAM no\nStrictModes no\nPasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
           << "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n"
           << "PrintMotd no\nLogLevel ERROR\n"
           // Sessions get a home of the fixture's own, so the login shell
           // never runs the real user's start-up files (slow, or waiting on
           // some lock of theirs).
           << "SetEnv HOME=" << (folder_ / "home").native() << "\n";
    config.close();
    auto child = base::process::Child::start({
        .program = "/usr/sbin/sshd",
        .args = {"-D", "-e", "-f", (folder_ / "sshd_config").native()},
        .input = base::process::Stdio::kNull,
        .output = base::process::Stdio::kNull,
        .error = base::process::Stdio::kPipe,
    });
    if (!child) return problem_ = "sshd could not start: " + child.error(), false;
    process_ = std::make_unique<Process>(Process{std::move(*child)});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts(port_)) return true;
      if (process_->child.wait_for(std::chrono::milliseconds(50))) break;  // it gave up
    }
    problem_ = "sshd did not listen: " + process_->child.error_tail();
    process_->child.end(std::chrono::milliseconds(0));
    process_.reset();
  }
  return false;
}

}  // namespace support
