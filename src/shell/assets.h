// The asset table every window loads its page from, and how a request for an
// address of the application is answered: path normalisation with the page
// fall-backs, Brotli decompression afresh per request, the content type by
// extension, and the "Content-Security-Policy" header for pages (the page
// policy with the front end's own script hashes added to "script-src").
// Immutable once built; any thread may read it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/embedded_assets.h"

namespace shell {

// A policy hash that applies to one page only.
struct PageHash {
  enum class Kind { kScript, kStyle };
  Kind kind = Kind::kScript;
  std::string source;  // "'sha256-<base64>'"
};

class AssetTable {
 public:
  // The front end built into the program.
  static AssetTable embedded();
  // A table over generated data (the program's own, or a test fixture's).
  static AssetTable from_embedded(std::span<const EmbeddedAsset> assets,
                                  std::span<const char* const> script_hashes,
                                  std::span<const EmbeddedPageHashes> page_hashes);
  // A table over bytes held in memory: path → Brotli stream.
  static AssetTable from_compressed(std::map<std::string, std::string> files,
                                    std::vector<std::string> script_hashes = {},
                                    std::map<std::string, std::vector<PageHash>> page_hashes = {});

  // The decompressed bytes stored under `path` (exact key, beginning with
  // "/"), or nothing when there is no such entry or its stream is damaged.
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  std::vector<std::string> paths() const;
  // One "'sha256-<base64>'" per script file.
  const std::vector<std::string>& script_hashes() const;
  // The global script hashes followed by the page's own hashes.
  std::vector<PageHash> hashes_for(std::string_view page) const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

// One answered request.
struct ServedAsset {
  std::string key;           // the table entry that answered ("/index.html")
  std::string bytes;         // decompressed
  std::string content_type;  // MIME type
  std::optional<std::string> content_security_policy;  // pages only
};

// Answers a request for the URL path `request_path` (as it appears in the
// address, percent-escapes included). Missing paths fall back to the page
// ".html" form, the folder's "/index.html", then "/index.html"; fails with a
// sentence only when none of those is there.
Result<ServedAsset> serve(const AssetTable& table, std::string_view page_policy,
                          std::string_view request_path);

// The page policy with `hashes` added: script hashes (and "'self'") to
// "script-src", style hashes to "style-src"; a source already listed is not
// repeated.
std::string policy_with_hashes(std::string_view policy, const std::vector<PageHash>& hashes);

// The MIME type for a path's extension ("application/octet-stream" if unknown).
std::string content_type_for(std::string_view path);

}  // namespace shell
