/*
 * Gives the pages a small set of shell facilities by registering one handler per command name. A
 * handler reads its arguments, applies its own limits, fetches the platform service it needs from
 * the application's state and turns the result into JSON; the first failure ends it with an error
 * text. Addresses must pass the scope attached to the invocation, store names must be plain file
 * names, and window commands find their window by the caller's label. No state is kept here
 * between calls, so even a store is opened again for each read.
 */
#include "commands/facilities.hpp"

#include <chrono>

#include "build_config.hpp"
#include "core/http_client.hpp"
#include "platform/capabilities.hpp"
#include "platform/clipboard.hpp"
#include "platform/key_value_store.hpp"
#include "platform/opener.hpp"

namespace qh::commands {
namespace {

using platform::capabilities::scope_allows;

// An invocation that carries no admission is refused outright; otherwise its scope decides on the
// given field and value.
bool admitted(const Call& c, std::string_view field, std::string_view value) {
  const auto& admission = c.invocation().admission;
  return admission && scope_allows(*admission, field, value);
}

// The label comes from the invocation and not from an argument, so a page cannot name another
// window to act on.
Result<std::shared_ptr<platform::Window>> calling_window(const Call& c) {
  auto window = c.app().shell().window(c.invocation().window_label);
  if (!window) return Err("window not found");
  return window;
}

// A store of the application data directory, by plain file name.
Result<std::shared_ptr<platform::KeyValueStore>> open_store(const Call& c, const std::string& name) {
  // Both separators count on every platform: "a/b.json", "a\b.json" and ".." fail, while
  // "a.b.json" goes on to `open`.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
      name == "..") {
    return Err("forbidden path: " + name);
  }
  auto stores = QH_TRY(c.state<platform::KeyValueStores>("stores"));
  return stores->open(name);
}

ojson size_json(platform::Size size) { return ojson{{"width", size.width}, {"height", size.height}}; }

CommandResult http_fetch(Call& c) {
  auto method = QH_TRY(c.arg<std::optional<std::string>>("method")).value_or("GET");
  auto url = QH_TRY(c.arg<std::string>("url"));
  using HeaderMap = std::map<std::string, std::string>;
  auto headers = QH_TRY(c.arg<std::optional<HeaderMap>>("headers"));
  auto body = QH_TRY(c.arg<std::optional<std::string>>("body"));
  auto connect_timeout = QH_TRY(c.arg<std::optional<std::uint64_t>>("connectTimeout"));
  auto timeout = QH_TRY(c.arg<std::optional<std::uint64_t>>("timeout"));
  if (!admitted(c, "url", url) || !url.starts_with("https://")) {
    return Err("url not allowed on the configured scope: " + url);
  }
  // `toupper` is undefined for negative values other than EOF, hence the cast through unsigned
  // char. "post" becomes "POST".
  for (auto& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  http::ClientOptions options;
  // Requests of the pages are bounded even when the page gives no limit.
  options.connect_timeout = std::chrono::milliseconds(connect_timeout.value_or(10'000));
  // The page may shorten the whole request but not lengthen it: 5'000 stays, 90'000 becomes
  // 60'000, and no value gives 60'000.
  options.timeout = std::chrono::milliseconds(std::min<std::uint64_t>(timeout.value_or(60'000), 60'000));
  auto client = QH_TRY(http::Client::create(options));
  http::Request request{.method = method, .url = url, .headers = {}, .body = body.value_or("")};
  if (headers) {
    for (auto& [name, value] : *headers) request.headers.emplace_back(name, value);
  }
  auto response = QH_TRY(client.send(request));
  // An array of pairs keeps the order and any repeated name, such as two "set-cookie" entries,
  // which the keys of an object would merge.
  ojson out_headers = ojson::array();
  for (const auto& [name, value] : response.headers) out_headers.push_back(ojson::array({name, value}));
  return ojson{{"status", response.status}, {"url", url}, {"headers", out_headers}, {"body", response.body}};
}

}  // namespace

void register_facility_commands(CommandTable& table) {
  table.add("plugin:app|version", Kind::Sync,
            [](Call&) -> CommandResult { return ojson(std::string(build::version())); });

  table.add("plugin:clipboard-manager|write_text", Kind::Sync, [](Call& c) -> CommandResult {
    auto text = QH_TRY(c.arg<std::string>("text"));
    auto clipboard = QH_TRY(c.state<platform::Clipboard>("clipboard"));
    QH_TRY_STATUS(clipboard->write_text(text));
    return nullptr;
  });

  table.add("plugin:opener|open_url", Kind::Sync, [](Call& c) -> CommandResult {
    auto url = QH_TRY(c.arg<std::string>("url"));
    // Tested before the opener is looked up, so a refused address never reaches it.
    if (!admitted(c, "url", url)) return Err("Not allowed to open url " + url);
    auto opener = QH_TRY(c.state<platform::Opener>("opener"));
    QH_TRY_STATUS(opener->open_url(url));
    return nullptr;
  });

  table.add("plugin:store|load", Kind::Sync, [](Call& c) -> CommandResult {
    auto path = QH_TRY(c.arg<std::string>("path"));
    // Opened only to report a bad name or a failing store early; the store itself is dropped and
    // the name serves as the id.
    QH_TRY(open_store(c, path));
    return ojson(path);
  });
  table.add("plugin:store|get", Kind::Sync, [](Call& c) -> CommandResult {
    auto rid = QH_TRY(c.arg<std::string>("rid"));
    auto key = QH_TRY(c.arg<std::string>("key"));
    // The id is just the file name again, so it goes through the same name test as in `load`, and
    // a page may read without having called `load`.
    auto store = QH_TRY(open_store(c, rid));
    auto value = store->get(key);
    // The second element tells a missing key from a stored null: [null, false] against [null,
    // true]. The value passes through text to become the ordered JSON type used here.
    return ojson::array({value ? ojson::parse(value->dump()) : ojson(nullptr), value.has_value()});
  });

  table.add("plugin:window|set_size", Kind::Sync, [](Call& c) -> CommandResult {
    auto width = QH_TRY(c.arg<double>("width"));
    auto height = QH_TRY(c.arg<double>("height"));
    auto window = QH_TRY(calling_window(c));
    QH_TRY_STATUS(window->set_size({width, height}));
    return nullptr;
  });
  table.add("plugin:window|inner_size", Kind::Sync, [](Call& c) -> CommandResult {
    auto window = QH_TRY(calling_window(c));
    return size_json(QH_TRY(window->inner_size()));
  });
  table.add("plugin:window|scale_factor", Kind::Sync, [](Call& c) -> CommandResult {
    auto window = QH_TRY(calling_window(c));
    return ojson(QH_TRY(window->scale_factor()));
  });
  // The shell's windows are never maximised or minimised by it; the desktop may do both, which the
  // pages learn from the window's size.
  table.add("plugin:window|is_maximized", Kind::Sync, [](Call& c) -> CommandResult {
    // The window is looked up only so that an unknown caller gets an error instead of false.
    QH_TRY(calling_window(c));
    return ojson(false);
  });
  table.add("plugin:window|is_minimized", Kind::Sync, [](Call& c) -> CommandResult {
    QH_TRY(calling_window(c));
    return ojson(false);
  });
  table.add("plugin:window|current_monitor", Kind::Sync, [](Call& c) -> CommandResult {
    auto window = QH_TRY(calling_window(c));
    const auto monitors = c.app().shell().monitors();
    if (monitors.empty()) return nullptr;
    // The monitor that holds the window's top-left corner; the first one when none does.
    const platform::Monitor* found = &monitors.front();
    // If the position cannot be read, the first monitor stands as well.
    if (auto position = window->outer_position()) {
      for (const auto& m : monitors) {
        // The right and bottom edges are exclusive, so neighbours do not overlap: with monitors
        // 1920 wide at x = 0 and x = 1920, a window at 1919 is on the first and one at 1920 on the
        // second.
        if (position->x >= m.position.x && position->y >= m.position.y && position->x < m.position.x + m.size.width &&
            position->y < m.position.y + m.size.height) {
          found = &m;
          break;
        }
      }
    }
    return ojson{{"name", found->name},
                 {"position", ojson{{"x", found->position.x}, {"y", found->position.y}}},
                 {"size", size_json(found->size)},
                 {"scaleFactor", found->scale_factor}};
  });

  table.add("plugin:http|fetch", Kind::Async, http_fetch);
}

}  // namespace qh::commands
