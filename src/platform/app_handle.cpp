/*
 * Forwards the application's calls to the shell held in the shared core, so copies of a handle
 * reach the same shell and registry. A default-constructed handle has no core; test it with
 * `operator bool` before calling these.
 */
#include "platform/app_handle.hpp"

namespace qh {

AppHandle::AppHandle(std::shared_ptr<platform::Shell> shell, std::shared_ptr<rt::Runtime> runtime)
    : core_(std::make_shared<Core>()) {
  core_->shell = std::move(shell);
  core_->runtime = std::move(runtime);
}

void AppHandle::clear_state() const {
  // The registry swaps its map out under its lock and destroys the objects afterwards, so a
  // destructor may still look up state; it gets null.
  core_->registry.clear();
  if (core_->shell) core_->shell->release_handlers();
}

void AppHandle::emit(std::string_view event, const ojson& payload) const { core_->shell->emit(event, payload); }

void AppHandle::emit_to(std::string_view label, std::string_view event, const ojson& payload) const {
  core_->shell->emit_to(label, event, payload);
}

void AppHandle::post_to_main(std::function<void()> fn) const { core_->shell->post_to_main(std::move(fn)); }

bool AppHandle::on_main_thread() const { return core_->shell->on_main_thread(); }

std::shared_ptr<platform::Window> AppHandle::window(std::string_view label) const {
  return core_->shell->window(label);
}

std::filesystem::path AppHandle::app_data_dir() const { return core_->shell->app_data_dir(); }

std::filesystem::path AppHandle::resource_path(std::string_view relative) const {
  // An absolute `relative` would replace the resource directory, as `path::operator/` does.
  return core_->shell->resource_dir() / std::filesystem::path(relative);
}

void AppHandle::request_exit(int code) const { core_->shell->request_exit(code); }
void AppHandle::request_termination() const { core_->shell->request_termination(); }
void AppHandle::request_restart() const { core_->shell->request_restart(); }

}  // namespace qh
