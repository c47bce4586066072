#include "account/account.h"

namespace account {

// No session store exists in this build yet, so there is never a session.
bool signed_in() { return false; }

}  // namespace account
