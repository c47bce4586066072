#include "tools/safety.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <system_error>

#include "base/text.h"
#include "config/config.h"
#include "providers/text.h"
#include "tools/args.h"
#include "tools/tools.h"

namespace tools::safety {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

constexpr std::array<std::string_view, 14> kBlockedPrograms = {
    "rm",    "del", "rmdir",   "rd",    "format",  "diskpart", "mkfs",
    "fdisk", "reg", "regedit", "netsh", "bcdedit", "shutdown", "cipher"};

constexpr std::array<std::string_view, 20> kSafeExtensions = {
    "md",  "txt", "log", "csv", "pdf",  "png",  "jpg",  "gif",  "bmp",  "mp3",
    "wav", "mp4", "mov", "mkv", "json", "jpeg", "webp", "docx", "xlsx", "pptx"};

constexpr std::string_view kTrimmedFromWords = "<>()[]{}'`\",;:!?.";

std::optional<std::string> text_arg(const Json& args, const char* key) {
  return args::text(args, key);
}
std::int64_t integer_arg_or_zero(const Json& args, const char* key) {
  return args::integer(args, key).value_or(0);
}
std::vector<std::string> text_list_arg(const Json& args, const char* key) {
  return args::text_list(args, key);
}

bool is_blocked_program(std::string_view program) {
  const std::string lowered = providers::text::lower(program);
  for (std::string_view entry : kBlockedPrograms) {
    if (lowered == entry) return true;
    if (lowered.size() > entry.size() && lowered.starts_with(entry) && lowered[entry.size()] == ' ')
      return true;
  }
  return false;
}

// Whether `path` starts with `root`, whole components compared.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // A trailing separator gives an empty last component: it matches anything.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

std::vector<fs::path> read_roots(const PolicyContext& context) {
  std::vector<fs::path> roots;
  for (const auto& root : context.read_allowed_roots) roots.emplace_back(root);
  if (roots.empty())
    if (auto home = home_folder()) roots.emplace_back(*home);
  return roots;
}

bool inside_roots(const std::string& path_text, const PolicyContext& context) {
  const std::vector<fs::path> roots = read_roots(context);
  if (is_network_path(path_text)) {
    bool under_network_root = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
      return is_network_path(root.string()) && starts_with_components(fs::path(path_text), root);
    });
    if (!under_network_root) return false;
  }
  auto resolved = resolve(fs::path(path_text));
  if (!resolved) return false;
  for (const auto& root : roots) {
    auto canonical_root = canonical_or_none(root);
    if (!canonical_root) continue;
    if (starts_with_components(*resolved, *canonical_root)) return true;
  }
  return false;
}

bool open_path_is_safe(const std::string& path_text) {
  fs::path path(path_text);
  if (!path.is_absolute() || is_network_path(path_text)) return false;
  auto resolved = canonical_or_none(path);
  if (!resolved) return false;
  const std::string extension = resolved->extension().string();
  if (extension.empty()) {
    std::error_code error;
    return fs::is_directory(*resolved, error);
  }
  const std::string lowered =
      providers::text::lower(providers::text::valid_utf8(extension.substr(1)));
  return std::find(kSafeExtensions.begin(), kSafeExtensions.end(), lowered) !=
         kSafeExtensions.end();
}

std::string quoted_start(const Json& args) {
  auto text = text_arg(args, "text");
  return "\"" + (text ? providers::text::first_characters(*text, 60) : std::string("...")) + "\"";
}

std::string ui_description(std::string_view name, const Json& args) {
  if (name == "click_at")
    return fmt::format("Click at ({}, {})", integer_arg_or_zero(args, "x"),
                       integer_arg_or_zero(args, "y"));
  if (name == "type_text") return "Type text: " + quoted_start(args);
  if (name == "insert_at_cursor") return "Insert text: " + quoted_start(args);
  if (name == "press_key") {
    std::vector<std::string> parts = text_list_arg(args, "modifiers");
    parts.push_back(text_arg(args, "key").value_or("unknown"));
    return fmt::format("Press: {}", fmt::join(parts, " + "));
  }
  return fmt::format("UI action: {}", name);
}

bool is_typing_tool(std::string_view name) {
  return name == "type_text" || name == "press_key" || name == "insert_at_cursor";
}

// --- Web addresses ---------------------------------------------------------

