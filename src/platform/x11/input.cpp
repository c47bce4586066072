// Synthetic input through the XTest extension, on a connection opened for
// each session. Two ways to press a character, by platform's one rule
// (`is_command_modifier`): typed, it goes down on the key that carries it in
// the active layout group, with the modifier keys (Shift, AltGr, Shift again
// to make up for Caps Lock) its level needs held around it, so "A" is
// Shift+a and "@" AltGr+q where the layout has it there; as the key of a
// chord (Control, Alt or Super held), it goes down by its key's own code at
// its base level and nothing more, so Control+C stays Control+C whatever
// the locks say. A character the active group lacks is typed through spare
// key codes (codes with no symbols), each mapped to its character when
// borrowed and taken in turn, so a client still handling an earlier
// character never sees the code change under it, and another layout's
// letter on the same key is never typed instead.
#include "platform/x11/connection.h"
#include "platform/x11/services.h"

// Xlib after our headers: its macros (Status, None, Bool) clash with them.
// clang-format off
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>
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
    if (shift_unlocked_) XkbLockModifiers(display_, XkbUseCoreKbd, ShiftMask, ShiftMask);
    if (!keys_down_.empty() || !buttons_down_.empty() || shift_unlocked_) XSync(display_, False);
  }

  bool has_key(const Key& key, KeyUse use) override {
    if (!key.is_character) return named_code(key) != 0;
    if (use == KeyUse::kChord) return chord_code(key.character) != 0;
    return reach(key.character).has_value() || has_spare();
  }

  Status key(const Key& key, Direction direction) override {
    const bool press = direction == Direction::kPress;
    if (!key.is_character) {
      const KeyCode code = named_code(key);
      if (code == 0) return fail(kNoKey);
      TRY_STATUS(send_key(code, press));
      if (is_command_modifier(key)) note_down(commands_down_, key.named, press);
      if (key.named == NamedKey::kShift) shift_down_ = press;
      return {};
    }
    const char32_t c = key.character;
    if (press) {
      // With a command modifier held this is a chord's key: its own code,
      // no level keys. Otherwise it is typed, as `type_text` types.
      Placement placed;
      if (!commands_down_.empty()) {
        placed.code = chord_code(c);
        if (placed.code == 0) return fail(kNoKey);
        // Exactly the modifiers named: a locked Shift the chord does not
        // name is let go of around its key.
        placed.unlock_shift = !shift_down_ && shift_locked();
      } else {
        placed = TRY(place(c));
      }
      TRY_STATUS(press_placed(placed));
      characters_down_.push_back({c, std::move(placed)});
      return {};
    }
    auto found = std::find_if(characters_down_.begin(), characters_down_.end(),
                              [&](const CharacterDown& down) { return down.character == c; });
    if (found == characters_down_.end()) return fail(kNoKey);
    const Placement placed = std::move(found->placed);
    characters_down_.erase(found);
    return release_placed(placed);
  }

  Status type_text(std::string_view text) override {
    std::size_t at = 0;
    while (at < text.size()) {
      char32_t c = next_code_point(text, at);
      if (keysym_of(Key::of_character(c)) == NoSymbol) continue;  // other control characters
      TRY_STATUS(type_character(c));
    }
    return {};
  }

  // The magnitude is taken in 64 bits: the negation of the smallest int is
  // not an int.
  Status scroll(int vertical, int horizontal) override {
    if (vertical != 0) TRY_STATUS(click_button(vertical > 0 ? 5 : 4, magnitude(vertical)));
    if (horizontal != 0) TRY_STATUS(click_button(horizontal > 0 ? 7 : 6, magnitude(horizontal)));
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

  static std::int64_t magnitude(int notches) {
    return notches < 0 ? -static_cast<std::int64_t>(notches) : notches;
  }

  Status click_button(unsigned button, std::int64_t times) {
    for (std::int64_t i = 0; i < times; ++i) {
      if (!XTestFakeButtonEvent(display_, button, True, CurrentTime) ||
          !XTestFakeButtonEvent(display_, button, False, CurrentTime))
        return fail("The mouse could not be used.");
    }
    XSync(display_, False);
    return {};
  }

  // The key codes that had no symbols when first looked at, shared by
  // every session and taken in turn, so a code is borrowed again only after
  // all the others.
  struct Spares {
    std::mutex mutex;
    std::vector<KeyCode> codes;
    bool read = false;
    std::size_t next = 0;
  };
  static Spares& spares() {
    static Spares shared;
    return shared;
  }
  // Reads the spare codes once; the caller holds the mutex.
  void read_spares(Spares& shared) {
    if (shared.read) return;
    int low = 0, high = 0, per = 0;
    XDisplayKeycodes(display_, &low, &high);
    KeySym* map = XGetKeyboardMapping(display_, low, high - low + 1, &per);
    if (map == nullptr) return;
    shared.read = true;
    for (int code = high; code >= low && shared.codes.size() < 16; --code) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (map[(code - low) * per + i] != NoSymbol) empty = false;
      if (empty) shared.codes.push_back(static_cast<KeyCode>(code));
    }
    XFree(map);
  }
  bool has_spare() {
    Spares& shared = spares();
    std::lock_guard lock(shared.mutex);
    read_spares(shared);
    return !shared.codes.empty();
  }
  KeyCode spare_keycode() {
    Spares& shared = spares();
    std::lock_guard lock(shared.mutex);
    read_spares(shared);
    if (shared.codes.empty()) return 0;
    return shared.codes[shared.next++ % shared.codes.size()];
  }

  // The key map and the keyboard's state (its active group, the
  // modifiers in effect), read afresh for each character: the user may
  // switch layouts or locks at any time.
  bool read_map(XkbStateRec& state) {
    if (xkb_ == nullptr)
      xkb_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask,
                       XkbUseCoreKbd);
    if (xkb_ == nullptr || xkb_->map == nullptr) return false;
    return XkbGetState(display_, XkbUseCoreKbd, &state) == Success;
  }

  // Whether the symbol `sym` on a key gives the character `c`: its own
  // symbol (Latin-1 or Unicode), or, in `kByCharacter`, a legacy symbol
  // that stands for it (EuroSign for "€", Cyrillic_ef for "ф"). Keypad
  // symbols never stand for a character: KP_1 is not the digit key.
  enum class Match { kOwnSymbol, kByCharacter };
  static bool gives(KeySym sym, char32_t c, Match match) {
    if (sym == NoSymbol) return false;
    if (match == Match::kOwnSymbol) return sym == keysym_of(Key::of_character(c));
    if (c < 0x20 || (sym >= XK_KP_Space && sym <= XK_KP_9)) return false;
    return xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)) == c;
  }

  // Where `c` is typed now: the key code carrying it in the active group,
  // and the modifier keys to hold with it (fewest first) so that, with the
  // modifiers in effect (Caps Lock, a Shift the caller holds), the code
  // gives that level; when the held modifiers select another level and
  // none can be added to make up for them, the code alone (they decide, as
  // the caller asked). Nothing when the active group lacks it.
  // A Shift Lock selects the shifted level of every key, so a small letter
  // or a digit is typed, and a chord's key pressed, with the lock let go of
  // for that key alone (`unlock_shift`) and put back after it.
  struct Placement {
    KeyCode code = 0;
    std::vector<KeyCode> hold;
    bool as_held = false;       // the modifiers already in effect decide its level
    bool unlock_shift = false;  // a locked Shift is let go of around it
  };
  std::optional<Placement> reach(char32_t c) {
    XkbStateRec state{};
    if (!read_map(state)) return std::nullopt;
    auto found = reach_with(c, state, state.mods);
    if ((!found || found->as_held) && (state.locked_mods & ShiftMask) != 0) {
      const unsigned unlocked =
          state.base_mods | state.latched_mods | (state.locked_mods & ~ShiftMask);
      if (auto freed = reach_with(c, state, unlocked); freed && !freed->as_held) {
        freed->unlock_shift = true;
        return freed;
      }
    }
    return found;
  }
  std::optional<Placement> reach_with(char32_t c, const XkbStateRec& state, unsigned mods) {
    for (Match match : {Match::kOwnSymbol, Match::kByCharacter}) {
      std::optional<Placement> best;
      KeyCode as_held = 0;
      for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
        const int groups = XkbKeyNumGroups(xkb_, code);
        if (groups == 0) continue;
        const int group = state.group % groups;
        XkbKeyTypePtr type = XkbKeyKeyType(xkb_, code, group);
        const int levels = XkbKeyGroupWidth(xkb_, code, group);
        for (int level = 0; level < levels; ++level) {
          if (!gives(XkbKeySymEntry(xkb_, code, level, group), c, match)) continue;
          auto hold = level_keys(type, level, mods);
          if (!hold) {
            if (as_held == 0) as_held = static_cast<KeyCode>(code);
            continue;
          }
          if (!best || hold->size() < best->hold.size())
            best = Placement{static_cast<KeyCode>(code), std::move(*hold)};
          if (best->hold.empty()) return best;
        }
      }
      if (best) return best;
      if (as_held != 0) return Placement{.code = as_held, .as_held = true};
    }
    return std::nullopt;
  }

  // Whether Shift is locked now (a Shift Lock, or Caps Lock set to lock
  // Shift).
  bool shift_locked() {
    XkbStateRec state{};
    return XkbGetState(display_, XkbUseCoreKbd, &state) == Success &&
           (state.locked_mods & ShiftMask) != 0;
  }
  void lock_shift(bool locked) {
    XkbLockModifiers(display_, XkbUseCoreKbd, ShiftMask, locked ? ShiftMask : 0);
    XSync(display_, False);
    shift_unlocked_ = !locked;
  }

  // Presses a placed key: the lock let go of, the level keys held, the key
  // itself; on a failure all of it is undone.
  Status press_placed(const Placement& placed) {
    if (placed.unlock_shift) lock_shift(false);
    Status held = hold_all(placed.hold);
    Status pressed = held ? send_key(placed.code, true) : held;
    if (!pressed) {
      if (held) release_all(placed.hold);
      if (placed.unlock_shift) lock_shift(true);
    }
    return pressed;
  }
  // Lets go of a placed key and what went down with it.
  Status release_placed(const Placement& placed) {
    Status released = send_key(placed.code, false);
    release_all(placed.hold);
    if (placed.unlock_shift) lock_shift(true);
    return released;
  }

  // The key code of a chord's character: the key that carries it in the
  // active group, at the lowest level; else in the other groups in turn
  // (the key a user presses for Control+C with a Russian layout active,
  // which toolkits take as Control+C). Pressed alone, with no level keys.
  // Only a key's own two levels count (its symbol and its shifted one:
  // Control+"!" is Control+1, Control+"+" Control+=): a symbol that needs
  // AltGr sits on another letter's key ("@" on q on a German layout), and
  // pressing that key would be another chord (Control+Q) than the one
  // named and judged. 0 when no key carries it so.
  KeyCode chord_code(char32_t c) {
    XkbStateRec state{};
    if (!read_map(state)) return 0;
    int most_groups = 0;
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code)
      most_groups = std::max(most_groups, static_cast<int>(XkbKeyNumGroups(xkb_, code)));
    for (Match match : {Match::kOwnSymbol, Match::kByCharacter}) {
      // The active group first (as each key reaches it), then group 1, 2...
      for (int pass = -1; pass < most_groups; ++pass) {
        for (int level = 0; level < 2; ++level) {
          for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
            const int groups = XkbKeyNumGroups(xkb_, code);
            if (groups == 0) continue;
            const int group = pass < 0 ? state.group % groups : pass;
            if (group >= groups || level >= XkbKeyGroupWidth(xkb_, code, group)) continue;
            if (gives(XkbKeySymEntry(xkb_, code, level, group), c, match))
              return static_cast<KeyCode>(code);
          }
        }
      }
    }
    return 0;
  }

  // The code of a named key (modifiers, arrows, Return...).
  KeyCode named_code(const Key& key) {
    const KeySym sym = keysym_of(key);
    return sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
  }

  // Where `c` is typed: `reach`, else a spare key code borrowed for it.
  Result<Placement> place(char32_t c) {
    if (auto reached = reach(c)) return std::move(*reached);
    const KeyCode code = spare_keycode();
    if (code == 0) return fail(kNoKey);
    KeySym sym = keysym_of(Key::of_character(c));
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(display_, code, 2, both, 1);
    XSync(display_, False);
    // The map read for levels no longer holds; read it again when needed.
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
    xkb_ = nullptr;
    // Clients pick up the new mapping from the MappingNotify event.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Placement{code, {}};
  }

  Status hold_all(const std::vector<KeyCode>& hold) {
    for (std::size_t i = 0; i < hold.size(); ++i) {
      if (Status held = send_key(hold[i], true); !held) {
        while (i > 0) (void)send_key(hold[--i], false);
        return held;
      }
    }
    return {};
  }
  void release_all(const std::vector<KeyCode>& hold) {
    for (auto it = hold.rbegin(); it != hold.rend(); ++it) (void)send_key(*it, false);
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

  Status type_character(char32_t c) {
    const Placement placed = TRY(place(c));
    TRY_STATUS(press_placed(placed));
    return release_placed(placed);
  }

  std::unique_ptr<Connection> connection_;
  Display* display_;
  std::vector<KeyCode> keys_down_;      // in the order they went down
  std::vector<unsigned> buttons_down_;
  XkbDescPtr xkb_ = nullptr;  // the key map, read when a character is first pressed
  // The command modifiers (Control, Alt, Super) down through this session.
  std::vector<NamedKey> commands_down_;
  bool shift_down_ = false;      // Shift is down through this session
  bool shift_unlocked_ = false;  // a locked Shift is let go of for a key still down
  // Each character key down, with how it went down.
  struct CharacterDown {
    char32_t character;
    Placement placed;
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
