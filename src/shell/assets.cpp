// The asset table and the answer to one request for an application address.
// Each file is decompressed on its own for every request; nothing is cached,
// so a request never touches another file's bytes and the process keeps only
// the compressed front end in memory.
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "base/text.h"

namespace shell {

struct AssetTable::Data {
  // Path → compressed bytes. Views point into `owned` or into the program's
  // own read-only data.
  std::map<std::string, std::string_view, std::less<>> files;
  std::vector<std::unique_ptr<std::string>> owned;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<PageHash>, std::less<>> page_hashes;
};

AssetTable AssetTable::embedded() {
  return from_embedded(embedded_assets(), embedded_script_hashes(), embedded_page_hashes());
}

AssetTable AssetTable::from_embedded(std::span<const EmbeddedAsset> assets,
                                     std::span<const char* const> script_hashes,
                                     std::span<const EmbeddedPageHashes> page_hashes) {
  auto data = std::make_shared<Data>();
  for (const auto& asset : assets)
    data->files.emplace(asset.path,
                        std::string_view(reinterpret_cast<const char*>(asset.data), asset.size));
  for (const char* hash : script_hashes) data->script_hashes.emplace_back(hash);
  for (const auto& page : page_hashes) {
    auto& list = data->page_hashes[page.page];
    for (std::size_t i = 0; i < page.count; ++i)
      list.push_back({.kind = PageHash::Kind::kScript, .source = page.hashes[i]});
  }
  AssetTable table;
  table.data_ = std::move(data);
  return table;
}

AssetTable AssetTable::from_compressed(std::map<std::string, std::string> files,
                                       std::vector<std::string> script_hashes,
                                       std::map<std::string, std::vector<PageHash>> page_hashes) {
  auto data = std::make_shared<Data>();
  for (auto& [path, bytes] : files) {
    data->owned.push_back(std::make_unique<std::string>(std::move(bytes)));
    data->files.emplace(path, *data->owned.back());
  }
  data->script_hashes = std::move(script_hashes);
  for (auto& [page, hashes] : page_hashes) data->page_hashes.emplace(page, std::move(hashes));
  AssetTable table;
  table.data_ = std::move(data);
  return table;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  if (!data_) return std::nullopt;
  auto found = data_->files.find(path);
  if (found == data_->files.end()) return std::nullopt;
  std::string_view packed = found->second;

  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
  std::size_t available_in = packed.size();
  BrotliDecoderResult result;
  do {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(decoder);
  // A stream that stops short or carries bytes after its end is damaged.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

bool AssetTable::contains(std::string_view path) const {
  return data_ && data_->files.contains(path);
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> all;
  if (data_)
    for (const auto& [path, bytes] : data_->files) all.push_back(path);
  return all;
}

const std::vector<std::string>& AssetTable::script_hashes() const {
  static const std::vector<std::string> none;
  return data_ ? data_->script_hashes : none;
}

std::vector<PageHash> AssetTable::hashes_for(std::string_view page) const {
  std::vector<PageHash> hashes;
  if (!data_) return hashes;
  for (const auto& hash : data_->script_hashes)
    hashes.push_back({.kind = PageHash::Kind::kScript, .source = hash});
  if (auto found = data_->page_hashes.find(page); found != data_->page_hashes.end())
    hashes.insert(hashes.end(), found->second.begin(), found->second.end());
  return hashes;
}

namespace {

std::string normalise(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = base::text::valid_utf8(base::text::percent_decode(request_path));
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return path;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return parts;
}

}  // namespace

std::string policy_with_hashes(std::string_view policy, const std::vector<PageHash>& hashes) {
  std::vector<std::string> script_sources{"'self'"}, style_sources;
  for (const auto& hash : hashes)
    (hash.kind == PageHash::Kind::kScript ? script_sources : style_sources).push_back(hash.source);

  std::vector<std::string> directives = split(policy, "; ");
  bool script_done = false, style_done = style_sources.empty();
  auto add_sources = [](std::string& directive, const std::vector<std::string>& sources) {
    std::vector<std::string> listed = split(directive, " ");
    for (const auto& source : sources)
      if (std::find(listed.begin() + 1, listed.end(), source) == listed.end()) {
        directive += " " + source;
        listed.push_back(source);
      }
  };
  for (auto& directive : directives) {
    std::string name = split(directive, " ").front();
    if (name == "script-src") {
      add_sources(directive, script_sources);
      script_done = true;
    } else if (name == "style-src" && !style_sources.empty()) {
      add_sources(directive, style_sources);
      style_done = true;
    }
  }
  if (!script_done) {
    directives.push_back("script-src");
    add_sources(directives.back(), script_sources);
  }
  if (!style_done) {
    directives.push_back("style-src");
    add_sources(directives.back(), style_sources);
  }
  std::string out;
  for (const auto& directive : directives) {
    if (directive.empty()) continue;
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  static const std::map<std::string_view, std::string_view> types = {
      {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},      {"ico", "image/x-icon"},      {"woff", "font/woff"},
      {"woff2", "font/woff2"},     {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"txt", "text/plain"},       {"wasm", "application/wasm"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
  };
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string extension = base::text::lower_ascii(path.substr(dot + 1));
  auto found = types.find(extension);
  return std::string(found == types.end() ? "application/octet-stream" : found->second);
}

Result<ServedAsset> serve(const AssetTable& table, std::string_view page_policy,
                          std::string_view request_path) {
  std::string path = normalise(request_path);
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    // A damaged stream counts as a missing entry, so the next form answers.
    std::optional<std::string> bytes = table.get(key);
    if (!bytes) continue;
    ServedAsset served{.key = key,
                       .bytes = std::move(*bytes),
                       .content_type = content_type_for(key),
                       .content_security_policy = std::nullopt};
    if (key.ends_with(".html"))
      served.content_security_policy = policy_with_hashes(page_policy, table.hashes_for(key));
    return served;
  }
  return fail("The page " + std::string(request_path) + " is not part of Tarvik.");
}

}  // namespace shell
