/*
 * Runs the program's desktop shell on GTK: web-view windows, a tray indicator, menus, monitor
 * queries and the main loop with its exit. GTK work belongs to the thread that built the shell;
 * other threads post closures to it, and those that need an answer wait with a time limit. A
 * page's message enters through the script handler, is parsed and admitted, and goes to the invoke
 * handler, whose reply returns as a posted closure that evaluates a script in the page. Start-up
 * first settles which instance runs, then opens the display and builds the shell.
 */
#include "platform/linux/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro; qh::Status is meant below
#endif
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/thread.hpp"
#include "embedded_assets.hpp"
#include "platform/linux/page_probe.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/page_bridge.hpp"

namespace qh::platform::linux_desktop {

namespace {

constexpr std::string_view kLogTarget = "platform::gtk_shell";

// An empty text, or one GDK cannot parse, gives opaque white, so a mistyped colour does not turn
// the page's background black.
GdkRGBA parse_color(const std::string& text) {
  GdkRGBA rgba{0, 0, 0, 1};
  if (text.empty() || !gdk_rgba_parse(&rgba, text.c_str())) rgba = GdkRGBA{1, 1, 1, 1};
  return rgba;
}

// The slash after the origin is part of the test: without it a longer host name that merely begins
// with the same text would pass too. A null address is not an own page.
bool is_own_page(const char* uri) { return uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/"); }

// A timestamp the window manager accepts for a focus request.
guint32 user_time(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  // The server time costs a round trip to the X server, but it is newer than the user's last
  // action, which focus-stealing prevention compares it with. A window that is not realised yet
  // has no GdkWindow and falls through to GDK_CURRENT_TIME.
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
#endif
  return GDK_CURRENT_TIME;
}

// Set while the main thread pauses inside a closure (`pause_main`): closures posted meanwhile wait
// here and are posted again, in order, when the pause ends.
thread_local std::vector<std::function<void()>>* g_deferred_closures = nullptr;

}  // namespace

// The closures posted to the GTK main loop that have not run yet. Once the loop has stopped, those
// still waiting are dropped and every later post is dropped at once: whoever waits for an answer
// learns at once that none will come (its reply channel closes), instead of waiting out a time-out.
class PostedClosures {
 public:
  // Callable from any thread. The closure belongs to its GLib source from here on and is destroyed
  // by free, whether it has run or was dropped.
  void post(std::function<void()> fn) {
    auto* posted = new Posted{this, std::move(fn), 0};
    std::unique_lock lock(mutex_);
    if (stopped_) {
      // Destroying a closure can run code of its captures, which may post again; the mutex is not
      // recursive, so it is released first.
      lock.unlock();
      delete posted;
      return;
    }
    // Under the lock: the closure cannot run (and forget its source) before it is recorded.
    posted->source = g_idle_add_full(G_PRIORITY_DEFAULT, run, posted, free);
    pending_.insert(posted->source);
  }

  // Main thread, after the loop has returned.
  void stop() {
    // The ids are taken out under the lock and removed without it, because each removal destroys a
    // closure whose captures may call back into post.
    std::set<guint> left;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      left.swap(pending_);
    }
    // Removing the source calls free, which destroys the closure unrun; a packaged task held by it
    // then breaks its promise and wakes the waiting thread.
    for (guint id : left) g_source_remove(id);
  }

 private:
  // One queued closure with the id of its source. The raw owner pointer means that the
  // PostedClosures object has to outlive every source it has queued.
  struct Posted {
    PostedClosures* owner;
    std::function<void()> fn;
    guint source;
  };
  // Called by GLib on the main thread. The id leaves pending_ before the closure runs, so that
  // stop does not try to remove a source that has already finished.
  static gboolean run(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    {
      std::lock_guard lock(posted->owner->mutex_);
      posted->owner->pending_.erase(posted->source);
    }
    if (g_deferred_closures) {
      // During a pause the closure is only moved aside. The source still ends here, since
      // pause_main posts the closure again under a new one.
      g_deferred_closures->push_back(std::move(posted->fn));
      return G_SOURCE_REMOVE;
    }
    // Runs without the lock, so the closure may itself post further closures.
    posted->fn();
    return G_SOURCE_REMOVE;
  }
  // GLib's destroy notification for the source: it comes after run has returned G_SOURCE_REMOVE as
  // well as on g_source_remove.
  static void free(gpointer data) { delete static_cast<Posted*>(data); }

  // Guards stopped_ and pending_, and also the writing of a closure's source id in post.
  std::mutex mutex_;
  bool stopped_ = false;
  std::set<guint> pending_;
};

class GtkShellImpl;

// One top-level window with its web view. The signal handlers get a raw pointer to it, so the
// shell's map keeps it alive while the widget exists, and shared_from_this turns that pointer back
// into an owner where a callback needs one. After the widget is gone the object can live on in a
// caller's hands; its window operations then answer "window closed".
class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkShellImpl& shell, WindowConfig config) : shell_(shell), config_(std::move(config)) {}
  ~GtkWindowImpl() override;

  void build(WebKitWebContext* context);
  const std::string& label() const override { return config_.label; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Result<bool> is_visible() const override;
  Status set_position(Position physical) override;
  Result<Position> outer_position() const override;
  Status set_size(Size logical) override;
  Result<Size> inner_size() const override;
  Result<Size> outer_size() const override;
  Status set_always_on_top(bool on) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Result<double> scale_factor() const override;
  Status close() override;
  Status start_dragging() override;
  Result<bool> is_focused() const override;

  // Main thread only.
  void deliver(const std::string& message);
  void fix_size(double width, double height);
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Forgets widgets that GTK has destroyed or is destroying. Both pointers must go together, as
  // deliver tests the view and the window operations test the window.
  void destroyed() {
    window_ = nullptr;
    view_ = nullptr;
  }

 private:
  // Runs fn on the main thread and returns its result; a null window_ has to be tested inside fn,
  // because the window can close before fn gets its turn.
  template <class F>
  auto on_main(F&& fn) const -> std::invoke_result_t<F>;

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint, guint time,
                                    gpointer self);

  GtkShellImpl& shell_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Start values that no real position has, so that the first configure event is reported as a
  // move.
  int last_x_ = INT32_MIN, last_y_ = INT32_MIN;
};

// The tray icon. The indicator is created by the first call that needs it, so a program that
// leaves the tray alone shows none.
class GtkTrayImpl final : public Tray {
 public:
  explicit GtkTrayImpl(GtkShellImpl& shell) : shell_(shell) {}
  Result<std::vector<std::string>> set_menu(const Menu& menu) override;
  Status set_tooltip(std::string_view text) override;
  Status set_title(std::optional<std::string> text) override;
  Status set_icon(std::string_view resource_name) override;

