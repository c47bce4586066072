// Synthetic input through the XTest extension, on a connection opened for
// each session. A character is pressed on the key that carries it in the
// active layout group, with the modifier keys (Shift, AltGr) its level needs
// held around it, so "A" is Shift+a and "@" AltGr+q where the layout has it
// there. Characters the keyboard layout lacks are typed through
// spare key codes (codes with no symbols), each mapped to its character
// when borrowed and taken in turn, so a client still handling an earlier
// character never sees the code change under it.
#include "platform/x11/connection.h"
#include "platform/x11/services.h"

// Xlib after our headers: its macros (Status, None, Bool) clash with them.
// clang-format off
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform::x11 {
namespace {

constexpr const char* kNoKey = "That key is not on this keyboard.";

KeySym keysym_of(const Key& key) {
  if (key.is_character) {
    char32_t c = key.character;
    if (c == U'\n') return XK_Return;
    if (c == U'\t') return XK_Tab;
    if (c < 0x20 || c == 0x7f) return NoSymbol;
    if (c < 0x100) return static_cast<KeySym>(c);  // Latin-1 keysyms equal their code points
    return static_cast<KeySym>(0x01000000 | c);
  }
  switch (key.named) {
    case NamedKey::kControl:
      return XK_Control_L;
    case NamedKey::kAlt:
      return XK_Alt_L;
    case NamedKey::kShift:
      return XK_Shift_L;
    case NamedKey::kSuper:
      return XK_Super_L;
    case NamedKey::kReturn:
      return XK_Return;
    case NamedKey::kEscape:
      return XK_Escape;
    case NamedKey::kTab:
      return XK_Tab;
    case NamedKey::kBackspace:
      return XK_BackSpace;
    case NamedKey::kDelete:
      return XK_Delete;
    case NamedKey::kSpace:
      return XK_space;
    case NamedKey::kInsert:
      return XK_Insert;
    case NamedKey::kUp:
      return XK_Up;
    case NamedKey::kDown:
      return XK_Down;
    case NamedKey::kLeft:
      return XK_Left;
    case NamedKey::kRight:
      return XK_Right;
    case NamedKey::kHome:
      return XK_Home;
    case NamedKey::kEnd:
      return XK_End;
    case NamedKey::kPageUp:
      return XK_Prior;
    case NamedKey::kPageDown:
      return XK_Next;
    default:
      break;
  }
  int function = static_cast<int>(key.named) - static_cast<int>(NamedKey::kF1);
  if (function >= 0 && function < 12) return XK_F1 + function;
  return NoSymbol;
}

class XInputSession final : public InputSession {
 public:
  explicit XInputSession(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)), display_(connection_->display()) {}

  // Borrowed key codes keep their character: a client reads the key map
  // when it handles a key event, which may be after this session ended, so
  // clearing it here (or reusing one code for the next character at once)
  // would turn characters still queued into others.
  // Whatever its caller left down goes up with the session: a key or button
  // the server still holds would change everything the user does next.
  ~XInputSession() override {
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
    for (auto it = keys_down_.rbegin(); it != keys_down_.rend(); ++it)
      XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    for (unsigned button : buttons_down_) XTestFakeButtonEvent(display_, button, False, CurrentTime);
    if (!keys_down_.empty() || !buttons_down_.empty()) XSync(display_, False);
  }

  bool has_key(const Key& key) override {
    KeySym sym = keysym_of(key);
    if (sym == NoSymbol) return false;
    return XKeysymToKeycode(display_, sym) != 0 || (key.is_character && reach(sym));
  }

  Status key(const Key& key, Direction direction) override {
    KeySym sym = keysym_of(key);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
    if (!key.is_character) {
      if (code == 0) return fail(kNoKey);
      return send_key(code, direction == Direction::kPress);
    }
    // A character goes down with the level keys it needs and they come up
    // after it; when the modifiers already held select another level (Shift
    // held by the chord itself), the held ones decide, as the chord asked.
    if (direction == Direction::kPress) {
      std::vector<KeyCode> hold;
      if (auto reached = reach(sym)) {
        code = reached->code;
        hold = std::move(reached->hold);
      }
      if (code == 0) return fail(kNoKey);
      for (std::size_t i = 0; i < hold.size(); ++i) {
        if (Status held = send_key(hold[i], true); !held) {
          while (i > 0) (void)send_key(hold[--i], false);
          return held;
        }
      }
      Status pressed = send_key(code, true);
      if (!pressed) {
        for (auto it = hold.rbegin(); it != hold.rend(); ++it) (void)send_key(*it, false);
        return pressed;
      }
      characters_down_.push_back({sym, code, std::move(hold)});
      return {};
    }
    auto found = std::find_if(characters_down_.begin(), characters_down_.end(),
                              [&](const CharacterDown& down) { return down.sym == sym; });
    std::vector<KeyCode> hold;
    if (found != characters_down_.end()) {
      code = found->code;
      hold = std::move(found->hold);
      characters_down_.erase(found);
    }
    if (code == 0) return fail(kNoKey);
    Status released = send_key(code, false);
    for (auto it = hold.rbegin(); it != hold.rend(); ++it) (void)send_key(*it, false);
    return released;
  }

  Status type_text(std::string_view text) override {
    std::size_t at = 0;
    while (at < text.size()) {
      char32_t c = next_code_point(text, at);
      KeySym sym = keysym_of(Key::of_character(c));
      if (sym == NoSymbol) continue;  // other control characters are not typed
      TRY_STATUS(type_keysym(sym));
    }
    return {};
  }

  Status scroll(int vertical, int horizontal) override {
    if (vertical != 0) TRY_STATUS(click_button(vertical > 0 ? 5 : 4, std::abs(vertical)));
    if (horizontal != 0) TRY_STATUS(click_button(horizontal > 0 ? 7 : 6, std::abs(horizontal)));
    return {};
  }

  Status move_pointer(Point to) override {
    if (!XTestFakeMotionEvent(display_, -1, to.x, to.y, CurrentTime))
      return fail("The mouse could not be used.");
    XSync(display_, False);
    return {};
  }

  Status button(MouseButton button, Direction direction) override {
    static const unsigned kButtons[] = {1, 3, 2};
    const unsigned number = kButtons[static_cast<int>(button)];
    const bool press = direction == Direction::kPress;
    if (!XTestFakeButtonEvent(display_, number, press, CurrentTime))
      return fail("The mouse could not be used.");
    XSync(display_, False);
    note_down(buttons_down_, number, press);
    return {};
  }

 private:
  static char32_t next_code_point(std::string_view text, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    int length = lead < 0x80         ? 1
                 : (lead >> 5) == 6  ? 2
                 : (lead >> 4) == 14 ? 3
                 : (lead >> 3) == 30 ? 4
                                     : 1;
    if (at + length > text.size()) length = 1;
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (int i = 1; i < length; ++i) c = (c << 6) | (byte(at + i) & 0x3f);
    at += length;
    return length == 1 && lead >= 0x80 ? U'\uFFFD' : c;
  }

  Status send_key(KeyCode code, bool press) {
    if (!XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime))
      return fail("The key could not be pressed.");
    XSync(display_, False);
    note_down(keys_down_, code, press);
    return {};
  }

  template <class T>
  static void note_down(std::vector<T>& down, T what, bool press) {
    auto found = std::find(down.begin(), down.end(), what);
    if (press && found == down.end()) down.push_back(what);
    if (!press && found != down.end()) down.erase(found);
  }

  Status click_button(unsigned button, int times) {
    for (int i = 0; i < times; ++i) {
      if (!XTestFakeButtonEvent(display_, button, True, CurrentTime) ||
          !XTestFakeButtonEvent(display_, button, False, CurrentTime))
        return fail("The mouse could not be used.");
    }
    XSync(display_, False);
    return {};
  }

  // The next of the key codes that had no symbols when first looked at,
  // taken in turn across sessions, so a code is borrowed again only after
  // all the others.
  KeyCode spare_keycode() {
    static std::mutex mutex;
    static std::vector<KeyCode> spares;
    static std::size_t next = 0;
    std::lock_guard lock(mutex);
    if (spares.empty()) {
      int low = 0, high = 0, per = 0;
      XDisplayKeycodes(display_, &low, &high);
      KeySym* map = XGetKeyboardMapping(display_, low, high - low + 1, &per);
      if (map == nullptr) return 0;
      for (int code = high; code >= low && spares.size() < 16; --code) {
        bool empty = true;
        for (int i = 0; i < per; ++i)
          if (map[(code - low) * per + i] != NoSymbol) empty = false;
        if (empty) spares.push_back(static_cast<KeyCode>(code));
      }
      XFree(map);
      if (spares.empty()) return 0;
    }
    return spares[next++ % spares.size()];
  }

  // Where `sym` is reached now: the key code carrying it in the active
  // group, and the modifier keys to hold with it (fewest first) so that,
  // with the modifiers in effect (a held chord, Caps Lock), the code gives
  // that level.
  struct Reach {
    KeyCode code = 0;
    std::vector<KeyCode> hold;
  };
  std::optional<Reach> reach(KeySym sym) {
    if (xkb_ == nullptr)
      xkb_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask,
                       XkbUseCoreKbd);
    if (xkb_ == nullptr || xkb_->map == nullptr) return std::nullopt;
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return std::nullopt;
    std::optional<Reach> best;
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      const int groups = XkbKeyNumGroups(xkb_, code);
      if (groups == 0) continue;
      const int group = state.group % groups;
      XkbKeyTypePtr type = XkbKeyKeyType(xkb_, code, group);
      const int levels = XkbKeyGroupWidth(xkb_, code, group);
      for (int level = 0; level < levels; ++level) {
        if (XkbKeySymEntry(xkb_, code, level, group) != sym) continue;
        auto hold = level_keys(type, level, state.mods);
        if (hold && (!best || hold->size() < best->hold.size()))
          best = Reach{static_cast<KeyCode>(code), std::move(*hold)};
        if (best && best->hold.empty()) return best;
      }
    }
    return best;
  }

  // The level `type` gives with the modifiers `mods`.
  static int level_of(XkbKeyTypePtr type, unsigned mods) {
    const unsigned relevant = mods & type->mods.mask;
    for (int i = 0; i < type->map_count; ++i)
      if (type->map[i].active && type->map[i].mods.mask == relevant) return type->map[i].level;
    return 0;
  }

  // The keys whose holding, added to the modifiers `mods` in effect, makes
  // `type` give `level`: the fewest, from the modifiers a key can hold (a
  // lock such as Caps Lock toggles, so it is never pressed). Nothing when no
  // such set exists.
  std::optional<std::vector<KeyCode>> level_keys(XkbKeyTypePtr type, int level, unsigned mods) {
    std::vector<std::pair<unsigned, KeyCode>> holders;
    for (unsigned bit = 0; bit < 8; ++bit) {
      const unsigned mask = 1u << bit;
      if ((type->mods.mask & mask) == 0 || mask == LockMask || (mods & mask) != 0) continue;
      if (KeyCode holder = holder_of(mask)) holders.emplace_back(mask, holder);
    }
    std::optional<std::vector<KeyCode>> best;
    for (unsigned subset = 0; subset < (1u << holders.size()); ++subset) {
      unsigned added = 0;
      std::vector<KeyCode> keys;
      for (std::size_t i = 0; i < holders.size(); ++i) {
        if ((subset & (1u << i)) == 0) continue;
        added |= holders[i].first;
        keys.push_back(holders[i].second);
      }
      if (level_of(type, mods | added) != level) continue;
      if (!best || keys.size() < best->size()) best = std::move(keys);
    }
    return best;
  }

  // A key that holds the real modifier `mask` while down (Shift_L for
  // Shift, ISO_Level3_Shift for the modifier AltGr sets), never a lock.
  KeyCode holder_of(unsigned mask) {
    if (mask == ShiftMask) return XKeysymToKeycode(display_, XK_Shift_L);
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      if ((xkb_->map->modmap[code] & mask) == 0 || XkbKeyNumGroups(xkb_, code) == 0) continue;
      const KeySym sym = XkbKeySymEntry(xkb_, code, 0, 0);
      if (sym == XK_ISO_Level3_Shift || sym == XK_Mode_switch || sym == XK_ISO_Level5_Shift ||
          sym == XK_Shift_L || sym == XK_Shift_R)
        return static_cast<KeyCode>(code);
    }
    return 0;
  }

  Status type_keysym(KeySym sym) {
    KeyCode code = 0;
    std::vector<KeyCode> hold;
    if (auto reached = reach(sym)) {
      code = reached->code;
      hold = std::move(reached->hold);
    } else {
      code = spare_keycode();
      if (code == 0) return fail(kNoKey);
      KeySym both[2] = {sym, sym};
      XChangeKeyboardMapping(display_, code, 2, both, 1);
      XSync(display_, False);
      // The map read for levels no longer holds; read it again when needed.
      if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
      xkb_ = nullptr;
      // Clients pick up the new mapping from the MappingNotify event.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::size_t i = 0; i < hold.size(); ++i) {
      if (Status held = send_key(hold[i], true); !held) {
        while (i > 0) (void)send_key(hold[--i], false);
        return held;
      }
    }
    Status pressed = send_key(code, true);
    Status released = send_key(code, false);
    for (auto it = hold.rbegin(); it != hold.rend(); ++it) (void)send_key(*it, false);
    if (!pressed) return pressed;
    return released;
  }

  std::unique_ptr<Connection> connection_;
  Display* display_;
  std::vector<KeyCode> keys_down_;      // in the order they went down
  std::vector<unsigned> buttons_down_;
  XkbDescPtr xkb_ = nullptr;  // the key map, read when a character is first pressed
  // Each character key down, with the level keys it went down with.
  struct CharacterDown {
    KeySym sym;
    KeyCode code;
    std::vector<KeyCode> hold;
  };
  std::vector<CharacterDown> characters_down_;
};

class XInput final : public Input {
 public:
  Result<std::unique_ptr<InputSession>> open_session() override {
    auto connection = TRY(Connection::open());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection->display(), &event_base, &error_base, &major, &minor))
      return fail("The X server offers no synthetic input (XTEST).");
    return std::unique_ptr<InputSession>(new XInputSession(std::move(connection)));
  }
};

}  // namespace

std::shared_ptr<Input> make_input() { return std::make_shared<XInput>(); }

}  // namespace platform::x11
