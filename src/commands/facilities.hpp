#pragma once
// The shell's facility commands that the pages call ("plugin:<facility>|<command>"). The shell has
// already checked the capability list for the calling window; each command here applies the scopes
// the list admitted (addresses of the opener and of HTTP) and acts only on the calling window.
//
//   plugin:app|version                  -> the application version
//   plugin:clipboard-manager|write_text {text}
//   plugin:opener|open_url              {url}   https and mailto addresses only
//   plugin:store|load                   {path}  -> a store id (read-only access for the pages)
//   plugin:store|get                    {rid, key} -> [value, exists]
//   plugin:window|set_size              {width, height} (logical pixels)
//   plugin:window|inner_size            -> {width, height} (physical pixels)
//   plugin:window|scale_factor          -> number
//   plugin:window|is_maximized, plugin:window|is_minimized -> boolean
//   plugin:window|current_monitor       -> {name, position, size, scaleFactor} or null
//   plugin:http|fetch                   {method, url, headers, body, connectTimeout, timeout}
//                                       -> {status, url, headers, body}
#include "commands/dispatcher.hpp"

namespace qh::commands {

void register_facility_commands(CommandTable& table);

}  // namespace qh::commands
