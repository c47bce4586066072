#include "support/sshd_fixture.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

bool connects(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

bool run_quiet(const std::string& program, std::vector<std::string> args) {
  auto ran = base::process::run({.program = program, .args = std::move(args)}, "", 30s);
  return ran && ran->exit.success();
}

}  // namespace

SshdFixture::SshdFixture(std::vector<std::string> host_key_types)
    : types_(std::move(host_key_types)) {
  static int counter = 0;
  folder_ = fs::temp_directory_path() /
            ("tarvik-sshd-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  fs::remove_all(folder_);
  for (const char* sub : {"keys", "homes", "moved-homes", "server-bin"})
    fs::create_directories(folder_ / sub);
  // Users other than root make their homes here.
  fs::permissions(folder_ / "homes", fs::perms::all | fs::perms::sticky_bit);
  // sshd insists on its privilege-separation folder.
  std::error_code ignored;
  fs::create_directories("/run/sshd", ignored);

  // A "*" password is no password but, unlike "!", not a locked account.
  if (!run_quiet("id", {kTestUser}))
    (void)run_quiet(
        "useradd", {"--system", "-M", "-d", "/nonexistent", "-s", "/bin/sh", "-p", "*", kTestUser});
  if (!run_quiet("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "tarvik-test-client", "-f",
                                client_key().string()})) {
    problem_ = "ssh-keygen could not make the client key";
    return;
  }
  if (!generate_host_keys()) return;

  // Each remote command gets a home of its own inside the fixture and the
  // fixture's programs first on its PATH.
  {
    std::ofstream login(folder_ / "login.sh");
    login << "#!/bin/sh\n"
          << "export HOME='" << (folder_ / "homes").string() << "'/\"$USER\"\n"
          << "moved='" << (folder_ / "moved-homes").string() << "'/\"$USER\"\n"
          << "if [ -f \"$moved\" ]; then HOME=$(cat \"$moved\"); fi\n"
          << "mkdir -p \"$HOME\"\n"
          // sshd put the cookie of a forwarded X display (ssh -X, ssh -Y)
          // in the home it started the session with.
          << "[ -n \"$DISPLAY\" ] && export XAUTHORITY='" << (folder_ / "homes").string()
          << "/.Xauthority'\n"
          << "cd \"$HOME\"\n"
          << "export PATH='" << server_bin().string() << "':/usr/bin:/bin\n"
          << "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n";
  }
  fs::permissions(folder_ / "login.sh", fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  port_ = free_port();
  {
    std::ofstream config(folder_ / "sshd_config");
    config << "Port " << port_ << "\n"
           << "ListenAddress 127.0.0.1\n";
    for (const auto& type : types_)
      config << "HostKey " << (folder_ / ("host_" + type)).string() << "\n";
    config << "PidFile " << (folder_ / "sshd.pid").string() << "\n"
           << "AuthorizedKeysFile " << (folder_ / "keys").string() << "/%u\n"
           << "PubkeyAuthentication yes\n"
           << "PasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\n"
           << "UsePAM no\n"
           << "StrictModes no\n"
           << "PermitRootLogin prohibit-password\n"
           << "MaxAuthTries 20\n"
           << "ForceCommand " << (folder_ / "login.sh").string() << "\n"
           // bash reads ~/.bashrc when sshd starts it; the shell that runs
           // the login script gets a home without one, so no start-up file
           // of the machine's own users runs (slow, or waiting on a lock).
           << "SetEnv HOME=" << (folder_ / "homes").string() << "\n"
           // Programs of the "remote" machine may show their windows here.
           << "X11Forwarding yes\n"
           << "LogLevel VERBOSE\n";
  }
  start();
}

SshdFixture::~SshdFixture() {
  stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

bool SshdFixture::generate_host_keys() {
  for (const auto& type : types_) {
    fs::path key = folder_ / ("host_" + type);
    fs::remove(key);
    fs::remove(fs::path(key) += ".pub");
    if (!run_quiet("ssh-keygen", {"-q", "-t", type, "-N", "", "-C", "", "-f", key.string()})) {
      problem_ = "ssh-keygen could not make a " + type + " host key";
      return false;
    }
  }
  return true;
}

std::vector<fs::path> SshdFixture::host_public_keys() const {
  std::vector<fs::path> keys;
  for (const auto& type : types_) keys.push_back(folder_ / ("host_" + type + ".pub"));
  return keys;
}

std::string SshdFixture::known_hosts_line() const {
  std::ifstream in(host_public_keys().at(0));
  std::string type, key;
  in >> type >> key;
  return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key;
}

std::string SshdFixture::authorize_self() {
  const passwd* entry = ::getpwuid(::geteuid());
  std::string user = entry ? entry->pw_name : "root";
  authorize(user);
  return user;
}

bool SshdFixture::start() {
  auto child = base::process::Child::start({.program = "/usr/sbin/sshd",
                                            .args = {"-D", "-f", (folder_ / "sshd_config").string(),
                                                     "-E", (folder_ / "sshd.log").string()},
                                            .input = base::process::Stdio::kNull,
                                            .output = base::process::Stdio::kNull,
                                            .error = base::process::Stdio::kPipe});
  if (!child) {
    problem_ = "sshd could not start: " + child.error();
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (connects(port_)) {
      child_.emplace(std::move(*child));
      return true;
    }
    if (child->wait_for(20ms)) break;
  }
  problem_ = "sshd did not listen: " + child->error_tail() + log();
  return false;
}

void SshdFixture::stop() {
  if (child_) child_->end(2s);
  child_.reset();
}

void SshdFixture::authorize(const std::string& user, bool allowed) {
  fs::path file = folder_ / "keys" / user;
  if (!allowed) {
    fs::remove(file);
    return;
  }
  std::ifstream public_key(fs::path(client_key()) += ".pub");
  std::stringstream text;
  text << public_key.rdbuf();
  std::ofstream(file) << text.str();
}

bool SshdFixture::change_host_keys() {
  stop();
  if (!generate_host_keys()) return false;
  return start();
}

std::string SshdFixture::log() const {
  std::ifstream in(folder_ / "sshd.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path SshdFixture::home_of(const std::string& user) const {
  std::ifstream moved(folder_ / "moved-homes" / user);
  std::string home;
  if (std::getline(moved, home) && !home.empty()) return home;
  return folder_ / "homes" / user;
}

void SshdFixture::move_home(const std::string& user, std::optional<fs::path> home) {
  fs::path file = folder_ / "moved-homes" / user;
  std::error_code ignored;
  if (!home) {
    fs::remove(file, ignored);
    return;
  }
  std::ofstream(file) << home->string() << "\n";
}

}  // namespace test_support
