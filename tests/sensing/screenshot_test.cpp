// Screenshots: which display is captured, how large the JPEG becomes, and
// what happens when nothing can be captured.
#include "sensing/screenshot.h"

#include <openssl/evp.h>
#include <turbojpeg.h>

#include "sensing_fixture.h"

namespace {

using sensing_test::SensingFixture;

std::pair<int, int> jpeg_size(const std::string& base64) {
  std::vector<unsigned char> bytes(base64.size());
  int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                               static_cast<int>(base64.size()));
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  tjDecompressHeader3(decoder, bytes.data(), static_cast<unsigned long>(length), &width, &height,
                      &subsampling, &colorspace);
  tjDestroy(decoder);
  return {width, height};
}

class ScreenshotTest : public SensingFixture {};

TEST_F(ScreenshotTest, LargeDisplaysAreScaledToTheLongSideLimit) {
  const struct {
    std::uint32_t width, height, scaled_width, scaled_height;
  } cases[] = {{5120, 2880, 2560, 1440},
               {2560, 1600, 2560, 1600},
               {2561, 10, 2560, 9},
               {10, 30000, 1, 2560},
               {1920, 1080, 1920, 1080}};
  for (const auto& c : cases) {
    auto [width, height] = context::screenshot_size(c.width, c.height);
    EXPECT_EQ(width, c.scaled_width) << c.width << "x" << c.height;
    EXPECT_EQ(height, c.scaled_height) << c.width << "x" << c.height;
  }

  desk_->set_displays({{0, 0, 5120, 2880, 1.0f}});
  auto raw = context::capture_raw_screenshot(100, 100);
  ASSERT_TRUE(raw);
  auto encoded = context::encode_screenshot_to_b64(*raw);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(jpeg_size(*encoded), std::make_pair(2560, 1440));
}

TEST_F(ScreenshotTest, BandsMeetWithoutSeams) {
  platform::Image image{.width = 301, .height = 203, .stride = 301 * 4};
  image.pixels.resize(static_cast<std::size_t>(image.stride) * image.height);
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>((i * 7) ^ (i / image.stride * 13));
  auto whole = context::resize_image(image, 150, 101, 1);
  auto banded = context::resize_image(image, 150, 101, 7);
  ASSERT_TRUE(whole && banded);
  int worst = 0;
  for (std::size_t i = 0; i < whole->pixels.size(); ++i)
    worst = std::max(worst, std::abs(int(whole->pixels[i]) - int(banded->pixels[i])));
  EXPECT_LE(worst, 1);
}

TEST_F(ScreenshotTest, CapturesTheDisplayUnderThePoint) {
  desk_->set_displays({{0, 0, 1920, 1080, 1.0f}, {-1280, 0, 1280, 1024, 1.0f}});
  auto left = context::capture_raw_screenshot(-100, 500);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->width, 1280u);
  auto gap = context::capture_raw_screenshot(5000, 5000);  // on no display: the first
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->width, 1920u);

  auto tool = context::capture_screenshot_for_tool();
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->width, 1920u);
  EXPECT_EQ(tool->height, 1080u);
}

TEST_F(ScreenshotTest, NoDisplayOrFailedCaptureGivesNoScreenshot) {
  desk_->set_capture_failure("The screen could not be captured.");
  EXPECT_FALSE(context::capture_raw_screenshot(0, 0));
  EXPECT_FALSE(context::capture_screenshot_for_tool());
  desk_->set_capture_failure(std::nullopt);
  desk_->set_display(false);
  EXPECT_FALSE(context::capture_raw_screenshot(0, 0));
  platform::Image torn{
      .width = 10, .height = 10, .stride = 40, .pixels = std::vector<std::uint8_t>(12)};
  EXPECT_FALSE(context::encode_screenshot_to_b64(torn));
}

}  // namespace
