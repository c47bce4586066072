// A hostile application on an accessibility bus, for the tests of what the
// program takes from such a bus. It plays the registry too, so a private
// bus is all a test needs: the registry's root lists this one application,
// whose one frame carries the given title (and the active state), and
// whose answers are out of all measure, as the mode says:
//
//   folder N    the frame's first text field holds a "folder" of N bytes
//   address N   the frame's web document names an address of N bytes
//   children N  the frame cannot search; it and every object below it has
//               the same N children (panels)
//   extents N   the frame cannot search and gives extents near INT_MAX; the
//               object at any point is the web document, whose address
//               has N bytes (each point asked about is printed as
//               "POINT X Y")
//   twins-A     the application has two frames of the title, at (100, 100)
//               and (1000, 100), both 800 by 600, each with a web document:
//               https://example.org/one... and https://example.org/two...
//               of N bytes; A (0 to 3) says which frames are active (1 the
//               first, 2 the second, 3 both)
//
// With DELAY_MS the document's attributes come that late, as from a busy
// browser (other calls are answered meanwhile). It prints "READY" once it
// owns the registry's name, and "ROLE PATH" and "CHILDREN PATH" for every
// object whose role or children are asked for. A line "load" on its
// standard input makes its document send the event of a page loaded, as a
// browser does, and "storm MS COUNT" makes it send COUNT events of a text
// changed, MS apart (printing "STORMED" after the last); it ends when its
// standard input closes, or after 60 s.
//
//   tarvik-test-hostile-accessible BUS_ADDRESS TITLE MODE N [DELAY_MS]
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kInterfaces = R"XML(
<node>
  <interface name="org.a11y.atspi.Accessible">
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetRole"><arg direction="out" type="u"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
    <property name="Name" type="s" access="read"/>
  </interface>
  <interface name="org.a11y.atspi.Collection">
    <method name="GetMatches">
      <arg direction="in" type="(aiia{ss}iaiiasib)"/><arg direction="in" type="u"/>
      <arg direction="in" type="i"/><arg direction="in" type="b"/>
      <arg direction="out" type="a(so)"/>
    </method>
  </interface>
  <interface name="org.a11y.atspi.Text">
    <method name="GetText">
      <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="out" type="s"/>
    </method>
  </interface>
  <interface name="org.a11y.atspi.Component">
    <method name="GetExtents">
      <arg direction="in" type="u"/><arg direction="out" type="(iiii)"/>
    </method>
    <method name="GetAccessibleAtPoint">
      <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="in" type="u"/>
      <arg direction="out" type="(so)"/>
    </method>
  </interface>
  <interface name="org.a11y.atspi.Document">
    <method name="GetAttributes"><arg direction="out" type="a{ss}"/></method>
  </interface>
</node>
)XML";

constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
constexpr guint32 kRoleFrame = 23, kRolePanel = 39, kRoleText = 61, kRoleDocumentWeb = 95;
constexpr guint32 kStateActive = 1, kStateShowing = 25;

struct Peer {
  std::string mode;
  std::string title;
  long size = 0;
  unsigned delay_ms = 0;
  std::string unique;
  GDBusNodeInfo* node = nullptr;
  GVariant* children = nullptr;  // every object's children ("children"), made once
};

Peer peer;

bool twins() { return peer.mode.starts_with("twins-"); }
int active_twins() { return twins() ? std::atoi(peer.mode.c_str() + 6) : 0; }

GVariant* refs(std::initializer_list<const char*> paths) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
  for (const char* path : paths) g_variant_builder_add(&list, "(so)", peer.unique.c_str(), path);
  return g_variant_new("(a(so))", &list);
}

GVariant* no_refs() {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
  return g_variant_new("(a(so))", &list);
}

