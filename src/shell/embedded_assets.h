// The web front end compiled into the binary: each file of the front end's
// build output, keyed by its URL path ("/index.html"), Brotli-compressed.
// The table is generated at build time by tools/assetgen.cpp.
#pragma once

#include <cstddef>
#include <span>

namespace shell {

struct EmbeddedAsset {
  const char* path;           // URL path, beginning with "/"
  const unsigned char* data;  // Brotli-compressed bytes
  std::size_t size;           // compressed size in bytes
};

std::span<const EmbeddedAsset> embedded_assets();

}  // namespace shell
