// A real GTK text field for the desktop tests: a window with one entry
// holding a given text, all of it selected and focused. It prints
// "READY <window id>" once the window is on screen, and "TEXT <content>"
// (newlines as \n) every time the content changes. With
// TARVIK_TEXT_FIELD_SUGGESTIONS set to words apart by commas, the field
// suggests those that begin with what is typed, in a list that closes when
// the field loses the keyboard, as a browser's address field does; a
// suggestion picked with the arrow keys shows in the field at once. It ends
// after 60 s or when its standard input closes.
//
//   tarvik-test-text-field CLASS TITLE X Y [TEXT]
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void print_text(GtkEditable* editable, gpointer) {
  gchar* text = gtk_editable_get_chars(editable, 0, -1);
  std::string line = "TEXT ";
  for (const char* c = text; *c; ++c) line += *c == '\n' ? std::string("\\n") : std::string(1, *c);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  g_free(text);
}

gboolean announce(gpointer window) {
  std::printf("READY %lu\n", gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

gboolean input_closed(GIOChannel*, GIOCondition, gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  g_set_prgname(argv[1]);
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[2]);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[3]), std::atoi(argv[4]));
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), argc > 5 ? argv[5] : "");
  gtk_container_add(GTK_CONTAINER(window), entry);
  if (const char* words = std::getenv("TARVIK_TEXT_FIELD_SUGGESTIONS"); words && *words) {
    GtkListStore* list = gtk_list_store_new(1, G_TYPE_STRING);
    gchar** each = g_strsplit(words, ",", -1);
    for (gchar** word = each; *word; ++word)
      gtk_list_store_insert_with_values(list, nullptr, -1, 0, *word, -1);
    g_strfreev(each);
    GtkEntryCompletion* completion = gtk_entry_completion_new();
    gtk_entry_completion_set_model(completion, GTK_TREE_MODEL(list));
    gtk_entry_completion_set_text_column(completion, 0);
    gtk_entry_completion_set_inline_selection(completion, TRUE);
    gtk_entry_completion_set_minimum_key_length(completion, 1);
    gtk_entry_set_completion(GTK_ENTRY(entry), completion);
    g_object_unref(completion);
    g_object_unref(list);
  }
  g_signal_connect(entry, "changed", G_CALLBACK(print_text), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
  g_timeout_add(300, announce, window);
  g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR | G_IO_IN), input_closed,
                 nullptr);
  gtk_main();
  return 0;
}