// An absolute http(s)-style address in the form the comparisons need:
// scheme and host lower-cased, the scheme's default port dropped, an empty
// path as "/".
struct Address {
  std::string scheme;
  std::string host;
  bool host_is_name = false;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool has_credentials = false;
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<Address> parse_address(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  Address address;
  address.scheme = ascii_lower(url.scheme());
  address.host = ascii_lower(url.encoded_host());
  address.host_is_name = url.host_type() == boost::urls::host_type::name;
  if (url.has_port()) {
    std::string port(url.port());
    bool is_default =
        (address.scheme == "http" && port == "80") || (address.scheme == "https" && port == "443");
    if (!is_default && !port.empty()) {
      // Leading zeros do not make another port.
      port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
      address.port = port;
    }
  }
  address.path = std::string(url.encoded_path());
  if (address.path.empty() && url.has_authority()) address.path = "/";
  if (url.has_query()) address.query = std::string(url.encoded_query());
  if (url.has_fragment()) address.fragment = std::string(url.encoded_fragment());
  address.has_credentials = url.has_password() || !url.encoded_user().empty();
  return address;
}

std::string_view without_leading_www(std::string_view host, bool all) {
  while (host.starts_with("www.")) {
    host.remove_prefix(4);
    if (!all) break;
  }
  return host;
}

bool same_address(const Address& a, const Address& b) {
  return without_leading_www(a.host, true) == without_leading_www(b.host, true) &&
         a.port == b.port &&
         providers::text::without_trailing_slashes(a.path) ==
             providers::text::without_trailing_slashes(b.path) &&
         a.query == b.query && a.fragment == b.fragment;
}

std::vector<std::string> split_at_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view before = rest;
    auto c = base::text::next_code_point(rest);
    if (!c) {
      current.push_back(rest.front());
      rest.remove_prefix(1);
      continue;
    }
    if (base::text::is_white_space(*c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(before.substr(0, before.size() - rest.size()));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool mentioned_as_word(const Address& address, std::string_view question) {
  for (std::string word : split_at_white_space(question)) {
    auto first = word.find_first_not_of(kTrimmedFromWords);
    if (first == std::string::npos) continue;
    word = word.substr(first, word.find_last_not_of(kTrimmedFromWords) - first + 1);
    if (word.find('.') == std::string::npos) continue;
    std::string candidate = word.find("://") != std::string::npos ? word : "https://" + word;
    auto parsed = parse_address(candidate);
    if (parsed && same_address(address, *parsed)) return true;
  }
  return false;
}

bool letter_digit_or_hyphen(char32_t c) {
  if (c == U'-') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The lower-cased question cut at every character that is not a letter, a
// digit or a hyphen; empty pieces included.
std::vector<std::string> question_pieces(std::string_view question) {
  const std::string lowered = providers::text::lower(question);
  std::vector<std::string> pieces(1);
  std::string_view rest = lowered;
  while (!rest.empty()) {
    std::string_view before = rest;
    auto c = base::text::next_code_point(rest);
    if (!c) {
      rest.remove_prefix(1);
      pieces.emplace_back();
      continue;
    }
    if (letter_digit_or_hyphen(*c))
      pieces.back().append(before.substr(0, before.size() - rest.size()));
    else
      pieces.emplace_back();
  }
  return pieces;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return providers::text::valid_utf8(out);
}

bool is_plain_search(const Address& address, std::string_view question) {
  if (address.port || address.fragment || !address.host_is_name) return false;
  std::string_view domain = without_leading_www(address.host, false);
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    auto dot = domain.find('.', start);
    labels.push_back(domain.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2 || labels.size() > 3) return false;
  const std::string_view last = labels.back();
  if (last != "com" && last != "org" && last != "net") return false;
  const auto pieces = question_pieces(question);
  for (std::size_t i = 0; i + 1 < labels.size(); ++i)
    if (std::find(pieces.begin(), pieces.end(), labels[i]) == pieces.end()) return false;
  if (address.path != "/" && address.path != "/search" && address.path != "/results") return false;
  if (!address.query || address.query->empty()) return true;
  const std::string& query = *address.query;
  if (query.find('&') != std::string::npos) return false;
  auto equals = query.find('=');
  std::string key = form_decode(query.substr(0, equals));
  std::string value = equals == std::string::npos ? "" : form_decode(query.substr(equals + 1));
  if (key != "q" && key != "query" && key != "search_query") return false;
  return question.find(value) != std::string_view::npos ||
         providers::text::lower(question).find(value) != std::string::npos;
}

// --- Credential places -----------------------------------------------------

// Where a credential place lies: below the home folder, or below the
// configuration or data folder (both ~/.config and ~/.local/share, and the
// XDG folders when set elsewhere).
enum class Base { kHome, kConfig, kData };

struct CredentialPlace {
  Base base;
  const char* relative;
};

constexpr CredentialPlace kCredentialPlaces[] = {
    // Keys and password stores.
    {Base::kHome, ".ssh"},
    {Base::kHome, ".gnupg"},
    {Base::kHome, ".password-store"},
    {Base::kData, "keyrings"},
    {Base::kHome, ".netrc"},
    // Sign-ins of command-line tools and of the agents Tarvik starts.
    {Base::kHome, ".git-credentials"},
    {Base::kConfig, "git/credentials"},
    {Base::kConfig, "gh"},
    {Base::kHome, ".docker/config.json"},
    {Base::kHome, ".kube"},
    {Base::kHome, ".npmrc"},
    {Base::kHome, ".pypirc"},
    {Base::kHome, ".aws"},
    {Base::kConfig, "gcloud"},
    {Base::kHome, ".azure"},
    {Base::kHome, ".claude"},
    {Base::kHome, ".codex"},
    // What was typed into shells.
    {Base::kHome, ".bash_history"},
    {Base::kHome, ".zsh_history"},
    {Base::kHome, ".histfile"},
    {Base::kHome, ".sh_history"},
    {Base::kData, "fish/fish_history"},
    // Browser profiles (saved passwords, cookies).
    {Base::kHome, ".mozilla"},
    {Base::kHome, ".thunderbird"},
    {Base::kConfig, "google-chrome"},
    {Base::kConfig, "chromium"},
    {Base::kConfig, "BraveSoftware"},
    {Base::kConfig, "microsoft-edge"},
    {Base::kConfig, "vivaldi"},
    {Base::kConfig, "opera"},
    {Base::kHome, "snap/firefox"},
    {Base::kHome, "snap/chromium"},
    {Base::kHome, ".var/app/org.mozilla.firefox"},
    {Base::kHome, ".var/app/com.google.Chrome"},
    {Base::kHome, ".var/app/org.chromium.Chromium"},
};

std::vector<fs::path> base_folders(Base base, const std::optional<fs::path>& home) {
  std::vector<fs::path> folders;
  const char* variable = base == Base::kConfig ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME";
  if (home) {
    if (base == Base::kHome) folders.push_back(*home);
    if (base == Base::kConfig) folders.push_back(*home / ".config");
    if (base == Base::kData) folders.push_back(*home / ".local/share");
  }
  if (base != Base::kHome)
    if (const char* set = std::getenv(variable); set != nullptr && *set == '/')
      folders.emplace_back(set);
  return folders;
}

std::vector<fs::path> credential_places() {
  std::optional<fs::path> home;
  if (auto home_text = home_folder()) home = fs::path(*home_text);
  std::vector<fs::path> places;
  for (const auto& place : kCredentialPlaces)
    for (const auto& folder : base_folders(place.base, home))
      places.push_back(folder / place.relative);
  places.push_back(config::config_dir());
  return places;
}

// How many entries of the credential places are read, per question, to find
// the other names of a hard-linked file and the links that lead out of the
// places: far more than any keys folder or sign-in folder holds; browser
// profiles, the largest, are read nearest first.
constexpr std::size_t kCredentialEntriesLooked = 20000;

// What reading the credential places found: where the links inside them
// lead (resolved), since a place is wherever its links take its files (a
// keys folder kept with one's dotfiles, a browser profile moved to another
// disk); what every place and every folder and file read inside one is
// (device and inode), since a place is known by what it is as well as by
// its path (a bind mount of it elsewhere, another name of one of its
// files); and whether every entry was read.
struct PlacesRead {
  bool complete = true;
  std::vector<fs::path> linked;
  std::set<std::pair<dev_t, ino_t>> identities;
};

// Reads each place that exists breadth first, links inside followed (each
// folder once), until `kCredentialEntriesLooked` entries.
PlacesRead read_places(const std::vector<fs::path>& places) {
  PlacesRead read;
  std::deque<fs::path> folders;
  std::set<std::pair<dev_t, ino_t>> seen;  // a folder reached twice is read once
  // A place or a link inside one: where it leads counts as the place, and a
  // folder there is read in turn.
  auto reach = [&](const fs::path& path, bool is_link) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;
    if (is_link) {
      std::error_code error;
      fs::path target = fs::canonical(path, error);
      if (!error) read.linked.push_back(std::move(target));
    }
    read.identities.emplace(info.st_dev, info.st_ino);
    if (S_ISDIR(info.st_mode) && seen.emplace(info.st_dev, info.st_ino).second)
      folders.push_back(path);
  };
  for (const auto& place : places) {
    struct stat info {};
    reach(place, ::lstat(place.c_str(), &info) == 0 && S_ISLNK(info.st_mode));
  }
  std::size_t looked = 0;
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.front());
    folders.pop_front();
    std::unique_ptr<DIR, int (*)(DIR*)> stream(
        ::opendir(folder.c_str()), [](DIR* open) { return open ? ::closedir(open) : 0; });
    if (!stream) continue;
    struct stat opened {};
    if (::fstat(::dirfd(stream.get()), &opened) != 0) continue;
    read.identities.emplace(opened.st_dev, opened.st_ino);
    while (const struct dirent* entry = ::readdir(stream.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++looked > kCredentialEntriesLooked) {
        read.complete = false;
        return read;
      }
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(::dirfd(stream.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        folders.push_back(folder / entry->d_name);
      } else if (type == DT_LNK) {
        reach(folder / entry->d_name, true);
      } else {
        // Entries of a folder live on its device (a mount point is a folder).
        read.identities.emplace(opened.st_dev, static_cast<ino_t>(entry->d_ino));
      }
    }
  }
  return read;
}

// The credential places, read once for every path one call names.
struct CredentialScan {
  std::vector<fs::path> roots;  // the places, and their canonical forms where those differ
  PlacesRead read;
};

CredentialScan scan_credential_places() {
  CredentialScan scan;
  const std::vector<fs::path> places = credential_places();
  scan.roots = places;
  for (const auto& place : places) {
    std::error_code error;
    fs::path canonical_place = fs::weakly_canonical(place, error);
    if (!error && canonical_place != place) scan.roots.push_back(std::move(canonical_place));
  }
  scan.read = read_places(places);
  return scan;
}

std::vector<fs::path> lookup_trail(const fs::path& path);

// Whether `path` reaches a credential place: see `touches_credentials`.
bool touches(const CredentialScan& scan, const fs::path& path) {
  const std::vector<fs::path> trail = lookup_trail(path);
  auto lies_in = [&](const std::vector<fs::path>& folders) {
    return std::any_of(trail.begin(), trail.end(), [&](const fs::path& step) {
      return std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
        return starts_with_components(step, folder);
      });
    });
  };
  if (lies_in(scan.roots) || lies_in(scan.read.linked)) return true;
  // By what it is: each step of the lookup, and every folder above where it
  // ends (a place mounted at another path holds what lies below it there).
  auto known = [&](const fs::path& step) {
    struct stat info {};
    return ::stat(step.c_str(), &info) == 0 &&
           scan.read.identities.contains({info.st_dev, info.st_ino});
  };
  if (std::any_of(trail.begin(), trail.end(), known)) return true;
  for (fs::path up = trail.back(); up.has_relative_path(); up = up.parent_path())
    if (known(up)) return true;
  // A file with other names that could not all be looked at may be one.
  struct stat file {};
  const bool other_names =
      ::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) && file.st_nlink > 1;
  return other_names && !scan.read.complete;
}

