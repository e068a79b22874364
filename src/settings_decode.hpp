#pragma once
// Decoding of the settings record and its pieces from JSON, with the exact refusal texts: records
// as objects or positional arrays, enumerations as a name or as {"name": null}.

#include "core/decode.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "settings.hpp"

namespace qh::settings {

Result<AppSettings> decode_app_settings(const json& v);
Result<ShortcutBinding> decode_shortcut_binding(const json& v);
Result<DictationMacro> decode_dictation_macro(const json& v);
Result<OverlayPosition> decode_overlay_position(const json& v);
Result<OverlayVisibility> decode_overlay_visibility(const json& v);
Result<ModelUnloadTimeout> decode_model_unload_timeout(const json& v);

}  // namespace qh::settings
