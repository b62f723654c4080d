/*
 * Answers one automation command for a window of this process. The text before the first space
 * selects the verb, and the rest is the argument. Window-wide verbs are answered before any
 * control lookup. The other verbs look the control up by name and answer "1"/"0", a value, or "?"
 * when the control is missing or of the wrong kind.
 */
#include "platform/ui_kit/automation.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/text/text.h"
#include "platform/ui_kit/control.h"

namespace ui::internal {

bool AutomationEnabled() {
  // The environment is read once, so later changes are ignored; only the exact value "1" enables
  // automation.
  static const bool enabled = [] {
    const char* v = std::getenv("PLAYNOOK_UI_AUTOMATION");
    return v && std::string_view(v) == "1";
  }();
  return enabled;
}

std::string RunAutomationCommand(Window& window, std::string_view command) {
  const std::size_t space = command.find(' ');
  const std::string_view verb = command.substr(0, space);
  // Without a space the argument is empty. Otherwise it is everything after the first space,
  // including any further spaces.
  const std::string arg = space == std::string_view::npos ? std::string() : std::string(command.substr(space + 1));
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  if (verb == "size") return std::to_string(window.client_width()) + " " + std::to_string(window.client_height());
  if (verb == "paints") return std::to_string(window.paint_count());
  if (verb == "post_to_paint") {
    char buf[32];
    // An unparsable percentile reads as 0 through atof. The answer is printed with one decimal
    // place.
    std::snprintf(buf, sizeof buf, "%.1f", window.PostToPaintPercentile(std::atof(arg.c_str())));
    return buf;
  }
  if (verb == "shot") return flag(window.SaveScreenshot(arg));
  Control* control = window.FindControl(arg);
  if (!control) return "?";
  if (verb == "click") return flag(window.Click(control));
  if (verb == "text") return platform::text::WideToUtf8(control->GetText());
  if (verb == "visible") return flag(control->IsEffectivelyVisible());
  if (verb == "enabled") return flag(control->IsEnabled());
  if (verb == "selected") {
    // A control of another kind answers "?" instead of "0".
    auto* option = dynamic_cast<Option*>(control);
    return option ? flag(option->IsSelected()) : "?";
  }
  if (verb == "value") {
    auto* progress = dynamic_cast<Progress*>(control);
    return progress ? std::to_string(progress->GetValue()) : "?";
  }
  if (verb == "color") {
    char buf[16];
    // The colour is printed as eight uppercase hex digits, so opaque red (0xFFFF0000) prints
    // "FFFF0000".
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(control->text_color()));
    return buf;
  }
  return "?";
}

}  // namespace ui::internal
