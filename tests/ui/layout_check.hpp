#pragma once
// What a window at a given size must hold to: every control (button, field, pill) lies inside the
// window and inside the visible area it was laid out in (a card's inner edge, a panel's margin),
// and no two controls cover each other. Used on the controls that frames record and on those the
// self-test prints.

#include <algorithm>
#include <string>
#include <vector>

namespace tovanel::uitest {

struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
};

struct PlacedControl {
  std::string label;
  Box rect;
  Box area;
};

// Each fault as a sentence; none when the layout holds. Half a point is allowed for rounding. A
// control partly scrolled out of its area counts with its visible part only.
inline std::vector<std::string> layout_faults(const std::vector<PlacedControl>& controls, float width,
                                              float height) {
  constexpr float SLACK = 0.5f;
  const auto describe = [](const PlacedControl& c) {
    return "\"" + c.label + "\" (" + std::to_string(c.rect.x0) + ", " + std::to_string(c.rect.y0) + ")-(" +
           std::to_string(c.rect.x1) + ", " + std::to_string(c.rect.y1) + ")";
  };
  std::vector<std::string> faults;
  std::vector<Box> visible;
  for (const PlacedControl& c : controls) {
    if (c.rect.x0 < c.area.x0 - SLACK || c.rect.x1 > c.area.x1 + SLACK)
      faults.push_back(describe(c) + " runs out of its area (" + std::to_string(c.area.x0) + " to " +
                       std::to_string(c.area.x1) + ")");
    const Box shown{c.rect.x0, std::max(c.rect.y0, c.area.y0), c.rect.x1, std::min(c.rect.y1, c.area.y1)};
    visible.push_back(shown);
    if (shown.height() <= 0) continue;
    if (shown.x0 < -SLACK || shown.y0 < -SLACK || shown.x1 > width + SLACK || shown.y1 > height + SLACK)
      faults.push_back(describe(c) + " runs out of the window");
  }
  for (std::size_t i = 0; i < controls.size(); ++i)
    for (std::size_t j = i + 1; j < controls.size(); ++j) {
      const Box& a = visible[i];
      const Box& b = visible[j];
      const float w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
      const float h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
      if (w > SLACK && h > SLACK)
        faults.push_back(describe(controls[i]) + " overlaps " + describe(controls[j]));
    }
  return faults;
}

}  // namespace tovanel::uitest