// Every path a lookup of `path` passes through: the path as given (made
// absolute), each folder and link on the way, each place a link leads, and
// where the lookup ends (a missing rest kept as written). As many links as
// the kernel follows in one lookup; a path longer than it takes is only
// itself.
std::vector<fs::path> lookup_trail(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  std::vector<fs::path> trail{absolute};
  if (absolute.native().size() >= PATH_MAX || !absolute.is_absolute()) return trail;
  const fs::path relative_part = absolute.relative_path();
  std::deque<fs::path> rest(relative_part.begin(), relative_part.end());
  fs::path current = absolute.root_path();
  int links = 0;
  while (!rest.empty()) {
    const fs::path part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      current = current.parent_path();
      continue;
    }
    fs::path next = current / part;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      for (const auto& missing : rest) next /= missing;
      trail.push_back(next.lexically_normal());
      return trail;
    }
    trail.push_back(next);
    if (!S_ISLNK(info.st_mode)) {
      current = std::move(next);
      continue;
    }
    fs::path target = fs::read_symlink(next, error);
    if (error || ++links > 40) return trail;
    if (target.is_absolute()) current = target.root_path();
    const fs::path relative = target.relative_path();
    rest.insert(rest.begin(), relative.begin(), relative.end());
  }
  if (trail.back() != current) trail.push_back(current);
  return trail;
}

}  // namespace

