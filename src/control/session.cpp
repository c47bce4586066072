#include "control/session.h"

namespace control {

View Session::view() const {
  return View{.status = control->status(),
              .instruction = info.instruction,
              .agent = info.agent,
              .keys = info.keys,
              .origin = origin};
}

}  // namespace control
