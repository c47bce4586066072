// The names keys go by when a model asks for one: the agent's key press and
// Act mode's key text read their key names from this one table, so both
// press the same key for a name, and a name in neither the table nor the
// single characters presses nothing at all (a name standing for its first
// letter once typed "s" over the user's selection for "shift"). Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "platform/types.h"

namespace keys {

// The key `name` stands for. One character (one UTF-8 code point) is that
// character, its case kept. Longer names are matched without the ASCII
// white space around them and without regard to ASCII case: the modifiers
// "ctrl"/"control"/"cmd"/"command" (Control: the command key of shortcuts
// is Control here), "alt"/"option", "shift", and "meta"/"super"/"win"/
// "windows" (Super); "enter"/"return", "esc"/"escape", "tab", "backspace",
// "del"/"delete" (forward delete), "space", "insert", "up", "down", "left",
// "right", "home", "end", "pageup"/"page_up", "pagedown"/"page_down", and
// "f1" to "f12" (leading zeros allowed, "F05" is F5). Nothing for any other
// name, the empty one included.
std::optional<platform::Key> key_named(std::string_view name);

// The modifier `name` stands for, read as `key_named` reads it: Control,
// Alt, Shift or Super; nothing for any other name, a key that is no
// modifier included.
std::optional<platform::Key> modifier_named(std::string_view name);

// The key `name` stands for as the last key of a chord. As `key_named`,
// except that with a command modifier held (`command_held`, by
// platform::is_command_modifier) a capital ASCII letter is taken as its
// small one, so "C" with Control is the C key and not Control+Shift+C.
std::optional<platform::Key> chord_key_named(std::string_view name, bool command_held);

// Whether `key` is Control, Alt, Shift or Super.
bool is_modifier(const platform::Key& key);

}  // namespace keys
