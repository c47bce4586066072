// The four name rules of image-capable models, and the model choices built
// on the vision_model and default_model settings.
#include "providers/vision.h"

#include <gtest/gtest.h>

namespace {

using base::json::Json;
using namespace providers;

TEST(VisionRules, DecideFromTheModelNameAlone) {
  struct Case {
    const char* model;
    bool groq, ollama, openai, managed;
  };
  const Case cases[] = {
      {"LLaVA-13B", true, true, false, true},
      {"qwen2.5-vl-7b", false, false, false, true},
      {"qwen2.5vl:7b", false, true, false, true},
      {"devlin-large", false, false, false, true},
      {"llama-4-scout", true, true, false, true},
      {"llama4:latest", false, true, false, true},
      {"llama3.2-vision", true, true, false, true},
      {"o1", false, false, true, false},
      {"o1-2024-12-17", false, false, true, false},
      {"o1-mini", false, false, false, false},
      {"o3-mini", false, false, true, false},
      {"o4-mini", false, false, true, false},
      {"gpt-4", false, false, false, false},
      {"gpt-4-turbo-2024-04-09", false, false, true, false},
      {"GPT-4o", false, false, true, true},
      {"", false, false, false, false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(is_groq_vision(test.model), test.groq) << test.model;
    EXPECT_EQ(is_ollama_vision(test.model), test.ollama) << test.model;
    EXPECT_EQ(is_openai_vision(test.model), test.openai) << test.model;
    EXPECT_EQ(is_managed_vision(test.model), test.managed) << test.model;
  }
}

TEST(ResolveVision, PicksTheVisionModelOrDropsTheImages) {
  std::vector<std::string> two{"a", "b"};
  auto [model, images] = resolve_vision("llama3", two, "", "ollama");
  EXPECT_EQ(model, "llama3");
  EXPECT_FALSE(images);
  std::tie(model, images) = resolve_vision("llama3", two, "llava:13b", "ollama");
  EXPECT_EQ(model, "llava:13b");
  EXPECT_EQ(images, two);
  std::tie(model, images) = resolve_vision("m", two, "", "managed");
  EXPECT_EQ(model, "m");
  EXPECT_EQ(images, two);
  std::tie(model, images) = resolve_vision("m", std::vector<std::string>{}, "v", "groq");
  EXPECT_EQ(model, "m");
  ASSERT_TRUE(images);
  EXPECT_TRUE(images->empty());
}

TEST(PickModelForRequest, TheFirstMessageWithImagesDecides) {
  config::AppConfig settings;
  settings.provider = "groq";
  settings.default_model = "text-model";
  settings.vision_model = "eye-model";
  std::vector<Json> messages{Json{{"role", "user"}, {"images", Json::array()}},
                             Json{{"role", "user"}, {"images", {"x"}}}};
  EXPECT_EQ(pick_model_for_request(messages, settings), "eye-model");
  settings.vision_model.clear();
  EXPECT_EQ(pick_model_for_request(messages, settings), "text-model");
  settings.vision_model = "eye-model";
  settings.provider = "managed";
  EXPECT_EQ(pick_model_for_request(messages, settings), "text-model");
  settings.provider = "groq";
  EXPECT_EQ(pick_model_for_request({Json{{"role", "user"}}}, settings), "text-model");
}

}  // namespace