 private:
  void ensure();  // main thread
  std::string builtin_icon_path();
  GtkShellImpl& shell_;
  AppIndicator* indicator_ = nullptr;
  std::string icon_path_;
};

// The shell itself: it owns the windows, the tray, the queue of posted closures and the GLib
// sources. It must be constructed on the thread that later calls run, because that thread's id is
// what on_main_thread compares with.
class GtkShellImpl final : public Shell {
 public:
  GtkShellImpl(ShellConfig config, const app_context::AppContext& context, std::unique_ptr<SingleInstance> instance);
  ~GtkShellImpl() override;

  int run() override;
  // May be called from any thread, also after the loop has ended, when the closure is destroyed at
  // once.
  void post_to_main(std::function<void()> fn) override { posted_.post(std::move(fn)); }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void pause_main(std::chrono::milliseconds duration) override;

  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  void emit(std::string_view event, const ojson& payload) override;
  void emit_to(std::string_view label, std::string_view event, const ojson& payload) override;
  Tray& tray() override { return tray_; }
  Status popup_context_menu(std::string_view window_label, const Menu& menu) override;
  std::vector<Monitor> monitors() const override;
  std::optional<Position> cursor_position() const override;
  void set_invoke_handler(InvokeHandler h) override { invoke_handler_ = std::move(h); }
  void set_window_event_handler(WindowEventHandler h) override { window_handler_ = std::move(h); }
  void set_run_event_handler(RunEventHandler h) override { run_handler_ = std::move(h); }
  void set_menu_event_handler(MenuEventHandler h) override { menu_handler_ = std::move(h); }
  void set_second_instance_handler(SecondInstanceHandler h) override { second_instance_handler_ = std::move(h); }
  // The exit requests are posted to the loop, even from the main thread, so they return before any
  // handler has been asked.
  void request_exit(int code) override { dispatch_exit_request(code, false); }
  void request_termination() override { dispatch_exit_request(0, true); }
  // A restart is an ordinary exit with a code of its own; run returns kRestartCode and leaves the
  // starting again to its caller.
  void request_restart() override { request_exit(kRestartCode); }
  const ShellConfig& config() const override { return config_; }
  std::filesystem::path app_data_dir() const override {
    return config_.data_dir.value_or(default_app_data_dir(config_.identifier));
  }
  // The configured folder wins, then the folder of the executable, then the current directory when
  // the executable's path is not known.
  std::filesystem::path resource_dir() const override {
    if (config_.resource_dir) return *config_.resource_dir;
    auto exe = current_executable_path();
    return exe ? exe->parent_path() : std::filesystem::current_path();
  }

  // ---- used by windows and the tray (main thread) ----
  template <class F>
  auto call_on_main(F&& fn) -> std::invoke_result_t<F>;
  void page_call(const std::shared_ptr<GtkWindowImpl>& window, const std::string& text);
  // The event is passed by reference because the handler can answer through it: on_delete reads
  // its prevent flag afterwards.
  void window_event(WindowEvent& event) {
    if (window_handler_) window_handler_(event);
  }
  void menu_event(const std::string& id) {
    if (menu_handler_) menu_handler_(id);
  }
  void forget_window(const std::string& label);
  // Items that could not be created are left out and named in `failed` when given.
  GtkWidget* build_menu(const Menu& menu, std::vector<std::string>* failed = nullptr);
  const app_context::AppContext& context() const { return context_; }

 private:
  static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_second_instance(gint fd, GIOCondition, gpointer self);
  static void on_theme_changed(GObject*, GParamSpec*, gpointer self);
  void broadcast(std::optional<std::string> label, std::string message);
  void dispatch_exit_request(int code, bool termination);

  ShellConfig config_;
  const app_context::AppContext& context_;
  // Null when the shell was built without a single-instance guard; its descriptor is watched by
  // the main loop for later starts.
  std::unique_ptr<SingleInstance> instance_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  GtkTrayImpl tray_{*this};
  // Guards windows_ alone, since labels and windows are looked up from other threads. It is not
  // held while windows are built, sent messages or destroyed, as their handlers may come back to
  // the map.
  mutable std::mutex windows_mutex_;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;
  InvokeHandler invoke_handler_;
  WindowEventHandler window_handler_;
  RunEventHandler run_handler_;
  MenuEventHandler menu_handler_;
  SecondInstanceHandler second_instance_handler_;
  // Set by the exit request that went through and returned by run.
  int exit_code_ = 0;
  // Main thread only. Once true, further exit requests are ignored, so the Exit event is sent
  // once.
  bool quitting_ = false;
  PostedClosures posted_;
  // Ids of the sources for the instance descriptor and the termination signals. They carry a raw
  // pointer to the shell, so the destructor removes them.
  std::vector<guint> sources_;
  std::unique_ptr<PageProbe> probe_;  // only when a test asks for it
};

// ------------------------------------------------------------------------------------ shell

template <class F>
auto GtkShellImpl::call_on_main(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  // On the main thread fn runs in place: posting it and waiting would stop the loop that has to
  // run it.
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto future = task->get_future();
  // The closure holds the only task: dropped unrun, it breaks the future at once.
  post_to_main([task = std::move(task)] { (*task)(); });
  // A result type that can hold an error gets the reason; any other gets its default value, so
  // monitors returns an empty list and cursor_position nothing.
  auto failed = [](const char* why) {
    if constexpr (requires { typename R::error_type; }) {
      return R(std::unexpected(std::string(why)));
    } else {
      return R{};
    }
  };
  // A time-out does not cancel the closure, which may still run afterwards. Captures therefore
  // have to be values or objects that outlive the call, not references to the caller's locals.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return failed("Timed out waiting for the main thread");
  }
  // The future is ready here for one of two reasons: fn has finished, or its task was destroyed
  // unrun. In the second case get throws a broken promise, which becomes an ordinary failure.
  try {
    return future.get();
  } catch (const std::future_error&) {
    // Dropped unrun: the main loop has stopped.
    return failed("The main thread is no longer running");
  }
}

template <class F>
auto GtkWindowImpl::on_main(F&& fn) const -> std::invoke_result_t<F> {
  return shell_.call_on_main(std::forward<F>(fn));
}