void answer(GDBusConnection*, const char*, const char* path, const char* interface,
            const char* method, GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
  const std::string object = path;
  const std::string name = std::string(interface) + "." + method;
  GVariant* reply = nullptr;
  if (name == "org.a11y.atspi.Accessible.GetChildren") {
    std::printf("CHILDREN %s\n", path);
    std::fflush(stdout);
    if (object == kRoot)
      reply = refs({"/t/app"});
    else if (object == "/t/app")
      reply = twins() ? refs({"/t/frame", "/t/frame2"}) : refs({"/t/frame"});
    else if (peer.children)
      reply = peer.children;  // not floating: the reply takes a reference of its own
    else
      reply = no_refs();
  } else if (name == "org.a11y.atspi.Accessible.GetRole") {
    std::printf("ROLE %s\n", path);
    std::fflush(stdout);
    guint32 role = object == "/t/frame" || object == "/t/frame2" ? kRoleFrame
                   : object == "/t/field"                        ? kRoleText
                   : object == "/t/document"                     ? kRoleDocumentWeb
                                                                 : kRolePanel;
    reply = g_variant_new("(u)", role);
  } else if (name == "org.a11y.atspi.Accessible.GetState") {
    GVariantBuilder words;
    g_variant_builder_init(&words, G_VARIANT_TYPE("au"));
    guint32 bits = (1u << kStateActive) | (1u << kStateShowing);
    if (twins() && (object == "/t/frame" || object == "/t/frame2")) {
      const int which = object == "/t/frame" ? 1 : 2;
      if ((active_twins() & which) == 0) bits &= ~(1u << kStateActive);
    }
    g_variant_builder_add(&words, "u", bits);
    g_variant_builder_add(&words, "u", 0u);
    reply = g_variant_new("(au)", &words);
  } else if (name == "org.a11y.atspi.Collection.GetMatches") {
    reply = peer.mode == "folder"   ? refs({"/t/field"})
            : object == "/t/frame2" ? refs({"/t/document2"})
                                    : refs({"/t/document"});
  } else if (name == "org.a11y.atspi.Text.GetText") {
    // Whatever was asked for, all of it.
    std::string text = "/" + std::string(static_cast<std::size_t>(peer.size - 1), 'a');
    reply = g_variant_new("(s)", text.c_str());
  } else if (name == "org.a11y.atspi.Component.GetExtents") {
    if (twins())
      reply = g_variant_new("((iiii))", object == "/t/frame2" ? 1000 : 100, 100, 800, 600);
    else
      reply = g_variant_new("((iiii))", G_MAXINT32 - 1, G_MAXINT32 - 1, G_MAXINT32, G_MAXINT32);
  } else if (name == "org.a11y.atspi.Component.GetAccessibleAtPoint") {
    gint32 x = 0, y = 0;
    guint32 type = 0;
    g_variant_get(args, "(iiu)", &x, &y, &type);
    std::printf("POINT %d %d\n", x, y);
    std::fflush(stdout);
    reply = g_variant_new("((so))", peer.unique.c_str(), "/t/document");
  } else if (name == "org.a11y.atspi.Document.GetAttributes") {
    std::string address = "https://example.org/";
    if (twins()) address += object == "/t/document2" ? "two" : "one";
    address += std::string(static_cast<std::size_t>(peer.size) - address.size(), 'a');
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "DocURL", address.c_str());
    reply = g_variant_new("(a{ss})", &attributes);
  }
  if (reply && peer.delay_ms > 0 && name == "org.a11y.atspi.Document.GetAttributes") {
    struct Late {
      GDBusMethodInvocation* invocation;
      GVariant* reply;
    };
    g_timeout_add(
        peer.delay_ms,
        [](gpointer data) {
          auto* late = static_cast<Late*>(data);
          g_dbus_method_invocation_return_value(late->invocation, late->reply);
          g_variant_unref(late->reply);
          delete late;
          return G_SOURCE_REMOVE;
        },
        new Late{invocation, g_variant_ref_sink(reply)});
    return;
  }
  if (reply)
    g_dbus_method_invocation_return_value(invocation, reply);
  else
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method here");
}

GVariant* property(GDBusConnection*, const char*, const char* path, const char*, const char*,
                   GError**, gpointer) {
  const std::string object = path;
  return g_variant_new_string(object == "/t/frame" || object == "/t/frame2" ? peer.title.c_str()
                                                                            : "");
}

const GDBusInterfaceVTable kVTable = {answer, property, nullptr, {}};

gchar** enumerate(GDBusConnection*, const char*, const char*, gpointer) {
  return g_new0(gchar*, 1);
}

