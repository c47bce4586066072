// Test helpers for asset tables: Brotli-packing text at test time, the
// SHA-256 policy source of some bytes, and the fixture table that the build
// generates from tests/shell/testdata/dist.
#pragma once

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded_assets.h"

namespace asset_fixture {
std::span<const shell::EmbeddedAsset> embedded_assets();
std::span<const char* const> embedded_script_hashes();
std::span<const shell::EmbeddedPageHashes> embedded_page_hashes();
}  // namespace asset_fixture

namespace test_support {

inline std::string brotli_pack(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// "'sha256-<standard base64>'" of `bytes`.
inline std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  int size = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), size) + "'";
}

}  // namespace test_support