bool is_network_path(std::string_view path) {
  const std::string text = providers::text::valid_utf8(path);
  return text.size() >= 2 && (text.starts_with("//") || text.starts_with("\\\\"));
}

std::optional<fs::path> resolve(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::canonical(path, error);
  if (!error) return result;
  if (error != std::errc::no_such_file_or_directory) return std::nullopt;
  for (const auto& component : path)
    if (component == "..") return std::nullopt;
  if (!path.has_relative_path()) return std::nullopt;  // a root, or empty
  fs::path parent = path.parent_path();
  if (parent == path) return std::nullopt;
  if (!parent.empty()) return resolve(parent);
  return canonical_or_none(fs::current_path(error));
}

std::optional<fs::path> write_target(const fs::path& path) {
  std::error_code error;
  fs::path current = fs::absolute(path, error);
  if (error) return std::nullopt;
  // As many links as the kernel follows in one lookup.
  for (int links = 0; links <= 40; ++links) {
    const fs::path name = current.filename();
    if (name.empty() || name == "." || name == "..") {
      fs::path folder = fs::weakly_canonical(current, error);
      return error ? std::nullopt : std::optional(folder);
    }
    fs::path folder = fs::weakly_canonical(current.parent_path(), error);
    if (error) return std::nullopt;
    fs::path candidate = folder / name;
    if (!fs::is_symlink(fs::symlink_status(candidate, error))) return candidate;
    fs::path target = fs::read_symlink(candidate, error);
    if (error) return std::nullopt;
    current = target.is_absolute() ? target : folder / target;
  }
  return std::nullopt;
}