GtkShellImpl::GtkShellImpl(ShellConfig config, const app_context::AppContext& context,
                           std::unique_ptr<SingleInstance> instance)
    : config_(std::move(config)), context_(context), instance_(std::move(instance)) {
  // Recorded before anything else can ask on_main_thread.
  main_thread_ = std::this_thread::get_id();
  // Page storage lives in the application data directory.
  const auto data = app_data_dir() / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data / "data").c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr);
  // The context takes its own reference to the data manager, so the one held here is given back.
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The schemes have to be known to the context before a window loads its first page, and
  // create_window needs this object, so they are registered here.
  webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // WebKit then treats the pages like those served over https, which features reserved for secure
  // contexts require; the next line lets requests to the scheme take part in CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  // Without an enabled scope the asset scheme is not registered at all, so such addresses have no
  // handler.
  if (config_.asset_scope.enabled) {
    webkit_web_context_register_uri_scheme(web_context_, "asset", serve_asset, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  }
  if (instance_) sources_.push_back(g_unix_fd_add(instance_->fd(), G_IO_IN, on_second_instance, this));
  // Termination requests (SIGHUP: the end of the desktop session or terminal) become termination
  // requests of the loop, also when a library thread of the web view is the one that receives them.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // GLib turns the signal into a callback of the main loop, where ordinary code may run, unlike
    // in a raw signal handler. The source is kept, so a request that the run handler refuses can
    // be followed by another signal.
    sources_.push_back(g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          static_cast<GtkShellImpl*>(self)->request_termination();
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  // The settings object is GTK's own and outlives the shell, which is why the destructor
  // disconnects these handlers.
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_changed), this);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_changed), this);
  if (const char* probe = std::getenv("QUILLHARBOR_PAGE_PROBE"); probe && *probe)
    probe_ = open_page_probe(*this, probe);
}

GtkShellImpl::~GtkShellImpl() {
  // The probe was opened with a reference to this shell, so it goes while the shell is still
  // whole.
  probe_.reset();
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) g_signal_handlers_disconnect_by_data(settings, this);
  for (guint id : sources_) g_source_remove(id);
  // The map is emptied under the lock and the windows are destroyed without it; calls that look up
  // a window meanwhile find none.
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    windows.swap(windows_);
  }
  for (auto& [label, w] : windows) {
    if (w->widget()) {
      // Without this, destroying the widget would run on_destroy, which sends an event to the
      // handlers and calls forget_window on a shell that is being torn down.
      g_signal_handlers_disconnect_by_data(w->widget(), w.get());
      gtk_widget_destroy(w->widget());
      w->destroyed();
    }
  }
  // The shell's own reference goes after the windows, whose web views were created from this
  // context.
  if (web_context_) g_object_unref(web_context_);
}

// Serves the program's own pages from the embedded assets. A request outside the page origin, or
// one that is not answered with status 200, fails as not found, so the page sees a load error and
// no body.
void GtkShellImpl::serve_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShellImpl*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_page(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The page scripts and the content security policy are handed over with each request, so each
  // page served carries the bridge; a missing path is asked for as "/".
  auto served = embedded_assets::serve(
      *shell->context_.assets, path ? path : "/", shell->context_.config.content_security_policy,
      embedded_assets::ShellScripts{page_bridge::scripts(shell->context_.config.page_scripts), {}});
  if (served.status != 200) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = served.body.size();
  // WebKit reads the stream after this function has returned, when served is gone, so the stream
  // gets its own copy and frees it with g_free.
  gpointer bytes = g_memdup2(served.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Not each answer has a policy; the header is left out when the asset came without one.
  if (served.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served.content_security_policy->c_str());
  }
  soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
  // Tells the web view to keep to the declared type instead of guessing one from the content.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, so they are not released here, unlike the
  // response and the stream below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// "asset://localhost/<path>": a file of the resource folder that the asset scope allows, read
// without following a link; anything else is not found.
void GtkShellImpl::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShellImpl*>(self);
  // Each way out of this function must finish the request, or the page would wait for it without
  // end; the refusals all go through here.
  auto not_found = [request] {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  if (!uri || !std::string_view(uri).starts_with("asset://localhost/") || !raw_path) return not_found();
  // Decoded before the scope is asked, so that the check and the read see the same path:
  // "%2e%2e/x" is judged as "../x". A malformed escape or an encoded zero byte gives null.
  gchar* unescaped = g_uri_unescape_string(raw_path, nullptr);
  if (!unescaped) return not_found();
  std::string path = unescaped;
  g_free(unescaped);
  while (path.starts_with('/')) path.erase(0, 1);
  // The path has lost its leading slashes by now. That matters for the join below: with an
  // absolute right-hand side, std::filesystem would drop the resource folder altogether.
  if (!asset_scope_allows(shell->config_.asset_scope, path)) {
    QH_WARN(kLogTarget, "SECURITY: refused asset outside the scope: {}", path);
    return not_found();
  }
  // 64 * 1048576 = 67108864 bytes. A body of exactly that length is served, a longer one is
  // answered as not found.
  constexpr std::size_t kMaxAsset = 64u << 20;
  auto body = read_file_nofollow(shell->resource_dir() / path, kMaxAsset);
  if (!body || body->size() > kMaxAsset) return not_found();
  const gsize size = body->size();
  // The stream outlives body, so it owns a copy.
  gpointer bytes = g_memdup2(body->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  const std::string type(embedded_assets::content_type(path));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type.c_str());
  g_object_unref(stream);
}

// Another start of the program has written to the instance descriptor. Its arguments and working
// directory go to the handler when one is set; otherwise the window labelled "main" is shown and
// focused.
gboolean GtkShellImpl::on_second_instance(gint, GIOCondition, gpointer self) {
  auto* shell = static_cast<GtkShellImpl*>(self);
  auto handover = shell->instance_->accept_one();
  // Nothing usable arrived; the watch stays on for the next start, as it does after a successful
  // handover.
  if (!handover) return G_SOURCE_CONTINUE;
  if (shell->second_instance_handler_) {
    shell->second_instance_handler_(std::move(handover->args), std::move(handover->cwd));
  } else if (auto main = shell->window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
  return G_SOURCE_CONTINUE;
}

void GtkShellImpl::on_theme_changed(GObject*, GParamSpec*, gpointer self) {
  auto* shell = static_cast<GtkShellImpl*>(self);
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme,
               nullptr);
  // Either sign is enough: the preference flag, or a theme name ending in "-dark". "Adwaita-dark"
  // counts as dark, "Adwaita" without the flag does not.
  const bool dark = prefer_dark || (theme && std::string_view(theme).ends_with("-dark"));
  g_free(theme);
  // window_labels returns a copy, so a handler may open or close windows during this loop.
  for (const auto& label : shell->window_labels()) {
    WindowEvent event{WindowEventKind::ThemeChanged, label};
    event.dark = dark;
    shell->window_event(event);
  }
}

// Blocks until dispatch_exit_request quits the loop. Posted closures are stopped right after it: a
// thread still waiting in call_on_main then gets its failure at once, before the main thread's
// role is released.
int GtkShellImpl::run() {
  main_thread::claim();
  gtk_main();
  posted_.stop();
  main_thread::release();
  return exit_code_;
}

// The decision runs as a posted closure, so requests from signals, other threads and menus are
// taken one after the other. The handler first sees ExitRequested and may set prevent; if it does
// not, it sees Exit and the loop quits.
void GtkShellImpl::dispatch_exit_request(int code, bool termination) {
  post_to_main([this, code, termination] {
    if (quitting_) return;
    RunEvent requested{RunEventKind::ExitRequested, code, false, termination};
    if (run_handler_) run_handler_(requested);
    if (requested.prevent) return;
    // Set after the handler has agreed, so a refused request leaves the way open for the next one.
    quitting_ = true;
    exit_code_ = code;
    RunEvent exit{RunEventKind::Exit, code};
    if (run_handler_) run_handler_(exit);
    gtk_main_quit();
  });
}

// The label is the window's key for lookups, events and page addresses, so an empty or repeated
// one is refused before any widget is made.
Result<std::shared_ptr<Window>> GtkShellImpl::create_window(const WindowConfig& config) {
  return call_on_main([this, config]() -> Result<std::shared_ptr<Window>> {
    if (config.label.empty()) return Err("a window needs a label");
    {
      // The lock ends with this block because build connects and triggers signals, and a handler
      // that looks up a window would lock the same mutex again.
      std::lock_guard lock(windows_mutex_);
      if (windows_.contains(config.label)) return Err("a window labelled " + config.label + " already exists");
    }
    auto window = std::make_shared<GtkWindowImpl>(*this, config);
    window->build(web_context_);
    std::lock_guard lock(windows_mutex_);
    // From here on the map's reference keeps the window alive; on_destroy gives it up.
    windows_.emplace(config.label, window);
    return std::shared_ptr<Window>(window);
  });
}

std::shared_ptr<Window> GtkShellImpl::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  // The caller shares ownership, so the object stays valid even if the window closes meanwhile.
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> GtkShellImpl::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, _] : windows_) labels.push_back(label);
  return labels;
}

