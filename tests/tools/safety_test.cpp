// The tool safety policy: each call with its arguments and settings gets
// exactly one verdict with its exact sentence. File rules run against a
// throw-away home folder holding ordinary files, folders, an application
// bundle and a private key.
#include "tools/safety.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/own_mounts.h"
#include "support/scoped_environment.h"
#include "tools/tools.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;
using tools::SafetyVerdict;
using tools::safety::PolicyContext;

const std::vector<std::string> kAllCategories = {"Screen",    "Clipboard", "FileRead", "FileWrite",
                                                 "UIControl", "Shell",     "Browser"};

class SafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-safety-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = fs::canonical(pattern);
    home_env_.emplace("HOME", home_.string());
    config_env_.emplace("XDG_CONFIG_HOME", (home_ / ".config").string());
    for (const char* folder : {"docs/deep", "al", "alice", "Viewer.app", ".ssh", ".config/tarvik"})
      fs::create_directories(home_ / folder);
    for (const char* file : {"docs/report.PDF", "docs/run.sh", "al/x", "alice/x", ".ssh/id_ed25519",
                             ".config/tarvik/config.json"})
      std::ofstream(home_ / file) << "x";
  }
  void TearDown() override { fs::remove_all(home_); }

  PolicyContext context() const { return PolicyContext{.allowed_tool_categories = kAllCategories}; }
  std::string at(const char* relative) const { return (home_ / relative).string(); }

  fs::path home_;
  std::optional<test_support::ScopedEnvironment> home_env_, config_env_;
};

