// The overlay question's own pieces that the end-to-end test does not pin
// down: the history preview of the selection.
#include "agents/commands.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using agents::commands::first_characters;

TEST(OverlayQuery, ThePreviewKeepsTheFirstEightyCharactersNotBytes) {
  std::string eighty;
  for (int i = 0; i < 40; ++i) eighty += "é€";  // 2 and 3 bytes
  EXPECT_EQ(first_characters(eighty + "more", 80), eighty);
  EXPECT_EQ(first_characters("short", 80), "short");
  EXPECT_EQ(first_characters("", 80), "");
}

}  // namespace