// Drops the map's reference, which may be the last one; on_destroy holds another while it calls
// this.
void GtkShellImpl::forget_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  windows_.erase(label);
}

// Sends one message to the window with this label, or to every window when there is no label. It
// is posted even from the main thread, and the receivers are chosen when the closure runs, so a
// window opened in between is included.
void GtkShellImpl::broadcast(std::optional<std::string> label, std::string message) {
  post_to_main([this, label = std::move(label), message = std::move(message)] {
    std::vector<std::shared_ptr<GtkWindowImpl>> targets;
    {
      std::lock_guard lock(windows_mutex_);
      for (const auto& [l, w] : windows_) {
        if (!label || l == *label) targets.push_back(w);
      }
    }
    // The shared pointers keep the targets alive here, and the lock is free again while the web
    // views are called.
    for (const auto& w : targets) w->deliver(message);
  });
}

void GtkShellImpl::emit(std::string_view event, const ojson& payload) {
  broadcast(std::nullopt, page_bridge::event_message(event, payload));
}

void GtkShellImpl::emit_to(std::string_view label, std::string_view event, const ojson& payload) {
  broadcast(std::string(label), page_bridge::event_message(event, payload));
}

// Takes one message of a page from text to command: parse, admit, then hand to the invoke handler.
// Each accepted call carries a reply channel that finds its way back by the id the page chose.
void GtkShellImpl::page_call(const std::shared_ptr<GtkWindowImpl>& window, const std::string& text) {
  auto message = page_bridge::parse_invoke(text);
  if (!message) {
    QH_WARN(kLogTarget, "SECURITY: ignored a malformed bridge message from window {}", window->label());
    // The page gets a refusal when the broken text still allows one to be formed; otherwise it
    // hears nothing.
    if (auto answer = page_bridge::refusal_message(text, message.error())) window->deliver(*answer);
    return;
  }
  // The reply may come long after the call. A weak pointer lets the window close in the meantime,
  // and the late answer is then dropped.
  std::weak_ptr<GtkWindowImpl> weak = window;
  const std::uint64_t id = message->id;
  // Can be called from a worker thread: the text is built there, and only its delivery is posted
  // to the main thread.
  ReplyChannel::Responder responder = [this, weak, id](bool ok, std::string json_text) {
    std::string out = page_bridge::reply_message(id, ok, json_text);
    post_to_main([weak, out = std::move(out)] {
      if (auto w = weak.lock()) w->deliver(out);
    });
  };
  Invocation invocation{message->command, std::move(message->args), window->label(),
                        ReplyChannel(message->command, responder)};
  // Copied out because the invocation is moved into the handler, and a refusal must still be
  // answerable after that.
  ReplyChannel reply = invocation.reply;
  if (!capabilities::admit(config_.capabilities.get(), invocation)) return;
  // A handler that returns false did not know the command, and the page gets an error instead of a
  // call that stays open.
  if (!invoke_handler_ || !invoke_handler_(std::move(invocation))) {
    reply.reject("Command " + message->command + " not found");
  }
}

namespace {

// "Ctrl+Q", "Ctrl+," -> key and modifiers for the accelerator label; false when not understood.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  // Strips the modifiers from the front in any order until one character is left. "Ctrl+Shift+Z"
  // loses "Ctrl+", then "Shift+", and "Z" becomes the key for z with both modifiers.
  mods = GdkModifierType(0);
  std::string rest = text;
  for (;;) {
    // The size test keeps at least one character for the key: "Ctrl++" is Ctrl with the plus key,
    // while a bare "Ctrl+" is left as it is and fails below.
    if (rest.starts_with("Ctrl+") && rest.size() > 5) {
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
      rest.erase(0, 5);
    } else if (rest.starts_with("Shift+") && rest.size() > 6) {
      mods = GdkModifierType(mods | GDK_SHIFT_MASK);
      rest.erase(0, 6);
    } else if (rest.starts_with("Alt+") && rest.size() > 4) {
      mods = GdkModifierType(mods | GDK_MOD1_MASK);
      rest.erase(0, 4);
    } else {
      break;
    }
  }
  // One-character keys are understood; names such as "F5" or "Enter" are longer and give false,
  // and the menu item then shows no accelerator.
  if (rest.size() != 1) return false;
  key = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(std::tolower(rest[0]))));
  return key != 0;
}

}  // namespace