bool url_came_from_user(std::string_view url, std::string_view question) {
  std::string_view rest = url;
  while (!rest.empty()) {
    auto c = base::text::next_code_point(rest);
    if (!c) return false;
    if (base::text::is_white_space(*c) || base::text::is_control(*c) || *c == U'"') return false;
  }
  auto address = parse_address(url);
  if (!address) return false;
  if (address->scheme != "https" && address->scheme != "http") return false;
  if (address->has_credentials) return false;
  if (mentioned_as_word(*address, question)) return true;
  return is_plain_search(*address, question);
}

bool touches_credentials(const fs::path& path) { return touches(scan_credential_places(), path); }

SeenFile seen_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return SeenFile::of(info);
}

namespace {

// The most arguments of one command that are each looked at as a path.
constexpr std::size_t kCommandArgumentsLooked = 64;

// The paths a call names, for the one privacy rule: the "path" of the file,
// folder and opener tools; a command's program when it is written as a
// path, its working folder and its arguments (each taken from the working
// folder, as the program would).
std::vector<fs::path> named_paths(std::string_view name, const Json& args) {
  std::vector<fs::path> paths;
  if (name == "run_command") {
    const auto folder = text_arg(args, "working_dir");
    auto from_folder = [&](const std::string& text) {
      fs::path path(text);
      return folder && path.is_relative() ? fs::path(*folder) / path : path;
    };
    if (folder) paths.emplace_back(*folder);
    if (auto program = text_arg(args, "program");
        program && program->find('/') != std::string::npos)
      paths.push_back(from_folder(*program));
    std::vector<std::string> arguments = text_list_arg(args, "args");
    if (arguments.size() > kCommandArgumentsLooked) arguments.resize(kCommandArgumentsLooked);
    for (const auto& argument : arguments)
      if (!argument.empty()) paths.push_back(from_folder(argument));
    return paths;
  }
  if (auto path = text_arg(args, "path")) paths.emplace_back(*path);
  return paths;
}

// Whether any path the call names reaches a credential place.
bool names_private_place(std::string_view name, const Json& args) {
  const std::vector<fs::path> paths = named_paths(name, args);
  if (paths.empty()) return false;
  const CredentialScan scan = scan_credential_places();
  return std::any_of(paths.begin(), paths.end(),
                     [&](const fs::path& path) { return touches(scan, path); });
}

// The folder a write goes into (for a new folder, `target` itself), or the
// nearest one above it that exists now, and what it is.
std::pair<std::string, SeenFile> folder_on_the_way(const fs::path& target, bool includes_target) {
  fs::path folder = includes_target ? target : target.parent_path();
  for (;;) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0) return {folder.string(), SeenFile::of(info)};
    if (!folder.has_relative_path()) return {folder.string(), SeenFile{}};
    folder = folder.parent_path();
  }
}

