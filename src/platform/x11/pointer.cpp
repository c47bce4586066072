// The pointer position by XQueryPointer on the listener's own connection.
#include "platform/x11/connection.h"
#include "platform/x11/services.h"

// Xlib after our headers: its macros (Status, None, Bool) clash with them.
// clang-format off
#include <X11/Xlib.h>
#undef Status
// clang-format on

namespace platform::x11 {
namespace {

class XPointerSource final : public PointerSource {
 public:
  explicit XPointerSource(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  std::optional<Point> read() override {
    Display* display = connection_->display();
    ::Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x, &root_y,
                       &window_x, &window_y, &mask))
      return std::nullopt;  // the pointer is on another screen of the display
    return Point{root_x, root_y};
  }

 private:
  std::unique_ptr<Connection> connection_;
};

class XPointer final : public Pointer {
 public:
  Result<std::unique_ptr<PointerSource>> open_source() override {
    auto connection = TRY(Connection::open());
    return std::unique_ptr<PointerSource>(new XPointerSource(std::move(connection)));
  }
};

}  // namespace

std::shared_ptr<Pointer> make_pointer() { return std::make_shared<XPointer>(); }

}  // namespace platform::x11
