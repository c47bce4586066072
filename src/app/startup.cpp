#include "app/startup.h"

#include "base/log.h"

namespace app::startup {

int run(int, char**) {
  base::log::line("[Tarvik]", "the desktop shell is not built yet");
  return 1;
}

}  // namespace app::startup
