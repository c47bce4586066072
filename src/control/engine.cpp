#include "control/engine.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "sensing/screenshot.h"

namespace control::engine {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kTakeScreenshot = "Take a screenshot first.";
constexpr std::string_view kPausedBefore =
    "The user paused, so nothing was done. The screen may have changed; here it is now.";
constexpr std::string_view kPausedBetween =
    "The user paused, so nothing was done. Here is the screen now.";
constexpr std::string_view kPausedDuring =
    "The user paused partway through, so the action may be incomplete. Here is the screen now.";
constexpr std::string_view kDone = "Done. This is the screen now.";
constexpr std::string_view kMovedMouse = "You moved the mouse";

std::string trimmed_string(const Json& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return "";
  std::string_view text = found->get_ref<const std::string&>();
  // Trim Unicode white space at both ends.
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::string_view rest = text.substr(begin);
    auto c = base::text::next_code_point(rest);
    if (!c || !base::text::is_white_space(*c)) break;
    begin = text.size() - rest.size();
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::string_view last = text.substr(start, end - start);
    auto c = base::text::next_code_point(last);
    if (!c || !base::text::is_white_space(*c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::int32_t round_offset(double value) {
  return static_cast<std::int32_t>(std::clamp(std::round(value), -2147483648.0, 2147483647.0));
}

std::chrono::milliseconds settle_time(const Action& action) {
  struct Settle {
    std::chrono::milliseconds operator()(const Click&) const { return 400ms; }
    std::chrono::milliseconds operator()(const Move&) const { return 200ms; }
    std::chrono::milliseconds operator()(const Drag&) const { return 400ms; }
    std::chrono::milliseconds operator()(const Scroll&) const { return 200ms; }
    std::chrono::milliseconds operator()(const Type&) const { return 250ms; }
    std::chrono::milliseconds operator()(const Key&) const { return 400ms; }
    std::chrono::milliseconds operator()(const Wait&) const { return 0ms; }
  };
  return std::visit(Settle{}, action.value);
}

bool is_keyboard(const Action& action) {
  return std::holds_alternative<Type>(action.value) || std::holds_alternative<Key>(action.value);
}

// The task's own global shortcuts: Ctrl+Alt with Space, N, P, Q or Y.
bool is_own_shortcut(const Key& key) {
  if (!key.key) return false;
  auto has = [&](safety::Modifier m) {
    return std::find(key.modifiers.begin(), key.modifiers.end(), m) != key.modifiers.end();
  };
  if (!has(safety::Modifier::Control) || !has(safety::Modifier::Alt)) return false;
  if (key.key->kind == safety::Key::Kind::Space) return true;
  if (key.key->kind != safety::Key::Kind::Char) return false;
  char32_t c = key.key->character;
  return c == U'n' || c == U'p' || c == U'q' || c == U'y';
}

// Characters one by one; a tab and a line feed become their keys.
struct Piece {
  std::string text;
  std::optional<safety::Key> key;
};

std::vector<Piece> pieces_of(std::string_view text) {
  std::vector<Piece> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    length = std::min(length, text.size() - at);
    std::string_view piece = text.substr(at, length);
    at += length;
    if (piece == "\t") {
      pieces.push_back({"", safety::Key::named(safety::Key::Kind::Tab)});
    } else if (piece == "\n") {
      pieces.push_back({"", safety::Key::named(safety::Key::Kind::Enter)});
    } else {
      pieces.push_back({std::string(piece), std::nullopt});
    }
  }
  return pieces;
}

}  // namespace

std::optional<std::string> encode_for_model(const platform::Image& image, std::uint32_t width,
                                            std::uint32_t height) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() < static_cast<std::size_t>(image.stride) * image.height)
    return std::nullopt;
  const platform::Image* source = &image;
  platform::Image scaled;
  if (image.width != width || image.height != height) {
    unsigned bands = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    auto resized = context::resize_image(image, width, height, bands);
    if (!resized) return std::nullopt;
    scaled = std::move(*resized);
    source = &scaled;
  }
  tjhandle encoder = tjInitCompress();
  if (!encoder) return std::nullopt;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int format = source->format == platform::PixelFormat::kBgrx ? TJPF_BGRX : TJPF_RGBX;
  int failed = tjCompress2(encoder, source->pixels.data(), static_cast<int>(source->width),
                           static_cast<int>(source->stride), static_cast<int>(source->height),
                           format, &jpeg, &size, TJSAMP_420, 80, TJFLAG_FASTDCT);
  tjDestroy(encoder);
  if (failed != 0 || jpeg == nullptr) {
    if (jpeg) tjFree(jpeg);
    return std::nullopt;
  }
  std::string encoded = context::base64_encode(jpeg, size);
  tjFree(jpeg);
  return encoded;
}

