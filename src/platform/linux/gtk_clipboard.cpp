/*
 * Puts text, HTML and RTF on the desktop's clipboard and reads them back, with the GTK work done
 * on the shell's main thread. A write hands GTK a heap copy of the content and two callbacks; the
 * bytes move later, when an application asks for a format, and the copy lives until GTK reports
 * that this ownership has ended. A read asks the present owner and waits for its answer.
 */
#include "platform/linux/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <future>

namespace qh::platform::linux_desktop {

namespace {

enum Target : guint { kUtf8 = 1, kHtml, kRtf };

// A caller already on the main thread runs fn directly, since waiting there for a posted task
// would block the very loop that has to run it. Other threads wait up to five seconds; a time-out
// does not withdraw the task, so fn must own what it uses.
template <class R, class F>
R on_main(Shell& shell, F&& fn) {
  if (shell.on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto future = task->get_future();
  shell.post_to_main([task] { (*task)(); });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return R(std::unexpected(std::string("Timed out waiting for the main thread")));
  }
  return future.get();
}

// Answers one paste request: info is the number given to the target in write, so both RTF names
// lead to the same text. Leaving the selection untouched tells the requester that the format is
// not there.
void get_data(::GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* content = static_cast<const ClipboardContent*>(data);
  const std::string* text = nullptr;
  if (info == kUtf8) text = &content->text;
  if (info == kHtml && content->html) text = &*content->html;
  if (info == kRtf && content->rtf) text = &*content->rtf;
  if (!text) return;
  if (info == kUtf8) {
    gtk_selection_data_set_text(selection, text->c_str(), static_cast<gint>(text->size()));
  } else {
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(text->data()), static_cast<gint>(text->size()));
  }
}

void clear_data(::GtkClipboard*, gpointer data) { delete static_cast<ClipboardContent*>(data); }

}  // namespace

Status GtkClipboard::write_text(std::string_view text) {
  return write(ClipboardContent{std::string(text), std::nullopt, std::nullopt});
}

Status GtkClipboard::write(const ClipboardContent& content) {
  return on_main<Status>(shell_, [content]() -> Status {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, kUtf8);
    if (content.html) gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kHtml);
    if (content.rtf) {
      gtk_target_list_add(list, gdk_atom_intern_static_string("text/rtf"), 0, kRtf);
      gtk_target_list_add(list, gdk_atom_intern_static_string("application/rtf"), 0, kRtf);
    }
    gint n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    ::GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    auto* owned = new ClipboardContent(content);
    const bool ok = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(n), get_data, clear_data, owned);
    gtk_target_table_free(targets, n);
    gtk_target_list_unref(list);
    if (!ok) {
      // GTK ignores the callbacks when taking the clipboard fails, so clear_data will not free the
      // copy in that case.
      delete owned;
      return Err("Could not take the clipboard");
    }
    const gchar* text_targets[] = {
        "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT", "text/html",
        "text/rtf",    "application/rtf"};
    GtkTargetEntry keep[8];
    for (int i = 0; i < 8; ++i) keep[i] = GtkTargetEntry{const_cast<gchar*>(text_targets[i]), 0, 0};
    // Let a clipboard manager keep the content after the program ends.
    gtk_clipboard_set_can_store(clipboard, keep, 8);
    return {};
  });
}

Result<std::optional<std::string>> GtkClipboard::read(ClipboardFormat format) {
  return on_main<Result<std::optional<std::string>>>(shell_, [format]() -> Result<std::optional<std::string>> {
    ::GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (format == ClipboardFormat::Text) {
      gchar* text = gtk_clipboard_wait_for_text(clipboard);
      if (!text) return std::optional<std::string>();
      std::string out(text);
      g_free(text);
      return std::optional<std::string>(std::move(out));
    }
    // RTF is asked for under both of its names, HTML under one; the first name that yields data
    // wins.
    const char* names[] = {format == ClipboardFormat::Html ? "text/html" : "text/rtf",
                           format == ClipboardFormat::Html ? nullptr : "application/rtf"};
    for (const char* name : names) {
      if (!name) continue;
      GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(name, FALSE));
      if (!data) continue;
      gint length = gtk_selection_data_get_length(data);
      std::optional<std::string> out;
      // A negative length means the owner gave no data, and the next name is tried; zero is a
      // valid empty text.
      if (length >= 0) out = std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)), length);
      gtk_selection_data_free(data);
      if (out) return out;
    }
    return std::optional<std::string>();
  });
}

}  // namespace qh::platform::linux_desktop
