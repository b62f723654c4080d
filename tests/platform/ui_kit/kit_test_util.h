// Helpers of the window-kit tests: the test skin and a window that records what it gets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/skin_archive.h"
#include "platform/ui_kit/window.h"

namespace ui_test {

// Loads the test skin (layouts "test.xml", "dialog.xml", "bad.xml" and a few images).
void LoadTestSkin();

// Counts live payload objects, so tests see that every payload is freed.
struct Tracked {
  // Every constructor, copy and move included, adds one and the destructor subtracts one. So the
  // count is back to zero only once every copy has been destroyed.
  static std::atomic<int> live;
  int value = 0;
  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(const Tracked& o) : value(o.value) { ++live; }
  // A move counts as a new object because the moved-from one is still destroyed later.
  Tracked(Tracked&& o) noexcept : value(o.value) { ++live; }
  ~Tracked() { --live; }
};

class TestWindow : public ui::Window {
 public:
  explicit TestWindow(std::string layout = "test.xml", std::string cls = "ui_kit_test")
      : layout_(std::move(layout)), cls_(std::move(cls)) {}
  std::string GetWindowClassName() const override { return cls_; }
  std::string GetSkinFile() const override { return layout_; }
  void Notify(ui::Notification& n) override {
    // The entry has the form "type:sender", for example "click:a". For a clicked Option the state
    // before the toggle is added, as in "click:opt:was_clear".
    std::string entry = std::string(n.type) + ":" + n.sender_name;
    if (n.type == ui::kNotifyTimer) entry += ":" + std::to_string(n.timer_id);
    if (auto* o = dynamic_cast<ui::Option*>(n.sender); o && n.type == ui::kNotifyClick)
      entry += o->IsSelected() ? ":was_selected" : ":was_clear";
    events.push_back(entry);
    if (on_notify) on_notify(n);
  }
  bool OnCloseRequest(int code) override {
    close_requests.push_back(code);
    // Returning true lets the window close. With refuse_close = 1 the first call decrements it to
    // 0, which is not below 0, so it returns false and the window stays. The second call sees 0
    // and returns true.
    return refuse_close == 0 || --refuse_close < 0;
  }
  bool HandleCustomMessage(unsigned msg, ui::Payload& payload) override {
    // -1 marks a message whose payload holds no Tracked, as in the {kWmUser + 20, -1} the
    // cross-process test expects.
    int value = -1;
    if (auto* t = payload.Get<Tracked>()) value = t->value;
    messages.emplace_back(msg, value);
    if (on_message) on_message(msg);
    return true;
  }

  bool Open(ui::WindowHandle parent = 0) {
    ui::CreateParams p;
    p.parent = parent;
    p.title = L"test";
    // On failure the window's error() text is attached to the test failure.
    bool ok = Create(p);
    EXPECT_TRUE(ok) << error();
    return ok;
  }

  std::vector<std::string> events;
  std::vector<std::pair<unsigned, int>> messages;
  std::vector<int> close_requests;
  int refuse_close = 0;
  std::function<void(ui::Notification&)> on_notify;
  std::function<void(unsigned)> on_message;

 private:
  std::string layout_, cls_;
};

}  // namespace ui_test