constexpr std::string_view kPrivatePlaces = "keys, passwords or sign-ins";

}  // namespace

SafetyVerdict check(std::string_view name, const Json& args, const PolicyContext& context) {
  const ToolCategory category = category_for(name);
  const auto program = text_arg(args, "program");
  if (category == ToolCategory::kShell && program && is_blocked_program(*program))
    return SafetyVerdict::block(fmt::format("Program '{}' is blocked for safety.", *program));

  const std::string_view category_text = category_name(category);
  const auto& allowed = context.allowed_tool_categories;
  if (std::find(allowed.begin(), allowed.end(), category_text) == allowed.end())
    return SafetyVerdict::block(
        fmt::format("Tool category '{}' is not enabled in settings.", category_text));

  // Every tool that names a path asks the one privacy rule about all of them.
  const bool private_place = names_private_place(name, args);

  if (category == ToolCategory::kShell) {
    if (private_place)
      return SafetyVerdict::ask(
          fmt::format("Run a command that names a private file or folder ({}): {}", kPrivatePlaces,
                      program.value_or("unknown")),
          "high");
    return SafetyVerdict::ask(fmt::format("Run command: {}", program.value_or("unknown")), "high");
  }
  if (category == ToolCategory::kFileWrite) {
    const auto path = text_arg(args, "path");
    if (!path) return SafetyVerdict::ask("Write to file: unknown", "medium");
    // The question names the file that would change, not a link to it.
    const auto target = write_target(fs::path(*path));
    const std::string shown = target ? target->string() : *path;
    std::optional<WriteApproval> approved;
    if (target) {
      auto [folder, folder_seen] = folder_on_the_way(*target, name == "create_dir");
      approved =
          WriteApproval(target->string(), seen_file(*target), std::move(folder), folder_seen);
    }
    if (private_place)
      return SafetyVerdict::ask(
          fmt::format("Write to a private file ({}): {}", kPrivatePlaces, shown), "high", approved);
    return SafetyVerdict::ask(fmt::format("Write to file: {}", shown), "medium", approved);
  }

  if (category == ToolCategory::kFileRead) {
    if (auto path = text_arg(args, "path")) {
      if (!inside_roots(*path, context))
        return SafetyVerdict::block(
            fmt::format("'{}' is outside the folders Tarvik may read.", *path));
      // Text on screen can carry instructions: a private key must never go
      // to a remote model without the user seeing the request.
      if (private_place)
        return SafetyVerdict::ask(
            fmt::format("Read a private file ({}): {}", kPrivatePlaces, *path), "high");
    }
  }

  if (name == "open_path") {
    const std::string path = text_arg(args, "path").value_or("");
    // What the opener shows can reach the model through the next screenshot.
    if (private_place)
      return SafetyVerdict::ask(
          fmt::format("Open a private file or folder ({}): {}", kPrivatePlaces, path), "high");
    if (!open_path_is_safe(path))
      return SafetyVerdict::ask(fmt::format("Open (this may run a program): {}", path), "high");
  } else if (name == "open_url") {
    const std::string url = text_arg(args, "url").value_or("");
    if (!url_came_from_user(url, context.question))
      return SafetyVerdict::ask(fmt::format("Open web address: {}", url), "medium");
  }

  if (category == ToolCategory::kUIControl) {
    const bool typing = is_typing_tool(name);
    if (typing || context.always_ask_before_ui_control)
      return SafetyVerdict::ask(ui_description(name, args), typing ? "medium" : "low");
  }
  return SafetyVerdict::allow();
}

}  // namespace tools::safety
