// The shake detector against an injected clock: tables of pointer paths,
// each step with the time it arrives and whether it completes a shake.
#include "sensing/shake_detector.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using shake_detector::ShakeDetector;

struct Step {
  int x, y;
  int at_ms;
  bool fires = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

void run(const Case& c, shake_detector::Settings settings = {}) {
  ShakeDetector::Clock::time_point start{}, now{};
  ShakeDetector detector(settings, [&] { return now; });
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    now = start + std::chrono::milliseconds(step.at_ms);
    EXPECT_EQ(detector.process(step.x, step.y), step.fires) << c.name << ", step " << i;
  }
}

TEST(ShakeDetectorTest, DefaultSettingsFireOnFourLegsWithinTheWindow) {
  const Case cases[] = {
      {"four legs of 40", {{0, 0, 0}, {40, 0, 50}, {0, 0, 100}, {40, 0, 150}, {0, 0, 200, true}}},
      {"three legs are two reversals", {{0, 0, 0}, {40, 0, 50}, {0, 0, 100}, {40, 0, 150}}},
      {"swings exactly min_distance count",
       {{0, 0, 0}, {30, 0, 50}, {0, 0, 100}, {30, 0, 150}, {0, 0, 200, true}}},
      {"swings of 29 do not",
       {{0, 0, 0}, {29, 0, 50}, {0, 0, 100}, {29, 0, 150}, {0, 0, 200}, {29, 0, 250}}},
      {"vertical moves never fire",
       {{0, 0, 0}, {0, 400, 10}, {0, 0, 20}, {0, 400, 30}, {0, 0, 40}, {0, 400, 50}}},
      {"two samples never fire", {{0, 0, 0}, {500, 0, 10}}},
      {"equal x between legs neither turns nor resets",
       {{0, 0, 0},
        {40, 0, 50},
        {40, 9, 60},
        {0, 0, 100},
        {0, 9, 110},
        {40, 0, 150},
        {0, 0, 200, true}}},
      {"samples older than the window drop out",
       {{0, 0, 0}, {40, 0, 300}, {0, 0, 600}, {40, 0, 900}, {0, 0, 1200}}},
      {"a sample exactly window old stays",
       {{0, 0, 0}, {40, 0, 150}, {0, 0, 300}, {40, 0, 450}, {0, 0, 600, true}}},
      // The jitter turns at 20 and 18: the 20-wide swing is too short, but the
      // pivot still moves, so the long leg is split and one reversal is lost.
      {"a short jitter moves the pivot",
       {{0, 0, 0}, {40, 0, 50}, {20, 0, 80}, {22, 0, 90}, {18, 0, 95}, {60, 0, 120}, {20, 0, 150}}},
  };
  for (const auto& c : cases) run(c);
}

TEST(ShakeDetectorTest, CooldownHoldsFireButKeepsGatheringSamples) {
  // After a shake the samples are gone and nothing fires for 2000 ms; a
  // shake completed at 1999 ms is not reported, the same one later is.
  run({"cooldown",
       {{0, 0, 0},
        {40, 0, 50},
        {0, 0, 100},
        {40, 0, 150},
        {0, 0, 200, true},
        {40, 0, 1950},
        {0, 0, 2000},
        {40, 0, 2100},
        {0, 0, 2150},
        {40, 0, 2199},
        {0, 0, 2200, true}}});
  run({"cooldown edge 1999",
       {{0, 0, 0},
        {40, 0, 50},
        {0, 0, 100},
        {40, 0, 150},
        {0, 0, 200, true},
        {40, 0, 2000},
        {0, 0, 2050},
        {40, 0, 2100},
        {0, 0, 2150},
        {40, 0, 2199}}});
}

TEST(ShakeDetectorTest, SettingsChangeWhatCounts) {
  shake_detector::Settings strict{
      .min_reversals = 1, .window = 100ms, .cooldown = 0ms, .min_distance = 100};
  run({"one reversal of 100", {{0, 0, 0}, {100, 0, 40}, {0, 0, 80, true}}}, strict);
  run({"outside a 100 ms window", {{0, 0, 0}, {100, 0, 60}, {0, 0, 120}}}, strict);
}

}  // namespace
