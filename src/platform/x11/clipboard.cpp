// The clipboard and PRIMARY through GTK's clipboard on the toolkit thread.
// Reads are asked for there and answered by the owning application later;
// the calling thread waits for the answer a bounded time, so a hung owner
// never holds anyone up for long, and the toolkit thread never waits at all.
#include <gtk/gtk.h>

#include <chrono>
#include <cstring>

#include "base/log.h"
#include "base/sync.h"
#include "platform/x11/services.h"

namespace platform::x11 {
namespace {

// How long a read waits for the selection's owner.
constexpr std::chrono::milliseconds kOwnerWait{1500};

GtkClipboard* clipboard_of(Selection selection) {
  return gtk_clipboard_get(selection == Selection::kPrimary ? GDK_SELECTION_PRIMARY
                                                            : GDK_SELECTION_CLIPBOARD);
}

// One pending answer, shared between the waiting caller and the toolkit's
// callback (which may come after the caller gave up).
template <class T>
using Pending = std::shared_ptr<base::OneShot<T>>;

template <class T>
void answer(gpointer data, T value) {
  std::unique_ptr<Pending<T>> pending(static_cast<Pending<T>*>(data));
  (*pending)->send(std::move(value));
}

Image image_of(GdkPixbuf* pixbuf) {
  Image out;
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf), rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  if (width <= 0 || height <= 0 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      (channels != 3 && channels != 4))
    return out;
  const guchar* source = gdk_pixbuf_read_pixels(pixbuf);
  out.width = width;
  out.height = height;
  out.stride = width * 4;
  out.format = PixelFormat::kRgba;
  out.pixels.resize(static_cast<std::size_t>(out.stride) * height);
  for (int y = 0; y < height; ++y) {
    const guchar* row = source + static_cast<std::size_t>(y) * rowstride;
    std::uint8_t* to = out.pixels.data() + static_cast<std::size_t>(y) * out.stride;
    for (int x = 0; x < width; ++x) {
      to[x * 4 + 0] = row[x * channels + 0];
      to[x * 4 + 1] = row[x * channels + 1];
      to[x * 4 + 2] = row[x * channels + 2];
      to[x * 4 + 3] = channels == 4 ? row[x * channels + 3] : 255;
    }
  }
  return out;
}

GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() < static_cast<std::size_t>(image.stride) * image.height)
    return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
  if (!pixbuf) return nullptr;
  guchar* target = gdk_pixbuf_get_pixels(pixbuf);
  int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.stride;
    guchar* to = target + static_cast<std::size_t>(y) * rowstride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = row + x * 4;
      bool bgr = image.format == PixelFormat::kBgrx;
      to[x * 4 + 0] = bgr ? p[2] : p[0];
      to[x * 4 + 1] = p[1];
      to[x * 4 + 2] = bgr ? p[0] : p[2];
      to[x * 4 + 3] = bgr ? 255 : p[3];
    }
  }
  return pixbuf;
}

// The file list we offer: its URIs, and the same paths as plain text.
struct OfferedFiles {
  std::vector<std::string> uris;
  std::string text;
};

void give_files(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  auto* files = static_cast<OfferedFiles*>(owner);
  if (info == 0) {
    std::vector<const gchar*> list;
    for (const auto& uri : files->uris) list.push_back(uri.c_str());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, const_cast<gchar**>(list.data()));
  } else if (info == 1) {
    std::string copied = "copy";
    for (const auto& uri : files->uris) copied += "\n" + uri;
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(copied.data()),
                           static_cast<gint>(copied.size()));
  } else {
    gtk_selection_data_set_text(data, files->text.c_str(), static_cast<gint>(files->text.size()));
  }
}

void forget_files(GtkClipboard*, gpointer owner) { delete static_cast<OfferedFiles*>(owner); }

class GtkClipboardService final : public Clipboard {
 public:
  explicit GtkClipboardService(MainThread toolkit) : toolkit_(std::move(toolkit)) {}

  std::optional<std::string> text(Selection selection) override {
    auto got = ask<std::optional<std::string>>([selection](gpointer data) {
      gtk_clipboard_request_text(
          clipboard_of(selection),
          [](GtkClipboard*, const gchar* text, gpointer data) {
            answer<std::optional<std::string>>(
                data, text ? std::optional<std::string>(text) : std::nullopt);
          },
          data);
    });
    return got ? std::move(*got) : std::nullopt;
  }

