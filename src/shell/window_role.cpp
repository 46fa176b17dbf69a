#include "shell/window_role.hpp"

#include "shell/ui_test.hpp"
#include "ui/window.hpp"

#include <optional>
#include <utility>

namespace tovanel::shell {

core::Status run_window_role(RoleContext& context) {
  std::optional<ui::UiTestOptions> ui_test;
  if (context.cli.command)
    if (const auto* args = std::get_if<command::UiTest>(&*context.cli.command)) {
      auto options = ui_test_options(*args);
      if (!options) return std::move(options).error();
      ui_test = std::move(*options);
    }
  return ui::run_window(std::move(context.runtime),
                        ui::WindowStart{context.cli.server, context.cli.name, std::move(ui_test)});
}

}  // namespace tovanel::shell
