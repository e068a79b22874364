/*
 * Forwards clipboard, temp-file and cancel calls to the modules that do the work; the verified
 * clipboard write alone adds logic of its own, a read-back and compare.
 */
#include "wiring/app_adapters.hpp"

#include "cleanup.hpp"
#include "dictation/operation_cancel.hpp"
#include "platform/app_handle.hpp"

namespace qh::adapters {

Result<void> ClipboardView::write_text_verified(const std::string& text) {
  if (!clipboard_->write_text(text)) return Err("Couldn't prepare text for insertion. Try Copy again.");
  auto back = clipboard_->read_text();
  // Three cases fail alike: the read itself failed, the clipboard holds no text, or it holds
  // different text, for instance because another program wrote in between.
  if (!back || !*back || **back != text) return Err("Couldn't verify text on the clipboard. Try Copy again.");
  return {};
}

Status TempFiles::cleanup_user_temp_dir(const AppHandle& app, const std::string& user_id) {
  return cleanup::cleanup_user_temp_dir(app.app_data_dir(), user_id);
}

Status TempFiles::cleanup_temp_chunk_dirs() { return cleanup::cleanup_temp_chunk_dirs(); }

void Canceller::cancel_operation(const AppHandle& app) { operation_cancel::cancel_operation(app); }

}  // namespace qh::adapters