  std::optional<Image> image() override {
    auto got = ask<std::optional<Image>>([](gpointer data) {
      gtk_clipboard_request_image(
          clipboard_of(Selection::kClipboard),
          [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
            std::optional<Image> image;
            if (pixbuf) {
              Image converted = image_of(pixbuf);
              if (!converted.pixels.empty()) image = std::move(converted);
            }
            answer<std::optional<Image>>(data, std::move(image));
          },
          data);
    });
    return got ? std::move(*got) : std::nullopt;
  }

  std::vector<std::string> files() override {
    auto got = ask<std::vector<std::string>>([](gpointer data) {
      gtk_clipboard_request_uris(
          clipboard_of(Selection::kClipboard),
          [](GtkClipboard*, gchar** uris, gpointer data) {
            std::vector<std::string> paths;
            for (int i = 0; uris && uris[i]; ++i) {
              gchar* path = g_filename_from_uri(uris[i], nullptr, nullptr);
              if (path) {
                paths.emplace_back(path);
                g_free(path);
              }
            }
            answer<std::vector<std::string>>(data, std::move(paths));
          },
          data);
    });
    return got ? std::move(*got) : std::vector<std::string>{};
  }

  std::vector<std::string> types() override {
    auto got = ask<std::vector<std::string>>([](gpointer data) {
      gtk_clipboard_request_targets(
          clipboard_of(Selection::kClipboard),
          [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
            std::vector<std::string> names;
            for (gint i = 0; atoms && i < count; ++i) {
              gchar* name = gdk_atom_name(atoms[i]);
              if (name) {
                names.emplace_back(name);
                g_free(name);
              }
            }
            answer<std::vector<std::string>>(data, std::move(names));
          },
          data);
    });
    return got ? std::move(*got) : std::vector<std::string>{};
  }

  Status set_text(Selection selection, const std::string& text) override {
    return write([&] {
      gtk_clipboard_set_text(clipboard_of(selection), text.data(), static_cast<gint>(text.size()));
      return true;
    });
  }

  Status set_image(const Image& image) override {
    return write([&] {
      GdkPixbuf* pixbuf = pixbuf_of(image);
      if (!pixbuf) return false;
      gtk_clipboard_set_image(clipboard_of(Selection::kClipboard), pixbuf);
      g_object_unref(pixbuf);
      return true;
    });
  }

  Status set_files(const std::vector<std::string>& paths) override {
    return write([&] {
      auto* offered = new OfferedFiles();
      for (const auto& path : paths) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (uri) {
          offered->uris.emplace_back(uri);
          g_free(uri);
        }
        offered->text += (offered->text.empty() ? "" : "\n") + path;
      }
      static const GtkTargetEntry kTargets[] = {
          {const_cast<gchar*>("text/uri-list"), 0, 0},
          {const_cast<gchar*>("x-special/gnome-copied-files"), 0, 1},
          {const_cast<gchar*>("UTF8_STRING"), 0, 2},
          {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 2},
          {const_cast<gchar*>("STRING"), 0, 2},
      };
      if (!gtk_clipboard_set_with_data(clipboard_of(Selection::kClipboard), kTargets,
                                       G_N_ELEMENTS(kTargets), give_files, forget_files, offered)) {
        delete offered;
        return false;
      }
      return true;
    });
  }

  bool owned_by(Selection selection, std::int64_t window) override {
    return selection_owned_by(selection, window);
  }

  Status clear(Selection selection) override {
    return write([&] {
      // Taking the selection and then giving it up leaves it with no owner.
      GtkClipboard* clipboard = clipboard_of(selection);
      gtk_clipboard_set_text(clipboard, "", 0);
      gtk_clipboard_clear(clipboard);
      return true;
    });
  }

 private:
  // Starts a request on the toolkit thread and waits (bounded) for its
  // answer. Never waits on the toolkit thread itself.
  template <class T, class Start>
  std::optional<T> ask(Start start) {
    if (toolkit_.is_current()) {
      base::log::line("[clipboard]", "a clipboard read was asked for on the main thread");
      return std::nullopt;
    }
    auto pending = std::make_shared<base::OneShot<T>>();
    toolkit_.run([&] { start(new Pending<T>(pending)); });
    return pending->wait_for(kOwnerWait);
  }

  template <class Body>
  Status write(Body body) {
    bool done = false;
    toolkit_.run([&] { done = body(); });
    if (!done) return fail("The clipboard could not be written.");
    return {};
  }

  MainThread toolkit_;
};

}  // namespace

std::shared_ptr<Clipboard> make_clipboard(MainThread toolkit) {
  return std::make_shared<GtkClipboardService>(std::move(toolkit));
}

}  // namespace platform::x11
