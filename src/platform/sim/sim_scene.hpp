#pragma once
// Fills the scripted desktop of the headless program from a JSON scene, so that runs of the whole
// program under test have other applications' windows to read and fill:
//   {"processes": [{"pid": 4242, "image": "C:/Apps/ChartDesk.exe"}],
//    "windows": [{"pid": 4242, "title": "Jane Doe - ChartDesk", "foreground": true,
//                 "elements": [{"kind": "Text", "name": "Allergies: none known"},
//                              {"kind": "Document", "name": "Assessment", "value": ""}]}]}
// Element kinds: "Edit", "Document" (multi-line), "Text", "ComboBox", "Other".
#include <string>

#include "core/result.hpp"
#include "platform/sim/sim_desktop.hpp"

namespace qh::platform::sim {

Result<void> load_scene(SimDesktop& desktop, const std::string& json_text);

}  // namespace qh::platform::sim