// Builds the GTK menu for the tray and for context menus alike. Clicks come back through
// menu_event with the item's id, so neither user connects anything itself.
GtkWidget* GtkShellImpl::build_menu(const Menu& menu, std::vector<std::string>* failed) {
  GtkWidget* shell_menu = gtk_menu_new();
  // Accelerators belong to a group of the menu: the item's label shows them, and a tray that
  // exports the menu (the indicator's menu on the session bus) reads them from there.
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(shell_menu), accelerators);
  // A std::function because the lambda calls itself for submenus, which a plain auto lambda cannot
  // do by name.
  std::function<void(GtkWidget*, const std::vector<MenuItem>&)> fill = [&](GtkWidget* parent,
                                                                           const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
      GtkWidget* widget =
          item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!widget) {
        if (failed) failed->push_back(item.separator ? "separator" : item.id);
        continue;
      }
      gtk_widget_set_sensitive(widget, item.enabled);
      if (!item.separator && !item.accelerator.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        if (parse_accelerator(item.accelerator, key, mods)) {
          // GTK_ACCEL_VISIBLE makes the label show the keys.
          gtk_widget_add_accelerator(widget, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
        }
      }
      // An item with children opens its submenu and gets neither id nor click handler; an id given
      // to such an item is not reported.
      if (!item.children.empty()) {
        GtkWidget* sub = gtk_menu_new();
        fill(sub, item.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
      } else if (!item.separator) {
        // The widget keeps its own copy of the id and frees it when it goes, because the MenuItem
        // it came from may be gone by the time of the click.
        g_object_set_data_full(G_OBJECT(widget), "qh-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "qh-id"));
                           static_cast<GtkShellImpl*>(self)->menu_event(id ? id : "");
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(parent), widget);
    }
  };
  fill(shell_menu, menu.items);
  // The group must outlive the items: a menu drops its group while it is destroyed, before its
  // items' labels let go of the group's signals, so the menu's own reference is not enough. This
  // one goes when the menu is finalized, after its items.
  g_object_set_data_full(G_OBJECT(shell_menu), "qh-accelerators", accelerators, g_object_unref);
  // GTK 3 widgets start hidden, so the items must be shown before the menu can be used.
  gtk_widget_show_all(shell_menu);
  return shell_menu;
}

Status GtkShellImpl::popup_context_menu(std::string_view window_label, const Menu& menu) {
  // The label is copied into a string, as the closure can outlive the caller's view of it after a
  // time-out.
  return call_on_main([this, label = std::string(window_label), menu]() -> Status {
    auto w = std::static_pointer_cast<GtkWindowImpl>(window(label));
    // The window may have closed since the request was made, or its widget may be gone while the
    // object lives on.
    if (!w || !w->widget()) return Err("no window labelled " + label);
    GtkWidget* popup = build_menu(menu);
    gtk_menu_attach_to_widget(GTK_MENU(popup), w->widget(), nullptr);
    // Without an event of its own the call uses GTK's current one to find the pointer.
    gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
    return {};
  });
}

std::vector<Monitor> GtkShellImpl::monitors() const {
  // call_on_main is not const, though the query changes nothing in the shell.
  auto self = const_cast<GtkShellImpl*>(this);
  return self->call_on_main([]() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    // Null when the display names no primary monitor; the list then simply keeps GDK's order.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle geo, work;
      gdk_monitor_get_geometry(m, &geo);
      gdk_monitor_get_workarea(m, &work);
      const double s = gdk_monitor_get_scale_factor(m);
      Monitor mon;
      const char* model = gdk_monitor_get_model(m);
      // A monitor without a model name is named by its index, so the first one becomes "monitor
      // 0".
      mon.name = model ? model : "monitor " + std::to_string(i);
      // GDK counts in logical units, the shell's positions and sizes are physical: a monitor of
      // 1920 by 1080 with scale factor 2 is reported as 3840 by 2160.
      mon.position = {geo.x * s, geo.y * s};
      mon.size = {geo.width * s, geo.height * s};
      mon.work_position = {work.x * s, work.y * s};
      mon.work_size = {work.width * s, work.height * s};
      mon.scale_factor = s;
      if (m == primary) {
        // The primary monitor goes to the front, so callers can take the first entry for it when
        // GDK knows one.
        out.insert(out.begin(), mon);
      } else {
        out.push_back(mon);
      }
    }
    return out;
  });
}

std::optional<Position> GtkShellImpl::cursor_position() const {
  auto self = const_cast<GtkShellImpl*>(this);
  return self->call_on_main([]() -> std::optional<Position> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    GdkScreen* screen = nullptr;
    gdk_device_get_position(pointer, &screen, &x, &y);
    // The scale is that of the monitor under the pointer: logical (500, 300) on a monitor with
    // factor 2 becomes (1000, 600). Where no monitor is found the factor is 1.
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const double s = m ? gdk_monitor_get_scale_factor(m) : 1;
    return Position{x * s, y * s};
  });
}

// ------------------------------------------------------------------------------------ window

GtkWindowImpl::~GtkWindowImpl() = default;