Engine::Engine(std::shared_ptr<state::Control> control, Monitor monitor, std::shared_ptr<Desk> desk,
               std::shared_ptr<Stage> stage)
    : control_(std::move(control)),
      monitor_(monitor),
      desk_(std::move(desk)),
      stage_(std::move(stage)),
      clock_(control_->clock()) {
  pointer_ = desk_->pointer();
}

void Engine::sleep(std::chrono::milliseconds duration) {
  if (duration > 0ms) clock_->sleep(duration);
}

void Engine::remember(platform::Point point) {
  std::lock_guard lock(pointer_mutex_);
  pointer_ = point;
}

bool Engine::drifted() {
  std::optional<platform::Point> now = desk_->pointer();
  if (!now) return false;
  std::lock_guard lock(pointer_mutex_);
  if (!pointer_) {
    pointer_ = now;
    return false;
  }
  return std::abs(static_cast<std::int64_t>(now->x) - pointer_->x) > 12 ||
         std::abs(static_cast<std::int64_t>(now->y) - pointer_->y) > 12;
}

void Engine::taken_back() {
  platform::Point now = desk_->cursor();
  platform::Point was;
  {
    std::lock_guard lock(pointer_mutex_);
    was = pointer_.value_or(now);
  }
  if (control_->pause(std::string(kMovedMouse)))
    base::log::line("[control]", "the pointer moved from ({}, {}) to ({}, {}): the task pauses",
                    was.x, was.y, now.x, now.y);
}

bool Engine::check(std::uint64_t epoch) const {
  state::Status status = control_->status();
  return !(status.phase == state::Phase::Running && status.epoch == epoch);
}

void Engine::watch_user() {
  state::Status status = control_->status();
  const std::uint64_t glides = glides_.load();
  if (clock_->now() < status.grace_until || status.phase != state::Phase::Running) {
    std::optional<platform::Point> now = desk_->pointer();
    // Never over a glide's own record of where it put the pointer.
    if (now && !gliding_.load() && glides_.load() == glides) remember(*now);
    return;
  }
  if (gliding_.load() || !drifted()) return;
  // A glide that began while the pointer was read moved it, not the user.
  if (gliding_.load() || glides_.load() != glides) return;
  taken_back();
}

Reply Engine::look(std::uint64_t epoch, std::string_view note) {
  auto captured = desk_->capture(monitor_);
  if (!captured)
    return Reply::error(fmt::format("The screen could not be captured: {}", captured.error()));
  auto [width, height] = monitor_.screenshot_size();
  auto encoded = encode_for_model(*captured, width, height);
  if (!encoded) return Reply::error("The screenshot could not be encoded.");
  {
    std::lock_guard lock(last_shot_mutex_);
    last_shot_ = epoch;
  }
  std::string text =
      fmt::format("Screenshot is {}x{}. Give coordinates in its pixels.", width, height);
  if (!note.empty()) text = fmt::format("{} {}", note, text);
  return Reply::image(std::move(*encoded), std::move(text));
}

Result<Outcome> Engine::glide(std::int32_t x, std::int32_t y, std::uint64_t epoch) {
  stage_->effect("aim", x, y);
  glides_.fetch_add(1);
  gliding_.store(true);
  struct Landing {
    std::atomic<bool>& flag;
    ~Landing() { flag.store(false); }
  } landing{gliding_};
  const platform::Point start = desk_->cursor();
  remember(start);
  const double dx = static_cast<double>(x) - start.x, dy = static_cast<double>(y) - start.y;
  const double distance = std::sqrt(dx * dx + dy * dy);
  const int steps = static_cast<int>(std::floor((std::min(distance, 1600.0) * 0.2 + 150) / 12));
  for (int i = 1; i <= steps; ++i) {
    if (check(epoch)) return Outcome::Interrupted;
    if (drifted()) {
      taken_back();
      return Outcome::Interrupted;
    }
    const double t = static_cast<double>(i) / steps;
    const double eased = t < 0.5 ? 4 * t * t * t : 1 - std::pow(2 - 2 * t, 3) / 2;
    platform::Point step{static_cast<std::int32_t>(start.x + round_offset(dx * eased)),
                         static_cast<std::int32_t>(start.y + round_offset(dy * eased))};
    TRY_STATUS(desk_->set_cursor(step.x, step.y));
    remember(step);
    sleep(12ms);
  }
  if (drifted()) {
    taken_back();
    return Outcome::Interrupted;
  }
  return Outcome::Done;
}

