// A small GTK 3 window for the desktop tests: a title and labelled fields from the command line
// (`qh_entry_window TITLE [LABEL...]`, by default "Chief complaint" and "Plan"). A label written
// "+Name" is a multi-line text view instead of an entry; QH_TEXT_VIEW_TEXT fills the text view and
// QH_TEXT_VIEW_SELECT="START,END" selects those characters of it and gives it the focus. Otherwise
// the first field has the focus; QH_ENTRY_TEXT fills the first entry, with the caret at its end.
// Prints "ready" once shown, and with "--report-text" right after
// the title (before the labels), "text: <text>" whenever an entry's text changes.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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
  if (report) {  // the labels follow the option
    --argc;
    ++argv;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 160);
  gtk_window_move(GTK_WINDOW(window), 40, 40);
  GtkWidget* grid = gtk_grid_new();
  gtk_container_add(GTK_CONTAINER(window), grid);
  GtkWidget* focus = nullptr;
  GtkWidget* first_entry = nullptr;
  const char* defaults[] = {"Chief complaint", "Plan"};
  const int count = argc > 2 ? argc - 2 : 2;
  for (int i = 0; i < count; ++i) {
    std::string name = argc > 2 ? argv[i + 2] : defaults[i];
    GtkWidget* field = nullptr;
    if (name.starts_with("+")) {
      name.erase(0, 1);
      field = gtk_text_view_new();
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
      if (const char* text = std::getenv("QH_TEXT_VIEW_TEXT")) gtk_text_buffer_set_text(buffer, text, -1);
      int start = 0, end = 0;
      if (const char* sel = std::getenv("QH_TEXT_VIEW_SELECT"); sel && std::sscanf(sel, "%d,%d", &start, &end) == 2) {
        GtkTextIter a, b;
        gtk_text_buffer_get_iter_at_offset(buffer, &a, start);
        gtk_text_buffer_get_iter_at_offset(buffer, &b, end);
        gtk_text_buffer_select_range(buffer, &b, &a);
        focus = field;
      }
    } else {
      field = gtk_entry_new();
      if (report) g_signal_connect(field, "changed", G_CALLBACK(report_text), nullptr);
      if (!first_entry) {
        first_entry = field;
        if (const char* text = std::getenv("QH_ENTRY_TEXT")) gtk_entry_set_text(GTK_ENTRY(field), text);
      }
    }
    GtkWidget* label = gtk_label_new(name.c_str());
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), field);
    gtk_widget_set_hexpand(field, TRUE);
    gtk_grid_attach(GTK_GRID(grid), label, 0, i, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), field, 1, i, 1, 1);
    if (!focus && i == 0) focus = field;
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(focus);
  // Giving an entry the focus selects its text; the user's caret is at the end of it.
  if (GTK_IS_ENTRY(focus)) gtk_editable_set_position(GTK_EDITABLE(focus), -1);
  g_timeout_add(200, announce, nullptr);
  gtk_main();
  return 0;
}