// Creates the widgets, connects the handlers and starts loading the page. The order matters: the
// visual must be chosen before the window is realised, and the signals are connected before it is
// first shown, so that its first events are not lost.
void GtkWindowImpl::build(WebKitWebContext* context) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config_.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(config_.width), static_cast<int>(config_.height));
  // If just one of the two limits is configured, the other becomes 0 and does not restrict.
  if (config_.min_width || config_.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config_.min_width.value_or(0));
    hints.min_height = static_cast<int>(config_.min_height.value_or(0));
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config_.resizable) {
    gtk_window_set_resizable(w, TRUE);
  } else {
    // A window the user cannot resize keeps exactly its size: GTK would otherwise size a
    // non-resizable window to the web view's own request instead of the configured size.
    fix_size(config_.width, config_.height);
  }
  gtk_window_set_decorated(w, config_.decorations);
  gtk_window_set_keep_above(w, config_.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, config_.skip_taskbar);
  gtk_window_set_accept_focus(w, config_.focusable);
  // Decides whether the window takes the focus when it is mapped; a window that cannot have the
  // focus does not ask for it either.
  gtk_window_set_focus_on_map(w, config_.focusable && config_.focus);
  if (config_.visible_on_all_workspaces) gtk_window_stick(w);
  // A position needs both coordinates. They go to GTK as they are, in logical units, unlike those
  // of set_position, which are divided by the scale factor.
  if (config_.x && config_.y) gtk_window_move(w, static_cast<int>(*config_.x), static_cast<int>(*config_.y));
  if (!config_.decorations && !config_.shadow) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (const auto* icon = shell_.context().default_window_icon) {
    // The icon is 32 by 32 pixels of 4 bytes, so a row is 128 bytes. The pixbuf points at the data
    // without copying it and the window keeps the pixbuf, so the data must stay in place as long
    // as the window.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_icon(w, pixbuf);
    g_object_unref(pixbuf);
  }

  GdkRGBA background = parse_color(config_.background_color);
  if (config_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // Without an RGBA visual on this screen the window keeps its normal one and cannot be
    // see-through.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    background = GdkRGBA{0, 0, 0, 0};
  } else if (!config_.background_color.empty()) {
    GtkCssProvider* css = gtk_css_provider_new();
    // Colours the window itself; the web view gets the same colour below through its own setting.
    const std::string rule = "window { background-color: " + config_.background_color + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "quillharbor");
  // The part after "::" must equal the name registered in the line before, which is also the name
  // the pages post to.
  g_signal_connect(content, "script-message-received::quillharbor", G_CALLBACK(on_script_message), this);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The web view holds its own reference to the manager.
  g_object_unref(content);
  webkit_web_view_set_background_color(view_, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (const char* console = std::getenv("QUILLHARBOR_WEBVIEW_CONSOLE"); console && std::string_view(console) == "1") {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  // Without file_drop the handler is not connected, and drops stay with the web view.
  if (config_.file_drop) g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // Leading slashes are removed because one is added after the origin: "/index.html" and
  // "index.html" then load the same page.
  std::string page = config_.url;
  while (page.starts_with('/')) page.erase(0, 1);
  webkit_web_view_load_uri(
      view_, (std::string(kPageOrigin) + "/" + page_bridge::page_for_window(page, config_.label)).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (config_.visible) gtk_widget_show(window_);
  // A window that starts hidden is realised as well, so that its GdkWindow exists for the theme
  // variant here and for set_ignore_cursor_events before the first show.
  gtk_widget_realize(window_);
  if (config_.theme != WindowTheme::System) {
    // The frame follows the window's own variant (the window manager reads it from the window).
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
      // GDK's function takes a char pointer that is not const, which a string literal cannot be
      // passed to.
      char dark[] = "dark", light[] = "light";
      gdk_x11_window_set_theme_variant(gdk_window, config_.theme == WindowTheme::Dark ? dark : light);
    }
  }
}

// Files dropped on a window whose configuration takes drops: the page hears of the paths, and the
// web view neither navigates to them nor hands them to the page's own drop handling.
void GtkWindowImpl::on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint x, gint y,
                                          GtkSelectionData* data, guint, guint time, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
  if (!uris) return;  // not files: the page's own handling
  // This handler runs before the web view's own, and stopping the emission keeps that one from
  // acting on the files.
  g_signal_stop_emission_by_name(view, "drag-data-received");
  ojson paths = ojson::array();
  for (gchar** uri = uris; *uri; ++uri) {
    // Addresses that are not local files, such as a dragged web link, give null and are left out,
    // so the list of paths can be empty.
    if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.push_back(std::string(file));
      g_free(file);
    }
  }
  g_strfreev(uris);
  // The drop is reported as successful and without a request to delete, so the source keeps its
  // files.
  gtk_drag_finish(context, TRUE, FALSE, time);
  ojson payload = ojson::object();
  payload["paths"] = std::move(paths);
  // Relative to the web view and in logical units, not multiplied by the scale factor.
  payload["position"] = {{"x", x}, {"y", y}};
  w->shell_.emit_to(w->config_.label, "drag-drop", payload);
}

// The last step of each event and reply on its way to a page. A closed window drops the message
// silently.
void GtkWindowImpl::deliver(const std::string& message) {
  if (!view_) return;
  const char* uri = webkit_web_view_get_uri(view_);
  if (!is_own_page(uri)) return;  // the bridge never talks to a foreign page
  // The message is dumped once more as a JSON string, so its quotes and line breaks cannot end the
  // script's literal; bytes that are not UTF-8 are replaced instead of throwing. The test in front
  // makes a page without the receiver ignore the call.
  const std::string script = "window.__QUILLHARBOR_RECEIVE__ && window.__QUILLHARBOR_RECEIVE__(" +
                             json(message).dump(-1, ' ', false, json::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The user or the window manager asks to close the window. The handler may set prevent, for
// instance to hide it instead, and the window then stays.
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  WindowEvent event{WindowEventKind::CloseRequested, w->label()};
  w->shell_.window_event(event);
  return event.prevent ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // Configure events come for size changes too; only a new position is passed on.
  if (e->x != w->last_x_ || e->y != w->last_y_) {
    w->last_x_ = e->x;
    w->last_y_ = e->y;
    // Moved events carry physical pixels: x = 100 with scale factor 2 is reported as 200.
    const double s = gtk_widget_get_scale_factor(w->window_);
    WindowEvent event{WindowEventKind::Moved, w->label()};
    event.position = {e->x * s, e->y * s};
    w->shell_.window_event(event);
  }
  // FALSE lets GTK go on with its own handling, which lays out the window's content.
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  WindowEvent event{WindowEventKind::Focused, w->label()};
  event.focused = true;
  w->shell_.window_event(event);
  return FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // forget_window below may drop the last reference, so this one keeps the object and its label
  // alive to the end of the function.
  auto keep = w->shared_from_this();
  // Done before the event is sent, so a handler that calls the window gets "window closed" instead
  // of using a dying widget.
  w->destroyed();
  WindowEvent event{WindowEventKind::Destroyed, w->label()};
  w->shell_.window_event(event);
  w->shell_.forget_window(w->label());
}

void GtkWindowImpl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // Only the shell's own pages may reach the core.
  if (!w->view_ || !is_own_page(webkit_web_view_get_uri(w->view_))) {
    QH_WARN(kLogTarget, "SECURITY: ignored a bridge message from a page outside the application");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The bridge speaks in strings; a page that posts an object or a number gets no answer.
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  // The shared pointer lets the call outlast this callback, even if the handler closes the window.
  w->shell_.page_call(w->shared_from_this(), message);
}

// The web view's own menu keeps only what edits text (cut, copy, paste, select all, spelling): the
// pages are the program, not documents, so going back, forward, stopping, reloading, opening or
// saving links and images and the inspector never show. A page that handles the right click itself
// (the overlay opens its own menu) prevents the web view's menu before this is asked.
gboolean GtkWindowImpl::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                        gpointer) {
  // Collected first and removed afterwards, because removing an item would change the list being
  // walked.
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        break;
      // Whatever is not named above goes, so an action that WebKit adds later stays hidden until
      // it is listed.
      default:
        drop.push_back(item);
    }
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  // Separators left at either end or doubled in the middle go too.
  bool previous_separator = true;
  std::vector<WebKitContextMenuItem*> separators;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && previous_separator) separators.push_back(item);
    previous_separator = separator;
  }
  for (auto* item : separators) webkit_context_menu_remove(menu, item);
  if (GList* items = webkit_context_menu_get_items(menu)) {
    auto* last = WEBKIT_CONTEXT_MENU_ITEM(g_list_last(items)->data);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;  // TRUE: no menu at all
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer) {
  // Decisions about responses are left to WebKit's default; the two kinds handled here both carry
  // a navigation action.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Own pages load in the same window. A request for a new window is refused even for an own page,
  // as windows are made by create_window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) return FALSE;
  // Everything else stays out of the window; links of the pages to the web open in the browser.
  webkit_policy_decision_ignore(decision);
  const std::string_view target = uri ? uri : "";
  // The click is required so that a script cannot start the browser by itself. A clicked https
  // link opens there, while a scripted jump to the same address is just ignored; a missing address
  // matches none of the prefixes.
  if (webkit_navigation_action_is_user_gesture(action) &&
      (target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:") ||
       target.starts_with("tel:"))) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
      QH_WARN(kLogTarget, "Could not open {}: {}", std::string(target), error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
  }
  // TRUE tells WebKit that the decision has been made, here by the ignore above.
  return TRUE;
}