std::string repeat(const char* piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

SafetyVerdict ask(std::string description, std::string risk) {
  return SafetyVerdict::ask(std::move(description), std::move(risk));
}

// What a question about writing to `target` records: the file, and the
// folder it goes into (for a new folder, the nearest one on its way that
// exists), each as it is now.
tools::WriteApproval approval_of(const fs::path& target, bool new_folder = false) {
  fs::path folder = new_folder ? target : target.parent_path();
  while (!fs::exists(fs::symlink_status(folder))) folder = folder.parent_path();
  return tools::WriteApproval(target.string(), tools::safety::seen_file(target), folder.string(),
                              tools::safety::seen_file(folder));
}

TEST_F(SafetyTest, ProgramsCategoriesAndUiCallsGetTheirVerdicts) {
  PolicyContext no_shell = context();
  no_shell.allowed_tool_categories = {"Screen", "UIControl"};
  PolicyContext lower_case = context();
  lower_case.allowed_tool_categories = {"screen", " Shell"};
  PolicyContext careful = context();
  careful.always_ask_before_ui_control = true;
  const std::string hundred(100, 'a');

  struct Case {
    const char* tool;
    Json args;
    PolicyContext context;
    SafetyVerdict expected;
  };
  const Case cases[] = {
      {"run_command",
       {{"program", "RM -rf /tmp/x"}},
       context(),
       SafetyVerdict::block("Program 'RM -rf /tmp/x' is blocked for safety.")},
      {"run_command",
       {{"program", "rmdir x"}},
       context(),
       SafetyVerdict::block("Program 'rmdir x' is blocked for safety.")},
      {"run_command", {{"program", "rmdirx"}}, context(), ask("Run command: rmdirx", "high")},
      {"run_command",
       {{"program", "format-disk"}},
       context(),
       ask("Run command: format-disk", "high")},
      {"run_command",
       {{"program", "shutdown"}},
       no_shell,
       SafetyVerdict::block("Program 'shutdown' is blocked for safety.")},
      {"run_command",
       {{"program", "ls"}},
       no_shell,
       SafetyVerdict::block("Tool category 'Shell' is not enabled in settings.")},
      {"made_up", Json::object(), context(), ask("Run command: unknown", "high")},
      {"made_up", Json::object(), no_shell,
       SafetyVerdict::block("Tool category 'Shell' is not enabled in settings.")},
      {"take_screenshot", Json::object(), lower_case,
       SafetyVerdict::block("Tool category 'Screen' is not enabled in settings.")},
      {"ls",
       {{"program", 5}},
       lower_case,
       SafetyVerdict::block("Tool category 'Shell' is not enabled in settings.")},
      {"write_file",
       {{"path", "/tmp/a"}},
       context(),
       SafetyVerdict::ask("Write to file: /tmp/a", "medium", approval_of("/tmp/a"))},
      {"create_dir", Json::array(), context(), ask("Write to file: unknown", "medium")},
      {"take_screenshot", Json::object(), context(), SafetyVerdict::allow()},
      {"read_clipboard", Json::object(), context(), SafetyVerdict::allow()},
      {"type_text",
       {{"text", hundred}},
       context(),
       ask("Type text: \"" + hundred.substr(0, 60) + "\"", "medium")},
      {"type_text",
       {{"text", repeat("\u00e9", 100)}},
       context(),
       ask("Type text: \"" + repeat("\u00e9", 60) + "\"", "medium")},
      {"type_text", Json::object(), context(), ask("Type text: \"...\"", "medium")},
      {"insert_at_cursor", {{"text", "hi"}}, context(), ask("Insert text: \"hi\"", "medium")},
      {"press_key",
       {{"key", "t"}, {"modifiers", {"ctrl", 3, "shift"}}},
       context(),
       ask("Press: ctrl + shift + t", "medium")},
      {"press_key", Json::object(), context(), ask("Press: unknown", "medium")},
      {"click_at", {{"x", 10}, {"y", 20}}, context(), SafetyVerdict::allow()},
      {"scroll", Json::object(), context(), SafetyVerdict::allow()},
      {"focus_window", {{"title", "x"}}, context(), SafetyVerdict::allow()},
      {"click_at", {{"x", 10.7}, {"y", 20}}, careful, ask("Click at (0, 20)", "low")},
      {"drag_mouse", Json::object(), careful, ask("UI action: drag_mouse", "low")},
      {"scroll", Json::object(), careful, ask("UI action: scroll", "low")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::safety::check(c.tool, c.args, c.context), c.expected)
        << c.tool << " " << c.args.dump();
}

TEST_F(SafetyTest, ReadsStayInsideTheRootsAndAskBeforeTouchingCredentials) {
  PolicyContext only_al = context();
  only_al.read_allowed_roots = {at("al")};
  PolicyContext missing_root = context();
  missing_root.read_allowed_roots = {at("nowhere")};

  struct Case {
    const char* tool;
    std::string path;
    PolicyContext context;
    bool allowed;
  };
  const Case cases[] = {
      {"read_file", at("docs/report.PDF"), context(), true},
      {"read_file", at("docs/deep/a/b/c/new.txt"), context(), true},
      {"read_file", at("docs/missing/../../../etc/passwd"), context(), false},
      {"read_file", "/etc/passwd", context(), false},
      {"read_file", at("al/x"), only_al, true},
      {"read_file", at("alice/x"), only_al, false},
      {"read_file", at("al/x"), missing_root, false},
      {"list_dir", at("docs"), context(), true},
      {"list_dir", "//server/share/x", context(), false},
  };
  for (const auto& c : cases) {
    auto expected =
        c.allowed
            ? SafetyVerdict::allow()
            : SafetyVerdict::block("'" + c.path + "' is outside the folders Tarvik may read.");
    EXPECT_EQ(tools::safety::check(c.tool, {{"path", c.path}}, c.context), expected) << c.path;
  }
  // No path: the executor reports it.
  EXPECT_EQ(tools::safety::check("read_file", Json::object(), context()), SafetyVerdict::allow());

  // Inside the roots, yet private: asked, high risk. A link does not hide it.
  fs::create_symlink(home_ / ".ssh/id_ed25519", home_ / "docs/innocent.txt");
  for (const char* path : {".ssh/id_ed25519", ".ssh", "docs/innocent.txt",
                           ".config/tarvik/config.json", ".ssh/not_yet_there"})
    EXPECT_EQ(
        tools::safety::check("read_file", {{"path", at(path)}}, context()),
        ask(std::string("Read a private file (keys, passwords or sign-ins): ") + at(path), "high"))
        << path;
}

// The sign-in files of the tools a developer's home holds, those of the
// agents Tarvik starts, password stores and shell histories: each read is
// asked about, a link to one included.
TEST_F(SafetyTest, WellKnownCredentialStoresAreAskedAbout) {
  const char* files[] = {".git-credentials",
                         ".config/git/credentials",
                         ".config/gh/hosts.yml",
                         ".docker/config.json",
                         ".kube/config",
                         ".npmrc",
                         ".pypirc",
                         ".config/gcloud/credentials.db",
                         ".azure/msal_token_cache.json",
                         ".password-store/mail.gpg",
                         ".claude/.credentials.json",
                         ".codex/auth.json",
                         ".bash_history",
                         ".zsh_history",
                         ".local/share/fish/fish_history",
                         ".local/share/keyrings/login.keyring",
                         ".aws/credentials",
                         ".netrc"};
  for (const char* file : files) {
    fs::create_directories((home_ / file).parent_path());
    std::ofstream(home_ / file) << "secret";
    EXPECT_EQ(
        tools::safety::check("read_file", {{"path", at(file)}}, context()),
        ask(std::string("Read a private file (keys, passwords or sign-ins): ") + at(file), "high"))
        << file;
  }
  fs::create_symlink(home_ / ".codex/auth.json", home_ / "docs/auth-copy.json");
  EXPECT_EQ(
      tools::safety::check("read_file", {{"path", at("docs/auth-copy.json")}}, context()).kind,
      SafetyVerdict::Kind::kAsk);
  // Near misses stay ordinary files.
  for (const char* file : {".docker/daemon.json", ".config/ghost.txt", ".bash_profile"}) {
    fs::create_directories((home_ / file).parent_path());
    std::ofstream(home_ / file) << "plain";
    EXPECT_EQ(tools::safety::check("read_file", {{"path", at(file)}}, context()),
              SafetyVerdict::allow())
        << file;
  }
}

// A write through a link is asked about as a write to the link's target,
// a dangling one included; into a private place it is high risk. The
// verdict carries the target the write then goes to.
TEST_F(SafetyTest, WritesNameTheFileTheyWouldChange) {
  fs::create_directories(home_ / "box");
  std::ofstream(home_ / ".bashrc") << "# mine";
  fs::create_symlink(home_ / ".bashrc", home_ / "box/notes.txt");
  fs::create_symlink(home_ / ".ssh/authorized_keys", home_ / "box/keys.txt");
  fs::create_symlink("notes.txt", home_ / "box/chain.txt");
  fs::create_symlink(home_ / ".ssh", home_ / "box/folder");
  fs::create_symlink("loop", home_ / "box/loop");
  const struct {
    const char* path;
    std::string description;
    std::string risk;
    std::optional<std::string> target;
  } cases[] = {
      {"box/notes.txt", "Write to file: " + at(".bashrc"), "medium", at(".bashrc")},
      {"box/chain.txt", "Write to file: " + at(".bashrc"), "medium", at(".bashrc")},
      {"box/keys.txt",
       "Write to a private file (keys, passwords or sign-ins): " + at(".ssh/authorized_keys"),
       "high", at(".ssh/authorized_keys")},
      {"box/folder/config",
       "Write to a private file (keys, passwords or sign-ins): " + at(".ssh/config"), "high",
       at(".ssh/config")},
      {".git-credentials",
       "Write to a private file (keys, passwords or sign-ins): " + at(".git-credentials"), "high",
       at(".git-credentials")},
      {"box/new.txt", "Write to file: " + at("box/new.txt"), "medium", at("box/new.txt")},
      {"box/loop", "Write to file: " + at("box/loop"), "medium", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<tools::WriteApproval> approval;
    if (c.target) approval = approval_of(*c.target);
    EXPECT_EQ(tools::safety::check("write_file", {{"path", at(c.path)}}, context()),
              SafetyVerdict::ask(c.description, c.risk, approval))
        << c.path;
  }
  // The question keeps what it saw at the target: the file by device, inode
  // and number of names, or that there was none.
  struct stat bashrc {};
  ASSERT_EQ(::stat(at(".bashrc").c_str(), &bashrc), 0);
  EXPECT_EQ(tools::safety::seen_file(at(".bashrc")),
            (tools::SeenFile{.exists = true,
                             .device = static_cast<std::uint64_t>(bashrc.st_dev),
                             .inode = static_cast<std::uint64_t>(bashrc.st_ino),
                             .names = 1}));
  EXPECT_EQ(tools::safety::seen_file(at("box/new.txt")), tools::SeenFile{});
  // create_dir is asked about by the same rule, and made only where asked.
  EXPECT_EQ(
      tools::safety::check("create_dir", {{"path", at("box/folder/new")}}, context()),
      SafetyVerdict::ask("Write to a private file (keys, passwords or sign-ins): " + at(".ssh/new"),
                         "high", approval_of(at(".ssh/new"), true)));
}

// A hard link to a private file is the private file under another name:
// reading or writing it is asked about as private, whether the file lies
// directly in a credential place, inside a credential folder, deep in a
// browser profile, or in a folder a credential place links to. A file with
// other names that are all ordinary stays ordinary.
TEST_F(SafetyTest, AHardLinkToAPrivateFileIsAskedAboutAsPrivate) {
  fs::create_directories(home_ / "box");
  fs::create_directories(home_ / ".mozilla/firefox/p.default");
  fs::create_directories(home_ / "dotfiles/aws");
  fs::create_directory_symlink(home_ / "dotfiles/aws", home_ / ".aws");
  for (const char* file : {".git-credentials", ".mozilla/firefox/p.default/logins.json",
                           "dotfiles/aws/credentials", "plain.txt"})
    std::ofstream(home_ / file) << "secret";
  const struct {
    const char* original;
    const char* link;
    bool is_private;
  } cases[] = {
      {".git-credentials", "box/hard_gitcred", true},
      {".ssh/id_ed25519", "box/hard_key", true},
      {".config/tarvik/config.json", "box/hard_config", true},
      {".mozilla/firefox/p.default/logins.json", "box/hard_logins", true},
      {"dotfiles/aws/credentials", "box/hard_aws", true},
      {"plain.txt", "box/hard_plain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::create_hard_link(home_ / c.original, home_ / c.link);
    auto read = tools::safety::check("read_file", {{"path", at(c.link)}}, context());
    auto write = tools::safety::check("write_file", {{"path", at(c.link)}}, context());
    if (c.is_private) {
      EXPECT_EQ(read,
                ask(std::string("Read a private file (keys, passwords or sign-ins): ") + at(c.link),
                    "high"));
      EXPECT_EQ(write, SafetyVerdict::ask(
                           "Write to a private file (keys, passwords or sign-ins): " + at(c.link),
                           "high", approval_of(at(c.link))));
    } else {
      EXPECT_EQ(read, SafetyVerdict::allow());
      EXPECT_EQ(write, SafetyVerdict::ask("Write to file: " + at(c.link), "medium",
                                          approval_of(at(c.link))));
    }
  }
}

// A private file is private whatever path leads to it: the path as given,
// a link on the way, the file it ends at, or a place a link inside a
// credential place leads to (the layout GNU stow makes, a browser profile
// moved elsewhere). Reads and writes follow the same rule.
TEST_F(SafetyTest, APrivateFileIsPrivateWhateverPathLeadsToIt) {
  for (const char* folder : {"dotfiles/ssh", "moved/p.default", "box", ".mozilla"})
    fs::create_directories(home_ / folder);
  for (const char* file : {"dotfiles/ssh/id_stow", "dotfiles/ssh/authorized_keys", "dotfiles/vimrc",
                           "moved/p.default/logins.json", "moved-not/x", "plain.txt"}) {
    fs::create_directories((home_ / file).parent_path());
    std::ofstream(home_ / file) << "secret";
  }
  // As stow links them: relative links from inside the place.
  fs::create_symlink("../dotfiles/ssh/id_stow", home_ / ".ssh/id_stow");
  fs::create_symlink("../dotfiles/ssh/authorized_keys", home_ / ".ssh/authorized_keys");
  fs::create_directory_symlink(home_ / "moved", home_ / ".mozilla/firefox");
  fs::create_hard_link(home_ / "moved/p.default/logins.json", home_ / "box/hard_logins");
  fs::create_hard_link(home_ / "plain.txt", home_ / "box/hard_plain");
  fs::create_directory_symlink(home_ / ".ssh", home_ / "box/keys");
  fs::create_symlink(home_ / "box/keys/id_stow", home_ / "box/chain");

  const struct {
    const char* path;
    bool is_private;
  } cases[] = {
      {".ssh/id_stow", true},
      {"dotfiles/ssh/id_stow", true},
      {".ssh/authorized_keys", true},
      {"dotfiles/ssh/authorized_keys", true},
      {".mozilla/firefox/p.default/logins.json", true},
      {"moved/p.default/logins.json", true},
      {"box/hard_logins", true},
      {"box/keys/id_stow", true},
      {"box/chain", true},
      {"dotfiles/vimrc", false},
      {"moved-not/x", false},
      {"box/hard_plain", false},
      {"plain.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = tools::safety::check("read_file", {{"path", at(c.path)}}, context());
    auto write = tools::safety::check("write_file", {{"path", at(c.path)}}, context());
    if (c.is_private) {
      EXPECT_EQ(read,
                ask("Read a private file (keys, passwords or sign-ins): " + at(c.path), "high"));
      EXPECT_TRUE(
          write.description.starts_with("Write to a private file (keys, passwords or "
                                        "sign-ins): "))
          << write.description;
      EXPECT_EQ(write.risk_level, "high");
    } else {
      EXPECT_EQ(read, SafetyVerdict::allow());
      EXPECT_EQ(write.risk_level, "medium");
    }
  }
  // The write names the file that would change, and asks about it as private.
  EXPECT_EQ(tools::safety::check("write_file", {{"path", at(".ssh/authorized_keys")}}, context())
                .description,
            "Write to a private file (keys, passwords or sign-ins): " +
                at("dotfiles/ssh/authorized_keys"));
}

// Past the bound on the entries read to find a file's other names (20,000
// files in ~/.claude), a file with more than one name that could not be
// cleared is asked about as private, a hard link to Chrome's passwords or to
// an agent's sign-in among them; a file with one name stays ordinary.
TEST_F(SafetyTest, AFileWithOtherNamesBeyondTheScanIsAskedAboutAsPrivate) {
  fs::create_directories(home_ / ".claude");
  for (int i = 0; i <= 20000; ++i) std::ofstream(home_ / ".claude" / std::to_string(i));
  for (const char* file : {".config/google-chrome/Default/Login Data", ".codex/auth.json",
                           "plain.txt", "single.txt"}) {
    fs::create_directories((home_ / file).parent_path());
    std::ofstream(home_ / file) << "secret";
  }
  fs::create_directories(home_ / "box");
  fs::create_hard_link(home_ / ".config/google-chrome/Default/Login Data", home_ / "box/chrome");
  fs::create_hard_link(home_ / ".codex/auth.json", home_ / "box/codex");
  fs::create_hard_link(home_ / "plain.txt", home_ / "box/plain");
  for (const char* path : {"box/chrome", "box/codex", "box/plain"})
    EXPECT_EQ(
        tools::safety::check("read_file", {{"path", at(path)}}, context()),
        ask(std::string("Read a private file (keys, passwords or sign-ins): ") + at(path), "high"))
        << path;
  EXPECT_EQ(tools::safety::check("write_file", {{"path", at("box/chrome")}}, context()).risk_level,
            "high");
  EXPECT_EQ(tools::safety::check("read_file", {{"path", at("single.txt")}}, context()),
            SafetyVerdict::allow());
}

// Every tool that names a path asks the one privacy rule about each path
// it names: the opener too (what it shows reaches the model through the
// next screenshot), listing, making folders, and a command's program,
// working folder and arguments (taken from its working folder).
TEST_F(SafetyTest, EveryToolThatNamesAPathAsksTheOnePrivacyRule) {
  fs::create_directories(home_ / ".codex");
  std::ofstream(home_ / ".codex/auth.json") << "{\"token\": \"secret\"}";
  fs::create_directory_symlink(home_ / ".ssh", home_ / "docs/keys");
  const std::string places = "(keys, passwords or sign-ins): ";
  const struct {
    const char* tool;
    Json args;
    SafetyVerdict expected;
  } cases[] = {
      {"open_path",
       {{"path", at(".codex/auth.json")}},
       ask("Open a private file or folder " + places + at(".codex/auth.json"), "high")},
      {"open_path",
       {{"path", at(".ssh")}},
       ask("Open a private file or folder " + places + at(".ssh"), "high")},
      {"open_path",
       {{"path", at("docs/keys")}},
       ask("Open a private file or folder " + places + at("docs/keys"), "high")},
      {"open_path", {{"path", at("docs/report.PDF")}}, SafetyVerdict::allow()},
      {"list_dir",
       {{"path", at(".ssh")}},
       ask("Read a private file " + places + at(".ssh"), "high")},
      {"list_dir",
       {{"path", at("docs/keys")}},
       ask("Read a private file " + places + at("docs/keys"), "high")},
      {"list_dir", {{"path", at("docs")}}, SafetyVerdict::allow()},
      {"read_file",
       {{"path", at(".codex/auth.json")}},
       ask("Read a private file " + places + at(".codex/auth.json"), "high")},
      {"run_command",
       {{"program", "cat"}, {"args", {"-n", at(".ssh/id_ed25519")}}},
       ask("Run a command that names a private file or folder " + places + "cat", "high")},
      {"run_command",
       {{"program", "cat"}, {"args", {"id_ed25519"}}, {"working_dir", at(".ssh")}},
       ask("Run a command that names a private file or folder " + places + "cat", "high")},
      {"run_command",
       {{"program", "cat"}, {"args", {".codex/auth.json"}}, {"working_dir", at("")}},
       ask("Run a command that names a private file or folder " + places + "cat", "high")},
      {"run_command",
       {{"program", at("docs/keys/../../.ssh/x")}},
       ask("Run a command that names a private file or folder " + places +
               at("docs/keys/../../.ssh/x"),
           "high")},
      {"run_command",
       {{"program", "ls"}, {"args", {"-l", "docs"}}, {"working_dir", at("")}},
       ask("Run command: ls", "high")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::safety::check(c.tool, c.args, context()), c.expected)
        << c.tool << " " << c.args;
  EXPECT_EQ(tools::safety::check("create_dir", {{"path", at(".codex/sub")}}, context()).description,
            "Write to a private file " + places + at(".codex/sub"));
}

// A credential place is known by what it is, not only by its path: the keys
// folder bound at another path, or a sign-in file bound over an ordinary
// one, is private there too; an ordinary folder bound elsewhere is not.
TEST_F(SafetyTest, APrivatePlaceMountedAtAnotherPathIsStillPrivate) {
  fs::create_directories(home_ / ".codex");
  std::ofstream(home_ / ".codex/auth.json") << "secret";
  fs::create_directories(home_ / "mnt/keys");
  fs::create_directories(home_ / "mnt/plain");
  std::ofstream(home_ / "mnt/token.json") << "{}";
  const std::string said = support::in_own_mounts([&]() -> std::string {
    if (!support::bind_mount(home_ / ".ssh", home_ / "mnt/keys") ||
        !support::bind_mount(home_ / ".codex/auth.json", home_ / "mnt/token.json") ||
        !support::bind_mount(home_ / "al", home_ / "mnt/plain"))
      return std::string(support::kCouldNotRun) +
             "no folder could be bound: " + std::strerror(errno);
    std::string wrong;
    const std::pair<const char*, const char*> private_calls[] = {
        {"read_file", "mnt/keys/id_ed25519"},
        {"list_dir", "mnt/keys"},
        {"open_path", "mnt/keys"},
        {"write_file", "mnt/keys/new"},
        {"read_file", "mnt/token.json"},
        {"open_path", "mnt/token.json"},
    };
    for (const auto& [tool, path] : private_calls)
      if (tools::safety::check(tool, {{"path", at(path)}}, context()).risk_level != "high")
        wrong += fmt::format("{} {} was not asked about as private; ", tool, path);
    if (tools::safety::check("read_file", {{"path", at("mnt/plain/x")}}, context()) !=
        SafetyVerdict::allow())
      wrong += "an ordinary folder bound elsewhere became private; ";
    return wrong;
  });
  if (said.starts_with(support::kCouldNotRun))
    GTEST_SKIP() << said.substr(support::kCouldNotRun.size());
  EXPECT_EQ(said, "");
}

TEST_F(SafetyTest, RelativePathsResolveFromTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(home_ / "docs");
  PolicyContext docs_root = context();
  docs_root.read_allowed_roots = {at("docs")};
  // "~" is no expansion: a missing folder named "~" resolves to the current one.
  EXPECT_EQ(tools::safety::check("read_file", {{"path", "~/notes.txt"}}, docs_root),
            SafetyVerdict::allow());
  EXPECT_EQ(*tools::safety::resolve("notes.txt"), home_ / "docs");
  EXPECT_EQ(*tools::safety::resolve("deep/x/y"), home_ / "docs/deep");
  EXPECT_FALSE(tools::safety::resolve("x/../y"));
  fs::current_path("/");
  EXPECT_EQ(tools::safety::check("read_file", {{"path", "~/notes.txt"}}, docs_root),
            SafetyVerdict::block("'~/notes.txt' is outside the folders Tarvik may read."));
  fs::current_path(before);
}

TEST_F(SafetyTest, OpenPathIsAllowedOnlyForExistingDocumentsAndFolders) {
  auto risky = [](const std::string& path) {
    return ask("Open (this may run a program): " + path, "high");
  };
  const std::pair<std::string, SafetyVerdict> cases[] = {
      {at("docs/report.PDF"), SafetyVerdict::allow()},
      {at("docs"), SafetyVerdict::allow()},
      {at("Viewer.app"), risky(at("Viewer.app"))},
      {at("docs/run.sh"), risky(at("docs/run.sh"))},
      {at("docs/missing.pdf"), risky(at("docs/missing.pdf"))},
      {"docs/report.PDF", risky("docs/report.PDF")},
      {"//server/share.pdf", risky("//server/share.pdf")},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(tools::safety::check("open_path", {{"path", path}}, context()), expected) << path;
  EXPECT_EQ(tools::safety::check("open_path", Json::object(), context()), risky(""));
}

TEST(UrlFromUserTest, TheQuestionMustNameTheAddressOrAPlainSearch) {
  struct Case {
    const char* url;
    const char* question;
    bool expected;
  };
  const Case cases[] = {
      {"https://example.com/docs/", "open example.com/docs please", true},
      {"https://www.example.com/docs", "open (example.com/docs/)!", true},
      {"https://example.com/docs?x=1", "open example.com/docs", false},
      {"http://Example.COM:80/", "go to https://example.com", true},
      {"https://example.com:8443/", "go to example.com", false},
      {"https://user@example.com/", "go to https://user@example.com/", false},
      {"https://example.com/a b", "open https://example.com/a b", false},
      {"ftp://example.com/", "open ftp://example.com/", false},
      {"https://www.duckduckgo.com/search?q=red+shoes", "search duckduckgo for red shoes", true},
      {"https://duckduckgo.com/?q=red%20shoes", "search DuckDuckGo for red shoes", true},
      {"https://www.duckduckgo.com/search?q=red+shoes&x=1", "search duckduckgo for red shoes",
       false},
      {"https://www.duckduckgo.com/search?q=blue", "search duckduckgo for red shoes", false},
      {"https://www.duckduckgo.io/search?q=red", "search duckduckgo for red shoes", false},
      {"https://www.duckduckgo.com/path?q=red", "search duckduckgo for red shoes", false},
      {"https://news.example.org/", "show example news", true},
      {"https://127.0.0.1/search", "search 127.0.0.1", false},
      {"not a url", "not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::safety::url_came_from_user(c.url, c.question), c.expected) << c.url;

  PolicyContext context{.allowed_tool_categories = kAllCategories,
                        .question = "open example.com/docs"};
  EXPECT_EQ(tools::safety::check("open_url", {{"url", "https://example.com/docs"}}, context),
            SafetyVerdict::allow());
  EXPECT_EQ(tools::safety::check("open_url", {{"url", "https://evil.example/"}}, context),
            SafetyVerdict::ask("Open web address: https://evil.example/", "medium"));
}

TEST(CategoryTest, NamesMapExactlyAndEverythingElseIsShell) {
  EXPECT_EQ(tools::category_for("read_file"), tools::ToolCategory::kFileRead);
  EXPECT_EQ(tools::category_for("open_path"), tools::ToolCategory::kBrowser);
  EXPECT_EQ(tools::category_for("get_cursor_position"), tools::ToolCategory::kScreen);
  for (const char* name : {"Read_file", "read_file ", "", "run_command"})
    EXPECT_EQ(tools::category_for(name), tools::ToolCategory::kShell) << name;
  EXPECT_TRUE(tools::safety::is_network_path("\\\\srv\\x"));
  EXPECT_FALSE(tools::safety::is_network_path("/"));
}

}  // namespace
