#pragma once
// Named OS threads for media work. Linux keeps at most 15 characters of a thread's name, so
// the OS gets the name cut to 15 while logs keep the full name.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tovanel::core {

inline constexpr std::size_t os_thread_name_max = 15;

// The name the OS is given for `name`: at most 15 bytes, never cutting a UTF-8 character.
std::string os_thread_name(std::string_view name);

// The full name of the calling thread as given to `spawn_named` (empty for other threads).
const std::string& current_thread_name();

// Names the calling thread (full name for logs, cut name for the OS).
void set_current_thread_name(std::string_view name);

// Starts a detached thread that runs `fn` under `name`. Such threads end by themselves when
// their queue closes or their stop flag is set; nothing joins them.
void spawn_named(std::string name, std::function<void()> fn);

// Starts a joinable thread under `name`, for owners that wait for their thread to end.
std::thread start_named(std::string name, std::function<void()> fn);

}  // namespace tovanel::core
