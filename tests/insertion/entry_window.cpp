// A small GTK 3 window for the desktop tests: a title from the command line and labelled text
// entries ("Chief complaint", "Plan"); the first entry has the focus. Prints "ready" once shown,
// and with "--report-text" after the title, "text: <text>" whenever an entry's text changes.
#include <gtk/gtk.h>

#include <cstdio>
#include <string_view>

namespace {

gboolean announce(gpointer) {
  std::puts("ready");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

void report_text(GtkEditable* entry, gpointer) {
  std::printf("text: %s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* title = argc > 1 ? argv[1] : "Chart - Doe, Jane";
  const bool report = argc > 2 && std::string_view(argv[2]) == "--report-text";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 160);
  gtk_window_move(GTK_WINDOW(window), 40, 40);
  GtkWidget* grid = gtk_grid_new();
  gtk_container_add(GTK_CONTAINER(window), grid);
  GtkWidget* first = nullptr;
  const char* labels[] = {"Chief complaint", "Plan"};
  for (int i = 0; i < 2; ++i) {
    GtkWidget* label = gtk_label_new(labels[i]);
    GtkWidget* entry = gtk_entry_new();
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
    gtk_widget_set_hexpand(entry, TRUE);
    if (report) g_signal_connect(entry, "changed", G_CALLBACK(report_text), nullptr);
    gtk_grid_attach(GTK_GRID(grid), label, 0, i, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), entry, 1, i, 1, 1);
    if (!first) first = entry;
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(first);
  g_timeout_add(200, announce, nullptr);
  gtk_main();
  return 0;
}
