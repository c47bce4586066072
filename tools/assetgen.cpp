// Build-time generator: walks the front end's build output and writes one C++
// source holding every file Brotli-compressed, the policy hash of every script
// file ("'sha256-<base64>'") and, per page, the hashes of its inline scripts,
// so the program serves its pages from inside itself and can name its own
// scripts in the page policy. When the folder is missing or empty a small
// built-in page stands in for the front end, so the shell still starts.
// Usage: tarvik-assetgen DIST_DIR OUTPUT.cpp [NAMESPACE]
// NAMESPACE (default "shell") holds the generated functions; tests generate a
// fixture table under a namespace of their own.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlaceholderPage =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\" />\n"
    "<title>Tarvik</title>\n</head>\n<body>\n<div id=\"root\"></div>\n"
    "<p style=\"font-family: sans-serif\">The Tarvik web front end has not been built yet "
    "(web/dist is empty).</p>\n</body>\n</html>\n";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "assetgen: %s\n", what);
  std::exit(1);
}

std::string compress(std::string_view input) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(input.size());
  if (out_size == 0) out_size = input.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             input.size(), reinterpret_cast<const uint8_t*>(input.data()),
                             &out_size, reinterpret_cast<uint8_t*>(out.data())))
    die("compression failed");
  out.resize(out_size);
  return out;
}

// "'sha256-" + standard Base64 of the SHA-256 digest + "'".
std::string policy_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr))
    die("SHA-256 failed");
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the attribute text of a tag names `name` as an attribute.
bool has_attribute(std::string_view attributes, std::string_view name) {
  std::string text = lower(attributes);
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    bool starts = at == 0 || std::isspace(static_cast<unsigned char>(text[at - 1]));
    std::size_t end = at + name.size();
    bool ends = end == text.size() || text[end] == '=' ||
                std::isspace(static_cast<unsigned char>(text[end])) || text[end] == '/';
    if (starts && ends) return true;
  }
  return false;
}

// The contents of the page's inline <script> elements (those without src).
std::vector<std::string> inline_scripts(std::string_view page) {
  std::vector<std::string> scripts;
  std::string text = lower(page);
  std::size_t at = 0;
  while ((at = text.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = text.find('>', at);
    if (tag_end == std::string::npos) break;
    std::size_t close = text.find("</script", tag_end);
    if (close == std::string::npos) break;
    std::string_view attributes = page.substr(at + 7, tag_end - at - 7);
    if (!has_attribute(attributes, "src"))
      scripts.emplace_back(page.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return scripts;
}

// A C++ string literal of `text`: bytes outside printable ASCII as octal
// escapes (always three digits, so a following digit is never taken in).
std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Asset {
  std::string path;  // "/index.html"
  std::string content;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: tarvik-assetgen DIST_DIR OUTPUT.cpp [NAMESPACE]\n");
    return 2;
  }
  fs::path dist = argv[1];
  std::string space = argc == 4 ? argv[3] : "shell";

  std::vector<fs::path> files;
  if (fs::is_directory(dist)) {
    for (const auto& entry : fs::recursive_directory_iterator(dist))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Asset> assets;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) die("cannot read a file of the front end");
    assets.push_back({"/" + fs::relative(file, dist).generic_string(), std::move(content)});
  }
  if (assets.empty()) assets.push_back({"/index.html", std::string(kPlaceholderPage)});

  std::ostringstream out;
  out << "// Generated by tarvik-assetgen; do not edit.\n#include \"shell/embedded_assets.h\"\n\n"
      << "namespace " << space << " {\nnamespace {\n";
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const Asset& asset = assets[i];
    std::string packed = compress(asset.content);
    out << "const unsigned char asset_" << i << "[] = {";
    for (std::size_t b = 0; b < packed.size(); ++b) {
      if (b % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
    }
    out << "};\n";
    if (asset.path.ends_with(".js")) script_hashes.push_back(policy_hash(asset.content));
    if (asset.path.ends_with(".html")) {
      std::vector<std::string> hashes;
      for (const auto& script : inline_scripts(asset.content))
        hashes.push_back(policy_hash(script));
      page_hashes.emplace_back(asset.path, std::move(hashes));
    }
  }
  out << "const shell::EmbeddedAsset table[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i)
    out << "  {" << string_literal(assets[i].path) << ", asset_" << i << ", sizeof(asset_" << i
        << ")},\n";
  out << "};\n";

  // Arrays of length zero are not C++: every list carries a trailing null.
  out << "const char* const script_hashes[] = {";
  for (const auto& hash : script_hashes) out << string_literal(hash) << ", ";
  out << "nullptr};\n";
  for (std::size_t i = 0; i < page_hashes.size(); ++i) {
    out << "const char* const page_" << i << "_hashes[] = {";
    for (const auto& hash : page_hashes[i].second) out << string_literal(hash) << ", ";
    out << "nullptr};\n";
  }
  out << "const shell::EmbeddedPageHashes pages[] = {\n";
  for (std::size_t i = 0; i < page_hashes.size(); ++i)
    out << "  {" << string_literal(page_hashes[i].first) << ", page_" << i << "_hashes, "
        << page_hashes[i].second.size() << "},\n";
  out << "  {nullptr, nullptr, 0},\n};\n";

  out << "}  // namespace\n\n"
      << "std::span<const shell::EmbeddedAsset> embedded_assets() {\n"
      << "  return {table, " << assets.size() << "};\n}\n"
      << "std::span<const char* const> embedded_script_hashes() {\n"
      << "  return {script_hashes, " << script_hashes.size() << "};\n}\n"
      << "std::span<const shell::EmbeddedPageHashes> embedded_page_hashes() {\n"
      << "  return {pages, " << page_hashes.size() << "};\n}\n\n"
      << "}  // namespace " << space << "\n";

  std::string text = out.str();
  std::ifstream existing(argv[2], std::ios::binary);
  std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
  if (old == text) return 0;  // keep the timestamp so nothing recompiles
  std::ofstream write(argv[2], std::ios::binary | std::ios::trunc);
  write << text;
  return write ? 0 : 1;
}
