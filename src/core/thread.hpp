#pragma once

#include <functional>
#include <string_view>
#include <thread>

namespace qh {

// Starts a dedicated thread with a recognisable name (the system keeps 15 characters).
std::jthread spawn_named_thread(std::string_view name, std::function<void(std::stop_token)> body);

// Names the calling thread.
void set_current_thread_name(std::string_view name);

}  // namespace qh