Result<Outcome> Engine::perform(const Action& action, const std::vector<platform::Point>& points,
                                std::uint64_t epoch) {
  if (const auto* click = std::get_if<Click>(&action.value)) {
    const platform::Point at = points.front();
    Outcome arrived = TRY(glide(at.x, at.y, epoch));
    if (arrived != Outcome::Done) return arrived;
    sleep(90ms);
    for (std::uint32_t i = 0; i < click->count; ++i) {
      if (check(epoch)) return Outcome::Interrupted;
      stage_->effect("click", at.x, at.y);
      TRY_STATUS(desk_->button(click->button, Press::Click));
      sleep(70ms);
    }
    return Outcome::Done;
  }
  if (std::holds_alternative<Move>(action.value)) return glide(points[0].x, points[0].y, epoch);
  if (std::holds_alternative<Drag>(action.value)) {
    Outcome arrived = TRY(glide(points[0].x, points[0].y, epoch));
    if (arrived != Outcome::Done) return arrived;
    if (check(epoch)) return Outcome::Interrupted;
    TRY_STATUS(desk_->button(Button::Left, Press::Press));
    sleep(100ms);
    Result<Outcome> moved = glide(points[1].x, points[1].y, epoch);
    // The button goes up whatever became of the glide.
    TRY_STATUS(desk_->button(Button::Left, Press::Release));
    return moved;
  }
  if (const auto* scroll = std::get_if<Scroll>(&action.value)) {
    Outcome arrived = TRY(glide(points[0].x, points[0].y, epoch));
    if (arrived != Outcome::Done) return arrived;
    stage_->effect("scroll", points[0].x, points[0].y);
    TRY_STATUS(desk_->scroll(scroll->vertical, scroll->horizontal));
    return Outcome::Done;
  }
  if (const auto* type = std::get_if<Type>(&action.value)) {
    const platform::Point at = desk_->cursor();
    stage_->effect("type", at.x, at.y);
    // Who holds the keyboard was found once for the action, a grab tried
    // if need be; between the pieces it is only looked at.
    const std::int64_t noted = desk_->front_as_seen().number;
    for (const Piece& piece : pieces_of(type->text)) {
      if (check(epoch)) return Outcome::Interrupted;
      if (desk_->front_as_seen().number != noted)
        return fail(
            "Another window came forward while typing, so the rest was not typed. Take a "
            "screenshot.");
      if (piece.key) {
        TRY_STATUS(desk_->keys(safety::Chord{{}, piece.key}));
        sleep(80ms);
      } else {
        TRY_STATUS(desk_->text(piece.text));
      }
      sleep(12ms);
    }
    return Outcome::Done;
  }
  if (const auto* key = std::get_if<Key>(&action.value)) {
    const platform::Point at = desk_->cursor();
    stage_->effect("key", at.x, at.y);
    if (check(epoch)) return Outcome::Interrupted;
    TRY_STATUS(desk_->keys(key->chord()));
    return Outcome::Done;
  }
  const auto& wait = std::get<Wait>(action.value);
  sleep(std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(wait.seconds * 1000))));
  if (check(epoch)) return Outcome::Interrupted;
  return Outcome::Done;
}

std::string Engine::over() const {
  state::Phase phase = control_->phase();
  return std::string(phase == state::Phase::Done || phase == state::Phase::Failed ? kEnded
                                                                                  : kStopped);
}

Reply Engine::call(std::string_view name, const nlohmann::json& args) {
  const std::string purpose = trimmed_string(args, "purpose");
  if (name == "screenshot") {
    auto epoch = control_->ready();
    if (!epoch) return Reply::error(over());
    control_->caption(purpose.empty() ? "Looking at the screen" : purpose);
    return look(*epoch, "");
  }
  if (name == "ask_user") {
    auto found = args.is_object() ? args.find("question") : args.end();
    if (!args.is_object() || found == args.end() || !found->is_string() ||
        found->get_ref<const std::string&>().empty())
      return Reply::error("`question` is missing.");
    bool yes = control_->ask(found->get<std::string>(), "");
    if (state::finished(control_->phase())) return Reply::error(over());
    return Reply::say(yes ? "The user said yes." : "The user said no.");
  }
  return act(name, args, purpose);
}

