// The strict base64 decoder's sentences, the upload's file extension and
// the hosted format by MIME type.
#include <gtest/gtest.h>

#include "providers/speech.h"

namespace {

using namespace providers;

TEST(Base64, DecodesCanonicalTextAndNamesTheFault) {
  EXPECT_EQ(decode_base64("aGVsbG8="), "hello");
  EXPECT_EQ(decode_base64("aGk="), "hi");
  EXPECT_EQ(decode_base64("aA=="), "h");
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_EQ(encode_base64("hello"), "aGVsbG8=");
  struct Case {
    const char* text;
    const char* sentence;
  };
  const Case cases[] = {
      {"aGVsbG8", "Invalid base64: its length 7 is not a multiple of 4."},
      {"aGV!bG8=", "Invalid base64 symbol '!' at offset 3."},
      {"aGVs bG8", "Invalid base64 symbol byte 32 at offset 4."},
      {"aG=sbG8=", "Invalid base64 symbol '=' at offset 2."},
      {"aGk=aGk=", "Invalid base64 symbol '=' at offset 3."},
      {"aA=b", "Invalid base64 padding at offset 2."},
      {"aB==", "Invalid base64 last symbol 'B' at offset 1."},
      {"aGl=", "Invalid base64 last symbol 'l' at offset 2."},
  };
  for (const auto& test : cases) {
    auto decoded = decode_base64(test.text);
    ASSERT_FALSE(decoded) << test.text;
    EXPECT_EQ(decoded.error(), test.sentence) << test.text;
  }
}

TEST(SpeechFormats, FollowTheMimeType) {
  struct Case {
    const char* mime;
    const char* extension;
    const char* format;
  };
  const Case cases[] = {
      {"audio/webm;codecs=opus", "webm", "webm"},
      {"audio/mp4", "m4a", "m4a"},
      {"audio/ogg", "wav", "ogg"},
      {"audio/mpeg", "wav", "mp3"},
      {"audio/flac", "wav", "flac"},
      {"audio/aac", "wav", "aac"},
      {"audio/x-unknown", "wav", "wav"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(upload_extension(test.mime), test.extension) << test.mime;
    EXPECT_EQ(hosted_format(test.mime), test.format) << test.mime;
  }
}

}  // namespace
