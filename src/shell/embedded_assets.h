// The web front end compiled into the binary: each file of the front end's
// build output, keyed by its URL path ("/index.html"), Brotli-compressed,
// with the page-policy hash of every script file and, per page, the hashes of
// its inline scripts. Generated at build time by tools/assetgen.cpp.
#pragma once

#include <cstddef>
#include <span>

namespace shell {

struct EmbeddedAsset {
  const char* path;           // URL path, beginning with "/"
  const unsigned char* data;  // Brotli-compressed bytes
  std::size_t size;           // compressed size in bytes
};

// The inline-script hashes of one page.
struct EmbeddedPageHashes {
  const char* page;           // URL path of the page, "/index.html"
  const char* const* hashes;  // "'sha256-<base64>'" each
  std::size_t count;
};

std::span<const EmbeddedAsset> embedded_assets();
// One "'sha256-<base64>'" per script file of the front end.
std::span<const char* const> embedded_script_hashes();
std::span<const EmbeddedPageHashes> embedded_page_hashes();

}  // namespace shell
