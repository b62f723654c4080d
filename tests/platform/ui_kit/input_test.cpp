// Clicks: by name and by real mouse events; option boxes; disabled, hidden and blocked controls.
#include <SDL.h>
#include <gtest/gtest.h>

#include "platform/ui_kit/kit_internal.h"
#include "tests/platform/ui_kit/kit_test_util.h"

namespace ui_test {
namespace {

TEST(Click, NotifiesWithTheSenderAndOptionsToggleAfterwards) {
  LoadTestSkin();
  TestWindow w;
  ASSERT_TRUE(w.Open());
  auto* opt = w.FindControl<ui::Option>("opt");
  EXPECT_TRUE(w.Click("a"));
  EXPECT_TRUE(w.Click("opt"));
  EXPECT_TRUE(opt->IsSelected());
  EXPECT_TRUE(w.Click("opt"));
  EXPECT_FALSE(opt->IsSelected());
  // Selected() with notify tells the window; without it stays quiet.
  opt->Selected(true, false);
  opt->Selected(false, true);
  EXPECT_EQ(w.events, (std::vector<std::string>{"click:a", "click:opt:was_clear", "selectchanged:opt",
                                                "click:opt:was_selected", "selectchanged:opt", "selectchanged:opt"}));
}

TEST(Click, NothingHappensOnDisabledHiddenOrPlainControls) {
  LoadTestSkin();
  TestWindow w;
  ASSERT_TRUE(w.Open());
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"disabled_btn", [] {}},
      {"b", [] {}},  // a label takes no clicks
      {"no_such_control", [] {}},
      {"a", [&] { w.FindControl("a")->SetVisible(false); }},
      {"c", [&] { w.FindControl("row")->SetVisible(false); }},
      {"opt", [&] { w.FindControl("opt")->SetEnabled(false); }},
  };
  for (Case& c : cases) {
    c.prepare();
    EXPECT_FALSE(w.Click(c.name)) << c.name;
  }
  EXPECT_TRUE(w.events.empty());
  EXPECT_FALSE(w.FindControl<ui::Option>("opt")->IsSelected());
}

TEST(Click, RealMouseEventsClickAndTrackHover) {
  LoadTestSkin();
  TestWindow w;
  ASSERT_TRUE(w.Open());
  w.ShowWindow(true);
  ui::RunUntilIdle();
  auto send = [&](Uint32 type, int x, int y) {
    SDL_Event e{};
    e.type = type;
    const Uint32 window_id = w.native()->sdl_id;
    if (type == SDL_MOUSEMOTION) {
      e.motion.windowID = window_id;
      e.motion.x = x;
      e.motion.y = y;
    } else {
      e.button.windowID = window_id;
      e.button.button = SDL_BUTTON_LEFT;
      e.button.x = x;
      e.button.y = y;
    }
    SDL_PushEvent(&e);
    ui::RunUntilIdle();
  };
  auto* a = w.FindControl<ui::Button>("a");
  send(SDL_MOUSEMOTION, 20, 20);
  EXPECT_TRUE(a->is_hot());
  send(SDL_MOUSEBUTTONDOWN, 20, 20);
  EXPECT_TRUE(a->is_pushed());
  send(SDL_MOUSEBUTTONUP, 20, 20);
  EXPECT_FALSE(a->is_pushed());
  // Pressed on one control, released on another: no click.
  send(SDL_MOUSEBUTTONDOWN, 20, 20);
  send(SDL_MOUSEBUTTONUP, 170, 20);
  // The floating button lies over the label: it takes the click.
  send(SDL_MOUSEBUTTONDOWN, 160, 15);
  send(SDL_MOUSEBUTTONUP, 160, 15);
  EXPECT_EQ(w.events, (std::vector<std::string>{"click:a", "click:f"}));
}

}  // namespace
}  // namespace ui_test
