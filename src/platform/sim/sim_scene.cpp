/*
 * Reads a JSON scene and adds its processes first, then each window with its elements below that
 * window's root. Bad text and bad fields both come back as errors, but what was added before the
 * error stays on the desktop.
 */
#include "platform/sim/sim_scene.hpp"

#include "core/json.hpp"

namespace qh::platform::sim {
namespace {

ControlKind kind_of(const std::string& name) {
  if (name == "Edit") return ControlKind::Edit;
  if (name == "Document") return ControlKind::Document;
  if (name == "Text") return ControlKind::Text;
  if (name == "ComboBox") return ControlKind::ComboBox;
  // An unknown kind ends up here, while an element with no kind at all is read as "Edit".
  return ControlKind::Other;
}

}  // namespace

Result<void> load_scene(SimDesktop& desktop, const std::string& json_text) {
  // With exceptions turned off, unreadable text gives a discarded value, which the object check
  // below rejects.
  const json scene = json::parse(json_text, nullptr, false);
  if (!scene.is_object()) return Err("The desktop scene is not a JSON object");
  try {
    for (const auto& p : scene.value("processes", json::array())) {
      // A missing pid or image throws here and reaches the catch below.
      desktop.add_process(p.at("pid").get<std::uint32_t>(), p.at("image").get<std::string>());
    }
    for (const auto& w : scene.value("windows", json::array())) {
      SimWindowSpec spec;
      spec.pid = w.at("pid").get<std::uint32_t>();
      spec.title = w.value("title", "");
      const WindowId window = desktop.add_window(spec);
      const ElementId root = desktop.root_element(window);
      for (const auto& e : w.value("elements", json::array())) {
        SimElementSpec element;
        element.kind = kind_of(e.value("kind", "Edit"));
        if (e.contains("name")) element.name = e.at("name").get<std::string>();
        element.value = e.value("value", "");
        // A Text element is marked as having no value even when the scene gives it one.
        element.has_value = element.kind != ControlKind::Text;
        element.read_only = e.value("readOnly", false);
        desktop.add_element(root, element);
      }
      if (w.value("foreground", false)) desktop.set_foreground(window);
    }
  } catch (const json::exception& error) {
    return Err(std::string("The desktop scene is malformed: ") + error.what());
  }
  return {};
}

}  // namespace qh::platform::sim