Status GtkWindowImpl::show() {
  return on_main([this]() -> Status {
    if (!window_) return Err("window closed");
    gtk_widget_show(window_);
    return {};
  });
}

Status GtkWindowImpl::hide() {
  return on_main([this]() -> Status {
    if (!window_) return Err("window closed");
    gtk_widget_hide(window_);
    return {};
  });
}

Status GtkWindowImpl::set_focus() {
  return on_main([this]() -> Status {
    if (!window_) return Err("window closed");
    // Reported as success: a window configured without focus is meant to stay that way, so the
    // request is no error.
    if (!config_.focusable) return {};
    gtk_window_present_with_time(GTK_WINDOW(window_), user_time(window_));
    return {};
  });
}

Status GtkWindowImpl::unminimize() {
  return on_main([this]() -> Status {
    if (!window_) return Err("window closed");
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  });
}

Result<bool> GtkWindowImpl::is_focused() const {
  return on_main([this]() -> Result<bool> {
    if (!window_) return Err("window closed");
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
  });
}

// Keeps serving X selection requests (our clipboard) while the main thread waits, so that an
// application pasting from us gets its data during the wait.
void GtkShellImpl::pause_main(std::chrono::milliseconds duration) {
  // Another thread has no loop to serve, so a plain sleep is enough.
  if (!on_main_thread()) {
    std::this_thread::sleep_for(duration);
    return;
  }
  std::vector<std::function<void()>> deferred;
  // Pauses can nest, since an event handled during one may start another; the outer list is put
  // back at the end.
  auto* outer = g_deferred_closures;
  g_deferred_closures = &deferred;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    // The deadline is tested in the inner loop too, so a steady stream of events cannot stretch
    // the pause.
    while (g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < end)
      g_main_context_iteration(nullptr, FALSE);
    // A short sleep between rounds keeps the wait from using a whole processor, at the price of up
    // to about 2 ms of delay for an event.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  g_deferred_closures = outer;
  // Posted after the outer list is back: inside a nested pause the closures are collected again by
  // the outer one, otherwise the main loop runs them.
  for (auto& fn : deferred) post_to_main(std::move(fn));
}

Result<bool> GtkWindowImpl::is_visible() const {
  return on_main([this]() -> Result<bool> {
    if (!window_) return Err("window closed");
    // GTK's own flag, set by show and cleared by hide; a minimised window still counts as visible.
    return static_cast<bool>(gtk_widget_get_visible(window_));
  });
}

Status GtkWindowImpl::set_position(Position physical) {
  return on_main([this, physical]() -> Status {
    if (!window_) return Err("window closed");
    const double s = gtk_widget_get_scale_factor(window_);
    // Physical pixels become logical units and the fraction is cut off: x = 1001 at scale factor 2
    // gives 500.5 and moves the window to 500.
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(physical.x / s), static_cast<int>(physical.y / s));
    return {};
  });
}

Result<Position> GtkWindowImpl::outer_position() const {
  return on_main([this]() -> Result<Position> {
    if (!window_) return Err("window closed");
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const double s = gtk_widget_get_scale_factor(window_);
    // The inverse of set_position: GTK's 500 at scale factor 2 is reported as 1000.
    return Position{x * s, y * s};
  });
}

