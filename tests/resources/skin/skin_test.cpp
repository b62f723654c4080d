// The installer's skin: every layout loads, every control the windows look up is there with
// its kind, and each card and dialog draws as the committed reference pictures show.
// After an intended change of the skin, PLAYNOOK_UPDATE_REFERENCES=1 rewrites the references;
// look at them before committing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/resources/resources.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/skin_archive.h"
#include "tests/platform/ui_kit/ui_test_env.h"
#include "tests/support/scoped_machine.h"

namespace {

namespace fs = std::filesystem;
using ui::ControlKind;

// File names of the three layouts inside the skin archive; every test opens one of them through
// Open.
constexpr char kMainLayout[] = "cobblet_install_ui.xml";
constexpr char kMessageLayout[] = "cobblet_install_messagebox.xml";
constexpr char kFeedbackLayout[] = "cobblet_install_feedback_box.xml";

// A bare window that only names a class and a layout, so the kit builds the layout with no
// installer logic behind it.
class SkinWindow : public ui::Window {
 public:
  SkinWindow(std::string cls, std::string layout) : cls_(std::move(cls)), layout_(std::move(layout)) {}
  std::string GetWindowClassName() const override { return cls_; }
  std::string GetSkinFile() const override { return layout_; }

 private:
  std::string cls_, layout_;
};

std::unique_ptr<SkinWindow> Open(const std::string& layout) {
  // The class name carries the layout's name, so windows of different layouts get different
  // classes.
  auto w = std::make_unique<SkinWindow>("skin_test_" + layout, layout);
  ui::CreateParams params;
  params.title = L"墨帆玩舍";
  // A failed Create is reported with the window's error, but the window is still returned, so the
  // test goes on and the lookups after it report their own failures.
  EXPECT_TRUE(w->Create(params)) << w->error();
  return w;
}

// Looks up a control by name as type T and records a failure that carries the name when the
// control is absent; the pointer is returned either way.
template <class T>
T* Must(ui::Window& w, const char* name) {
  T* c = w.FindControl<T>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// What the installer window does to its start card after binding the controls.
void PrepareStartCard(ui::Window& w) {
  // The title tags are hidden and the minimise button gets 340 pixels of left padding. The
  // start-card test checks the result as the rectangle 606,16 to 622,32.
  Must<ui::Label>(w, "title_tag_label")->SetVisible(false);
  Must<ui::Button>(w, "mini_btn")->SetPadding({340, 16, 0, 0});
  Must<ui::Label>(w, "main_logo_tag_label")->SetVisible(false);
  // The main button's colours as the window sets them with its enabled state.
  auto* install = Must<ui::Button>(w, "install_btn");
  // Colours are written with alpha in the top byte, so both the enabled and the disabled text
  // colours are fully opaque.
  install->SetTextColor(0xFFFFFFFF);
  install->SetDisabledTextColor(0xFFFF9595);
}

void ShowCustomCard(ui::Window& w) {
  // The custom card makes the client area taller, from 480 to 596 pixels, the height the
  // custom-card test expects. The background changes, and the expand button takes its expand_up
  // images.
  w.ResizeClient(664, 596);
  Must<ui::Control>(w, "main_card")->SetBkImage(L"img/bkg_custom_install.png");
  auto* expand = Must<ui::Button>(w, "expand_btn");
  expand->SetNormalImage(L"img/expand_up_btn_normal.png");
  expand->SetHotImage(L"img/expand_up_btn_hover.png");
  expand->SetPushedImage(L"img/expand_up_btn_hover.png");
  Must<ui::Control>(w, "custom_install_card")->SetVisible(true);
  // Fixed sample texts keep the reference picture the same on every run.
  Must<ui::Edit>(w, "install_path_edit")->SetText(L"C:\\Program Files\\Playnook");
  Must<ui::Label>(w, "need_space_label")->SetText(L"所需剩余空间20.00 GB");
  Must<ui::Label>(w, "left_space_label")->SetText(L"可用空间120.50 GB");
}

// Switches from the start card to the installing card: both start-side cards are hidden and both
// installing cards shown. The first carousel picture is set, and the bar shows 9 percent.
void ShowInstallingCard(ui::Window& w) {
  Must<ui::Control>(w, "main_display_card")->SetVisible(false);
  Must<ui::Control>(w, "install_start_card")->SetVisible(false);
  Must<ui::Control>(w, "installing_display_card")->SetVisible(true);
  Must<ui::Control>(w, "installing_card")->SetVisible(true);
  Must<ui::Control>(w, "display_card")->SetBkImage(L"img/carousel_0.png");
  Must<ui::Label>(w, "installing_precent_label")->SetText(L"9.00% 正在下载虚拟化组件，请稍候...");
  Must<ui::Progress>(w, "installing_progress")->SetValue(9);
}

// Compares the window's drawing with the reference picture of that name in the directory
// PN_SKIN_REFERENCE_DIR.
void ExpectLooksLike(ui::Window& w, const std::string& name) {
  ui_test::ExpectLooksLike(w, PN_SKIN_REFERENCE_DIR, name);
}

// Each layout's own size before any card code changes it; the main window opens at 664 by 480 and
// grows only when the custom card is shown.
TEST(Skin, EveryLayoutLoadsWithItsSize) {
  struct Case {
    const char* layout;
    int w, h;
  } cases[] = {{kMainLayout, 664, 480}, {kMessageLayout, 464, 220}, {kFeedbackLayout, 474, 220}};
  for (const Case& c : cases) {
    auto w = Open(c.layout);
    EXPECT_EQ(w->client_width(), c.w) << c.layout;
    EXPECT_EQ(w->client_height(), c.h) << c.layout;
  }
}

// These are the names and kinds the installer's windows look up, and a name found with another
// kind fails just as a missing one does. The kinds matter where names mislead: agreement_label,
// policy_label, expand_label, feedback_label and diagnosis_label are all buttons.
TEST(Skin, EveryControlTheWindowsLookUpIsThereWithItsKind) {
  const std::vector<std::pair<const char*, ControlKind>> main_controls = {
      {"main_card", ControlKind::kVerticalLayout}, {"display_card", ControlKind::kVerticalLayout},
      {"title_bar", ControlKind::kHorizontalLayout}, {"title_tag_label", ControlKind::kLabel},
      {"service_notice_label", ControlKind::kLabel}, {"mini_btn", ControlKind::kButton},
      {"close_btn", ControlKind::kButton}, {"main_display_card", ControlKind::kVerticalLayout},
      {"main_logo_card", ControlKind::kHorizontalLayout}, {"main_logo_tag_label", ControlKind::kLabel},
      {"app_logo_card", ControlKind::kVerticalLayout}, {"app_label", ControlKind::kLabel},
      {"app_install_name_label", ControlKind::kLabel}, {"app_install_tips_label", ControlKind::kLabel},
      {"install_btn", ControlKind::kButton}, {"complete_btn", ControlKind::kButton},
      {"installing_display_card", ControlKind::kVerticalLayout}, {"carousel_card", ControlKind::kHorizontalLayout},
      {"carousel_0_btn", ControlKind::kButton}, {"carousel_1_btn", ControlKind::kButton},
      {"carousel_2_btn", ControlKind::kButton}, {"carousel_3_btn", ControlKind::kButton},
      {"install_start_card", ControlKind::kHorizontalLayout}, {"authorize_option", ControlKind::kOption},
      {"agreement_label", ControlKind::kButton}, {"policy_label", ControlKind::kButton},
      {"expand_btn", ControlKind::kButton}, {"expand_label", ControlKind::kButton},
      {"custom_install_card", ControlKind::kVerticalLayout}, {"browse_label", ControlKind::kLabel},
      {"browse_layout", ControlKind::kHorizontalLayout}, {"install_path_edit", ControlKind::kEdit},
      {"browse_btn", ControlKind::kButton}, {"disk_label", ControlKind::kLabel},
      {"space_info_layout", ControlKind::kHorizontalLayout}, {"need_space_label", ControlKind::kLabel},
      {"left_space_label", ControlKind::kLabel}, {"options_panel", ControlKind::kHorizontalLayout},
      {"start_menu_option", ControlKind::kOption}, {"desktop_link_option", ControlKind::kOption},
      {"auto_start_option", ControlKind::kOption}, {"installing_card", ControlKind::kVerticalLayout},
      {"installing_precent_label", ControlKind::kLabel}, {"feedback_icon", ControlKind::kButton},
      {"feedback_label", ControlKind::kButton}, {"installing_progress", ControlKind::kProgress},
      {"installing_brand_hint", ControlKind::kLabel}, {"install_complete_card", ControlKind::kVerticalLayout},
  };
  const std::vector<std::pair<const char*, ControlKind>> message_controls = {
      {"close_btn", ControlKind::kButton},     {"title_label", ControlKind::kLabel},
      {"content_label", ControlKind::kLabel},  {"feedback_icon", ControlKind::kButton},
      {"feedback_label", ControlKind::kButton}, {"confirm_btn", ControlKind::kButton},
      {"cancel_btn", ControlKind::kButton},
  };
  const std::vector<std::pair<const char*, ControlKind>> feedback_controls = {
      {"close_btn", ControlKind::kButton},        {"title_label", ControlKind::kLabel},
      {"content_label", ControlKind::kLabel},     {"diagnosis_option", ControlKind::kOption},
      {"diagnosis_label", ControlKind::kButton},  {"joinyalk_btn", ControlKind::kButton},
      {"forum_btn", ControlKind::kButton},
  };
  for (auto& [layout, controls] : {std::pair{kMainLayout, main_controls}, std::pair{kMessageLayout, message_controls},
                                   std::pair{kFeedbackLayout, feedback_controls}}) {
    auto w = Open(layout);
    for (auto& [name, kind] : controls) {
      ui::Control* c = w->FindControl(name);
      // ASSERT ends this test at the first missing control, so no later name or layout is checked
      // after it.
      ASSERT_NE(c, nullptr) << layout << ": " << name;
      EXPECT_EQ(c->kind(), kind) << layout << ": " << name;
    }
  }
}

TEST(Skin, EveryImageTheLayoutsAndWindowsNameIsInTheArchive) {
  // Image names without folder or extension; the loop adds img/ and .png, the form the layouts and
  // the window code use.
  const char* images[] = {
      "bkg_main", "bkg_custom_install", "bkg_message", "kivo_title", "kivo", "kivo_logo_tag_rozazi", "app_logo",
      "sdk_kivo", "minimum_btn_normal", "minimum_btn_hover", "close_btn_normal", "close_btn_hover",
      "main_btn_normal", "main_btn_hover", "main_btn_disable", "main_app_btn_normal", "main_app_btn_hover",
      "main_app_btn_disable", "carousel_enable_btn", "carousel_disable_btn", "carousel_0", "carousel_1",
      "carousel_2", "carousel_3", "normal_opt", "select_opt", "expand_down_btn_normal", "expand_down_btn_hover",
      "expand_up_btn_normal", "expand_up_btn_hover", "custom_install_edit", "browse_btn_normal",
      "browse_btn_hover", "disk_label_bkg", "feedback_icon", "process_normal", "process_light",
      "confirm_btn_normal", "confirm_btn_hover", "cancel_btn_normal", "cancel_btn_hover"};
  for (const char* image : images) EXPECT_TRUE(ui::SkinResourceExists(std::string("img/") + image + ".png")) << image;
  // The program icon is looked up among the program's resources by type ICON and name 101, apart
  // from the skin archive.
  EXPECT_TRUE(platform::resources::FindResource("ICON", "101").has_value());
}

TEST(Skin, StartCardGeometryAndPicture) {
  auto w = Open(kMainLayout);
  PrepareStartCard(*w);
  // The title row: the minimise button moves to where the title tag was.
  EXPECT_EQ(Must<ui::Button>(*w, "mini_btn")->rect(), (ui::Rect{606, 16, 622, 32}));
  EXPECT_EQ(Must<ui::Button>(*w, "close_btn")->rect(), (ui::Rect{638, 16, 654, 32}));
  EXPECT_EQ(Must<ui::Button>(*w, "install_btn")->rect(), (ui::Rect{258, 284, 406, 326}));
  EXPECT_EQ(Must<ui::Option>(*w, "authorize_option")->rect(), (ui::Rect{32, 430, 48, 446}));
  EXPECT_EQ(Must<ui::Button>(*w, "expand_btn")->rect(), (ui::Rect{522, 431, 538, 447}));
  EXPECT_EQ(Must<ui::Button>(*w, "expand_label")->rect(), (ui::Rect{546, 427, 640, 449}));
  // The picture is taken after PrepareStartCard, so it shows the card as the installer leaves it,
  // with the tags hidden.
  ExpectLooksLike(*w, "start_card");

  // The start card of an app install: the app's logo area replaces the product's.
  Must<ui::Control>(*w, "main_logo_card")->SetVisible(false);
  Must<ui::Control>(*w, "app_logo_card")->SetVisible(true);
  Must<ui::Label>(*w, "app_install_name_label")->SetText(L"星际远航");
  Must<ui::Label>(*w, "app_install_tips_label")->SetText(L"安装墨帆玩舍，在电脑端使用星际远航");
  Must<ui::Option>(*w, "authorize_option")->Selected(true, false);
  auto* install = Must<ui::Button>(*w, "install_btn");
  install->SetEnabled(true);
  install->SetNormalImage(L"img/main_app_btn_normal.png");
  install->SetTextColor(0xFFFFFFFF);
  // With the app logo area shown in place of the product's, the button sits 28 pixels lower, at
  // top 312 instead of 284.
  install->SetTextPadding({25, 0, 0, 0});
  EXPECT_EQ(install->rect(), (ui::Rect{258, 312, 406, 354}));
  ExpectLooksLike(*w, "start_card_app");
}

TEST(Skin, CustomCardGeometryAndPicture) {
  auto w = Open(kMainLayout);
  PrepareStartCard(*w);
  ShowCustomCard(*w);
  // The layout follows the new size: the path row and the options now lie below the old 480-pixel
  // bottom.
  EXPECT_EQ(w->client_height(), 596);
  EXPECT_EQ(Must<ui::Edit>(*w, "install_path_edit")->rect(), (ui::Rect{32, 491, 532, 523}));
  EXPECT_EQ(Must<ui::Button>(*w, "browse_btn")->rect(), (ui::Rect{538, 491, 630, 523}));
  EXPECT_EQ(Must<ui::Label>(*w, "disk_label")->rect(), (ui::Rect{48, 497, 88, 519}));
  EXPECT_EQ(Must<ui::Option>(*w, "auto_start_option")->rect().top, 562);
  ExpectLooksLike(*w, "custom_card");

  // Hiding the browse row and the option row moves what follows up.
  Must<ui::Control>(*w, "browse_label")->SetVisible(false);
  Must<ui::Control>(*w, "browse_layout")->SetVisible(false);
  // Hidden children take no room in their layout, so the space row moves into the place the browse
  // rows had.
  EXPECT_EQ(Must<ui::Label>(*w, "need_space_label")->rect().top, 469);
  Must<ui::Control>(*w, "options_panel")->SetVisible(false);
  // A hidden option row may keep its old rectangle, so either an empty rectangle or an invisible
  // ancestor counts.
  EXPECT_TRUE(Must<ui::Option>(*w, "auto_start_option")->rect().empty() ||
              !Must<ui::Option>(*w, "auto_start_option")->IsEffectivelyVisible());
}

TEST(Skin, InstallingCardGeometryAndPicture) {
  auto w = Open(kMainLayout);
  PrepareStartCard(*w);
  ShowInstallingCard(*w);
  // The four carousel dots are 12 pixels wide and 13 apart, so dot 0 starts at 305 and dot 3 at
  // 305 + 3 × 13 = 344.
  EXPECT_EQ(Must<ui::Button>(*w, "carousel_0_btn")->rect(), (ui::Rect{305, 332, 317, 344}));
  EXPECT_EQ(Must<ui::Button>(*w, "carousel_3_btn")->rect(), (ui::Rect{344, 332, 356, 344}));
  EXPECT_EQ(Must<ui::Progress>(*w, "installing_progress")->rect(), (ui::Rect{32, 417, 632, 423}));
  ExpectLooksLike(*w, "installing_card");

  // The error display of a failed install: a text colour without alpha still draws.
  auto* label = Must<ui::Label>(*w, "installing_precent_label");
  label->SetText(L"网络下载失败，请检查网络后重新安装[2]");
  label->SetTextColor(0x00FF3F3F);
  ExpectLooksLike(*w, "installing_card_error");
}

TEST(Skin, MessageBoxWithTwoButtonsAndWithOne) {
  auto w = Open(kMessageLayout);
  Must<ui::Label>(*w, "title_label")->SetText(L"退出安装");
  Must<ui::Label>(*w, "content_label")->SetText(L"确定要退出安装墨帆玩舍程序吗？");
  Must<ui::Button>(*w, "confirm_btn")->SetText(L"退出");
  Must<ui::Button>(*w, "cancel_btn")->SetText(L"取消");
  // Confirm and cancel are each 112 by 40 with 8 pixels between them, and cancel ends 20 pixels
  // short of the 464-pixel width.
  EXPECT_EQ(Must<ui::Button>(*w, "confirm_btn")->rect(), (ui::Rect{212, 164, 324, 204}));
  EXPECT_EQ(Must<ui::Button>(*w, "cancel_btn")->rect(), (ui::Rect{332, 164, 444, 204}));
  ExpectLooksLike(*w, "messagebox_quit");

  // A second window of the same layout, so the one-button box starts from the layout's own state
  // and not from the first box's changes.
  auto tip = Open(kMessageLayout);
  Must<ui::Label>(*tip, "title_label")->SetText(L"安装建议");
  Must<ui::Label>(*tip, "content_label")
      ->SetText(L"该目录所在的D盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）");
  Must<ui::Button>(*tip, "confirm_btn")->SetText(L"确定");
  Must<ui::Button>(*tip, "cancel_btn")->SetVisible(false);
  Must<ui::Button>(*tip, "confirm_btn")->SetPadding({196, 0, 0, 0});
  EXPECT_EQ(Must<ui::Button>(*tip, "confirm_btn")->rect(), (ui::Rect{322, 164, 434, 204}));
  ExpectLooksLike(*tip, "messagebox_tip");
}

TEST(Skin, FeedbackBox) {
  auto w = Open(kFeedbackLayout);
  // The diagnosis option comes selected from the layout itself, since no code touches it before
  // this check.
  EXPECT_TRUE(Must<ui::Option>(*w, "diagnosis_option")->IsSelected());
  EXPECT_EQ(Must<ui::Button>(*w, "joinyalk_btn")->rect(), (ui::Rect{220, 164, 332, 204}));
  ExpectLooksLike(*w, "feedback_box");
}

}  // namespace

// Starts the kit with the program's skin before any test, and returns 1 without running tests if
// that fails. The kit is shut down after all tests, and the tests' result becomes the exit code.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!ui_test::StartKitWithProgramSkin()) return 1;
  int rc = RUN_ALL_TESTS();
  ui::Shutdown();
  return rc;
}
