// The keyboards users have, made on the test's own X server: Caps Lock,
// Shift Lock or Num Lock on, a second layout (Russian) active beside US
// English, a German layout with its AltGr levels. A condition lasts as long as its guard; the
// plain US keyboard with no lock comes back after it.
#pragma once

#include <string>

// Xlib last: its macros (Status, Bool, None) clash with other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace keyboard {

enum class Condition { kPlain, kCapsLock, kShiftLock, kNumLock, kSecondLayoutActive, kGerman };

inline const char* name_of(Condition condition) {
  switch (condition) {
    case Condition::kPlain:
      return "a plain US keyboard";
    case Condition::kCapsLock:
      return "Caps Lock on";
    case Condition::kShiftLock:
      return "Shift Lock on";
    case Condition::kNumLock:
      return "Num Lock on";
    case Condition::kSecondLayoutActive:
      return "us+ru with Russian active";
    case Condition::kGerman:
      return "a German layout";
  }
  return "?";
}

// Loads the keyboard layout `symbols` ("pc+us", "pc+de") into the server,
// as setxkbmap would.
inline bool load_layout(const char* symbols) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XkbComponentNamesRec names{};
  names.keycodes = const_cast<char*>("evdev");
  names.types = const_cast<char*>("complete");
  names.compat = const_cast<char*>("complete");
  names.symbols = const_cast<char*>(symbols);
  XkbDescPtr loaded = XkbGetKeyboardByName(display, XkbUseCoreKbd, &names,
                                           XkbGBN_AllComponentsMask & ~XkbGBN_GeometryMask,
                                           XkbGBN_AllComponentsMask & ~XkbGBN_GeometryMask, True);
  if (loaded != nullptr) XkbFreeKeyboard(loaded, 0, True);
  XSync(display, False);
  XCloseDisplay(display);
  return loaded != nullptr;
}

// Locks the modifiers `mask` (Caps Lock's, Num Lock's) and the layout group
// `group`, or lets them go (`mask` 0).
inline bool lock(unsigned mask, unsigned affected, int group) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  bool done = XkbLockModifiers(display, XkbUseCoreKbd, affected, mask) &&
              XkbLockGroup(display, XkbUseCoreKbd, group);
  XSync(display, False);
  XCloseDisplay(display);
  return done;
}

// The real modifier Num Lock sets (Mod2 on common maps).
inline unsigned num_lock_mask() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  unsigned mask = XkbKeysymToModifiers(display, XK_Num_Lock);
  XCloseDisplay(display);
  return mask;
}

// The modifiers locked now (Caps Lock's, a locked Shift, Num Lock's).
inline unsigned locked_modifiers() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);
  XCloseDisplay(display);
  return state.locked_mods;
}

// Makes `condition` for as long as it lives.
class Made {
 public:
  explicit Made(Condition condition) {
    const char* symbols = condition == Condition::kSecondLayoutActive ? "pc+us+ru:2+inet(evdev)"
                          : condition == Condition::kGerman           ? "pc+de+inet(evdev)"
                                                                      : "pc+us+inet(evdev)";
    ok_ = load_layout(symbols);
    if (condition == Condition::kCapsLock) ok_ = ok_ && lock(LockMask, LockMask, 0);
    if (condition == Condition::kShiftLock) ok_ = ok_ && lock(ShiftMask, ShiftMask, 0);
    if (condition == Condition::kNumLock) {
      const unsigned num = num_lock_mask();
      ok_ = ok_ && num != 0 && lock(num, num, 0);
    }
    if (condition == Condition::kSecondLayoutActive) ok_ = ok_ && lock(0, 0, 1);
  }
  ~Made() {
    lock(0, LockMask | ShiftMask | num_lock_mask(), 0);
    load_layout("pc+us+inet(evdev)");
  }
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace keyboard