Reply Engine::act(std::string_view name, const nlohmann::json& args, const std::string& purpose) {
  auto parsed = Action::parse(name, args);
  if (!parsed) return Reply::error(parsed.error());
  const Action& action = *parsed;

  auto ready = control_->ready();
  if (!ready) return Reply::error(over());
  const std::uint64_t epoch = *ready;

  // A screenshot of this epoch must come first.
  {
    std::unique_lock lock(last_shot_mutex_);
    if (!last_shot_) return Reply::error(std::string(kTakeScreenshot));
    if (*last_shot_ != epoch) {
      lock.unlock();
      return look(epoch, kPausedBefore);
    }
  }

  // The action's points, mapped to the screen.
  std::vector<std::pair<std::int64_t, std::int64_t>> shot_points;
  if (const auto* click = std::get_if<Click>(&action.value)) shot_points = {{click->x, click->y}};
  if (const auto* move = std::get_if<Move>(&action.value)) shot_points = {{move->x, move->y}};
  if (const auto* drag = std::get_if<Drag>(&action.value))
    shot_points = {{drag->from_x, drag->from_y}, {drag->to_x, drag->to_y}};
  if (const auto* scroll = std::get_if<Scroll>(&action.value))
    shot_points = {{scroll->x, scroll->y}};
  std::vector<platform::Point> points;
  for (auto [x, y] : shot_points) {
    auto mapped = monitor_.to_screen(x, y);
    if (!mapped) return Reply::error(mapped.error());
    points.push_back(*mapped);
  }

  for (const auto& point : points)
    if (stage_->keep_clear(point.x, point.y)) sleep(250ms);

  // Who has the keyboard matters only to keys, and finding out may take a
  // keyboard probe (a blink of the window in front's focus).
  const safety::Window target = is_keyboard(action) ? desk_->front() : safety::Window{};
  std::optional<std::string> risk;
  if (const auto* key = std::get_if<Key>(&action.value)) {
    if (is_own_shortcut(*key))
      return Reply::error(
          "That shortcut belongs to the user's own controls. It cannot be pressed.");
    risk = safety::risky_keys(key->chord());
  }

  if (!is_keyboard(action)) {
    const auto* click = std::get_if<Click>(&action.value);
    const bool clicks = click || std::holds_alternative<Drag>(action.value);
    for (const auto& point : points) {
      safety::Window under = desk_->window_at(point.x, point.y);
      if (clicks && under.own) return Reply::error("That is Tarvik itself. It cannot be clicked.");
      if (click && click->button != Button::Left) {
        if (auto place = safety::command_place(under))
          risk = fmt::format("Right or middle click in {}, which can paste into it", *place);
      }
    }
  } else {
    if (target.own)
      return Reply::error("The keyboard is on Tarvik itself. Click the app you want first.");
    if (auto place = safety::command_place(target))
      risk = fmt::format("Send keystrokes to {}", *place);
    // Keys that go to a window nobody can name may go to a launcher.
    else if (target.number == 0 && !risk)
      risk = "Send keystrokes to a window that cannot be identified";
  }

  if (args.is_object()) {
    auto flag = args.find("risk");
    if (flag != args.end() && flag->is_boolean() && flag->get<bool>() && !risk)
      risk = "The agent marked this step as risky";
  }

  if (control_->needs_check_in() && !control_->check_in()) return Reply::error(over());
  if (auto stop = control_->count_action()) return Reply::error(*stop);

  const std::string label = Action::describe(action);
  control_->caption(purpose.empty() ? label : purpose);

  if (risk) {
    if (!points.empty()) stage_->effect("aim", points[0].x, points[0].y);
    std::string detail = purpose.empty() ? label : label + "\n" + purpose;
    bool yes = control_->status().automatic || control_->ask(*risk, detail);
    if (state::finished(control_->phase())) return Reply::error(over());
    if (!yes) return Reply::error("The user said no. Do not try another way to do the same thing.");
    if (!control_->ready()) return Reply::error(over());
    if (is_keyboard(action) && desk_->front().number != target.number) {
      desk_->focus(target);
      sleep(250ms);
      if (desk_->front().number != target.number)
        return Reply::error(
            "Another window took the keyboard, so nothing was typed. Take a screenshot.");
    }
  }

  state::Status status = control_->status();
  if (status.phase != state::Phase::Running || status.epoch != epoch) {
    auto again = control_->ready();
    if (!again) return Reply::error(over());
    return look(*again, kPausedBetween);
  }

  auto outcome = perform(action, points, epoch);
  if (!outcome) return Reply::error(outcome.error());
  if (*outcome == Outcome::Done) sleep(settle_time(action));
  auto after = control_->ready();
  if (!after) return Reply::error(over());
  return look(*after, *outcome == Outcome::Done ? kDone : kPausedDuring);
}

}  // namespace control::engine