// Every object is served by one subtree; what each one offers depends on
// the mode (the frames of "children" and "extents" cannot search).
GDBusInterfaceInfo** introspect(GDBusConnection*, const char*, const char*, const char*, gpointer) {
  GPtrArray* found = g_ptr_array_new();
  for (GDBusInterfaceInfo** each = peer.node->interfaces; *each; ++each) {
    std::string name = (*each)->name;
    if (name == "org.a11y.atspi.Collection" && peer.mode != "folder" && peer.mode != "address" &&
        !twins())
      continue;
    g_ptr_array_add(found, g_dbus_interface_info_ref(*each));
  }
  g_ptr_array_add(found, nullptr);
  return reinterpret_cast<GDBusInterfaceInfo**>(g_ptr_array_free(found, FALSE));
}

const GDBusInterfaceVTable* dispatch(GDBusConnection*, const char*, const char*, const char*,
                                     const char*, gpointer* data, gpointer) {
  *data = nullptr;
  return &kVTable;
}

const GDBusSubtreeVTable kSubtree = {enumerate, introspect, dispatch, {}};

GDBusConnection* bus_connection = nullptr;

gboolean input_ready(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_free(line);
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  if (std::string(line) == "load\n") {
    g_dbus_connection_emit_signal(bus_connection, nullptr, "/t/document",
                                  "org.a11y.atspi.Event.Document", "LoadComplete",
                                  g_variant_new("(siiv@a{sv})", "", 0, 0, g_variant_new_string(""),
                                                g_variant_new_array(G_VARIANT_TYPE("{sv}"),
                                                                    nullptr, 0)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus_connection, nullptr, nullptr);
    std::printf("LOADED\n");
    std::fflush(stdout);
  }
  unsigned every = 0, count = 0;
  if (std::sscanf(line, "storm %u %u", &every, &count) == 2 && count > 0) {
    struct Storm {
      unsigned left;
    };
    g_timeout_add(
        every,
        [](gpointer data) -> gboolean {
          auto* storm = static_cast<Storm*>(data);
          g_dbus_connection_emit_signal(
              bus_connection, nullptr, "/t/document", "org.a11y.atspi.Event.Object", "TextChanged",
              g_variant_new("(siiv@a{sv})", "insert", 0, 1, g_variant_new_string("x"),
                            g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
              nullptr);
          g_dbus_connection_flush_sync(bus_connection, nullptr, nullptr);
          if (--storm->left > 0) return G_SOURCE_CONTINUE;
          std::printf("STORMED\n");
          std::fflush(stdout);
          delete storm;
          return G_SOURCE_REMOVE;
        },
        new Storm{count});
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s BUS_ADDRESS TITLE MODE N [DELAY_MS]\n", argv[0]);
    return 2;
  }
  peer.title = argv[2];
  peer.mode = argv[3];
  peer.size = std::strtol(argv[4], nullptr, 10);
  if (argc == 6) peer.delay_ms = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
  if (peer.size < 32) return 2;
  GError* failure = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (!bus) {
    std::fprintf(stderr, "no bus: %s\n", failure->message);
    return 1;
  }
  peer.unique = g_dbus_connection_get_unique_name(bus);
  peer.node = g_dbus_node_info_new_for_xml(kInterfaces, &failure);
  if (!peer.node) {
    std::fprintf(stderr, "bad interfaces: %s\n", failure->message);
    return 1;
  }
  if (peer.mode == "children") {
    // The same children under every object, made once.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
    for (long i = 0; i < peer.size; ++i) {
      // Subtrees serve only the nodes right under them.
      std::string path = "/t/c" + std::to_string(i);
      g_variant_builder_add(&list, "(so)", peer.unique.c_str(), path.c_str());
    }
    peer.children = g_variant_ref_sink(g_variant_new("(a(so))", &list));
  }
  // The root and everything under /t.
  for (const char* at : {"/org/a11y/atspi/accessible", "/t"}) {
    if (!g_dbus_connection_register_subtree(bus, at, &kSubtree,
                                            G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                            nullptr, nullptr, &failure)) {
      std::fprintf(stderr, "cannot serve %s: %s\n", at, failure->message);
      return 1;
    }
  }
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.a11y.atspi.Registry", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
  if (!owned) {
    std::fprintf(stderr, "cannot own the registry's name: %s\n", failure->message);
    return 1;
  }
  g_variant_unref(owned);
  std::printf("READY\n");
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(0);
  bus_connection = bus;
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), input_ready,
                 loop);
  g_timeout_add_seconds(
      60,
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  return 0;
}