// Equal minimum and maximum leave the window manager exactly one size. The hints replace the
// earlier ones, so a later call can choose another size.
void GtkWindowImpl::fix_size(double width, double height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = static_cast<int>(width);
  hints.min_height = hints.max_height = static_cast<int>(height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

Status GtkWindowImpl::set_size(Size logical) {
  return on_main([this, logical]() -> Status {
    if (!window_) return Err("window closed");
    // The new limits come before the resize; with the old ones still in force the window would be
    // held to its former size.
    if (!config_.resizable) fix_size(logical.width, logical.height);
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(logical.width), static_cast<int>(logical.height));
    return {};
  });
}

Result<Size> GtkWindowImpl::inner_size() const {
  return on_main([this]() -> Result<Size> {
    if (!window_) return Err("window closed");
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    const double s = gtk_widget_get_scale_factor(window_);
    // Reported in physical pixels although set_size takes logical ones: a window set to 400 by 300
    // at scale factor 2 reads back as 800 by 600.
    return Size{w * s, h * s};
  });
}

Status GtkWindowImpl::set_always_on_top(bool on) {
  return on_main([this, on]() -> Status {
    if (!window_) return Err("window closed");
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    return {};
  });
}

Status GtkWindowImpl::set_ignore_cursor_events(bool ignore) {
  return on_main([this, ignore]() -> Status {
    if (!window_) return Err("window closed");
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // The input shape belongs to the GdkWindow, which exists once the window has been realised.
    if (!gdk) return Err("window not realised");
    if (ignore) {
      // An empty region leaves no spot that takes the pointer, so clicks go to whatever lies
      // beneath. The null region in the other branch removes the shape, and the whole window takes
      // input again.
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    return {};
  });
}

Result<Size> GtkWindowImpl::outer_size() const {
  return on_main([this]() -> Result<Size> {
    if (!window_) return Err("window closed");
    const double s = gtk_widget_get_scale_factor(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // The frame can be measured while the window is mapped; before that, or while it is hidden,
    // the size without decorations stands in for it.
    if (gdk && gtk_widget_get_mapped(window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return Size{frame.width * s, frame.height * s};
    }
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return Size{w * s, h * s};
  });
}

Result<double> GtkWindowImpl::scale_factor() const {
  return on_main([this]() -> Result<double> {
    if (!window_) return Err("window closed");
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  });
}

Status GtkWindowImpl::close() {
  return on_main([this]() -> Status {
    if (!window_) return Err("window closed");
    // Destroys the widget directly, without a delete event, so the handler gets no CloseRequested
    // and cannot prevent it; on_destroy still sends Destroyed and removes the window from the map.
    gtk_widget_destroy(window_);
    return {};
  });
}

Status GtkWindowImpl::start_dragging() {
  return on_main([this]() -> Status {
    if (!window_) return Err("window closed");
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Hands the move to the window manager as if the left button, number 1, had been pressed at
    // the pointer's root position.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

// ------------------------------------------------------------------------------------ tray

std::string GtkTrayImpl::builtin_icon_path() {
  // The built-in tray icon, written where the indicator can read it (again each start, so that an
  // icon of an older version is replaced).
  const auto dir = shell_.app_data_dir();
  const auto path = (dir / "tray-icon.png").string();
  // The error code keeps a failed creation from throwing; an existing folder is no error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (const auto* icon = shell_.context().tray_icon) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, app_context::kTrayIconSize,
                                 app_context::kTrayIconSize, app_context::kTrayIconSize * 4, nullptr, nullptr);
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }
  return path;
}

// Called at the start of an indicator operation, or in set_icon once the path is chosen. Later
// calls return at once, so there is one indicator for the shell's lifetime.
void GtkTrayImpl::ensure() {
  if (indicator_) return;
  if (icon_path_.empty()) icon_path_ = builtin_icon_path();
  indicator_ = app_indicator_new(shell_.config().identifier.c_str(), icon_path_.c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Result<std::vector<std::string>> GtkTrayImpl::set_menu(const Menu& menu) {
  return shell_.call_on_main([this, menu]() -> Result<std::vector<std::string>> {
    ensure();
    // Items that could not be made do not fail the call; their ids are returned, and the rest of
    // the menu is still set.
    std::vector<std::string> failed;
    GtkWidget* built = shell_.build_menu(menu, &failed);
    if (!built) return Err("the menu could not be created");
    app_indicator_set_menu(indicator_, GTK_MENU(built));
    return failed;
  });
}

Status GtkTrayImpl::set_tooltip(std::string_view text) {
  return shell_.call_on_main([this, text = std::string(text)]() -> Status {
    ensure();
    // The text is set as the indicator's title, the descriptive name a tray may show for it.
    app_indicator_set_title(indicator_, text.c_str());
    return {};
  });
}

Status GtkTrayImpl::set_title(std::optional<std::string> text) {
  return shell_.call_on_main([this, text = std::move(text)]() -> Status {
    ensure();
    // Without a text both strings are empty, which clears the label. The second is the guide from
    // which a panel can reserve width; here it equals the label.
    app_indicator_set_label(indicator_, text ? text->c_str() : "", text ? text->c_str() : "");
    return {};
  });
}

Status GtkTrayImpl::set_icon(std::string_view resource_name) {
  return shell_.call_on_main([this, name = std::string(resource_name)]() -> Status {
    if (name.empty()) {
      icon_path_ = builtin_icon_path();
    } else {
      const auto path = shell_.resource_dir() / name;
      // Checked before icon_path_ changes, so a wrong name leaves the present icon in place.
      if (!std::filesystem::exists(path)) return Err("no such icon: " + name);
      icon_path_ = path.string();
    }
    // Comes after the path is chosen: if the indicator does not exist yet, it is created with this
    // icon and the built-in one is not written.
    ensure();
    app_indicator_set_icon_full(indicator_, icon_path_.c_str(), "Quillharbor");
    return {};
  });
}

// Evaluates a script in the labelled window and passes its value to done as JSON text. It calls
// WebKit directly, so it belongs on the main thread; done is called once, either at once when
// there is no such window or later from the main loop.
void evaluate_in_page(Shell& shell, const std::string& label, const std::string& script,
                      std::function<void(Result<std::string>)> done) {
  auto* gtk = dynamic_cast<GtkShellImpl*>(&shell);
  auto window = gtk ? std::static_pointer_cast<GtkWindowImpl>(gtk->window(label)) : nullptr;
  if (!window || !window->view()) return done(Err("no window labelled " + label));
  using Done = std::function<void(Result<std::string>)>;
  webkit_web_view_evaluate_javascript(
      window->view(), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the callback that was allocated below as user data, so it is freed on the
        // error path as well as after a result.
        std::unique_ptr<Done> callback(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "evaluation failed";
          if (error) g_error_free(error);
          return (*callback)(Err(text));
        }
        gchar* json_text = jsc_value_to_json(value, 0);
        // A value with no JSON form, such as undefined, is reported as "null".
        std::string text = json_text ? json_text : "null";
        g_free(json_text);
        g_object_unref(value);
        (*callback)(text);
      },
      new Done(std::move(done)));
}

// ------------------------------------------------------------------------------------ start

Result<GtkShellStart> start_gtk_shell(ShellConfig config, const app_context::AppContext& context) {
  // Comes before GTK is initialised, so a second start that merely hands over its arguments needs
  // no display.
  auto instance = QH_TRY(SingleInstance::acquire(config.identifier, config.args));
  // A null shell without an error means that another instance has taken over this start; callers
  // must test for it.
  if (!instance) return GtkShellStart{nullptr};
  // Has to precede gtk_init_check to take effect. X11 is tried first and any other backend after
  // it, which is why the code above checks for an X11 window before using X11 calls.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) return Err("Could not open the display");
  // Capabilities set by the caller win; the program's built-in ones fill the gap, since page_call
  // consults the configuration alone.
  if (!config.capabilities) config.capabilities = context.capabilities;
  return GtkShellStart{std::make_shared<GtkShellImpl>(std::move(config), context, std::move(instance))};
}

}  // namespace qh::platform::linux_desktop
