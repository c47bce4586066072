// The process-wide account as the rest of the core asks about it: whether the
// user is signed in. The account store, its session and the sign-in itself
// come with the account subsystem; until then nobody is signed in. Any thread
// may call this.
#pragma once

namespace account {

// True when a current session exists and is fresh.
bool signed_in();

}  // namespace account
