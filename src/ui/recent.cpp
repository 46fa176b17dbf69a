/*
 * Keeps the list of recent computers in order of use, replacing a computer's old entry with a new
 * one at the front.
 */
#include "ui/recent.hpp"

#include <algorithm>
#include <chrono>

namespace tovanel::ui {

std::string_view system_label(std::string_view os) {
  if (os == "windows") return "Windows";
  if (os == "macos") return "Mac";
  if (os == "linux") return "Linux";
  return "Computer";
}

std::vector<RecentPc>::iterator find_recent(std::vector<RecentPc>& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const RecentPc& pc) { return pc.id == id; });
}

void remember_recent(std::vector<RecentPc>& list, const std::string& id,
                     const std::optional<std::string>& name, const std::string& os, std::uint64_t now) {
  // Without a given name, a "macos" computer is called "Mac".
  RecentPc entry{id, name.value_or(std::string(system_label(os))), os, now, false};
  // The kept name is copied before the erase, and the erase comes before the insert, which would
  // make the iterator invalid.
  if (auto found = find_recent(list, id); found != list.end()) {
    if (found->renamed) {
      entry.name = found->name;
      entry.renamed = true;
    }
    list.erase(found);
  }
  list.insert(list.begin(), std::move(entry));
  if (list.size() > MAX_RECENT) list.resize(MAX_RECENT);
}

std::uint64_t seconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count would turn into a huge number in the unsigned type.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace tovanel::ui
