// Start-up's window-kit steps on the offscreen kit: the skin archive from the program's
// resources, and the existing-install dialog with the other installer's window brought up.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/skin_archive.h"
#include "platform/ui_kit/window_finder.h"
#include "src/boot/window_kit.h"
#include "src/common/base/multi_inst.h"
#include "src/common/report/reporter.h"
#include "src/global_config.h"
#include "src/wrapper/tiny_message_box.h"
#include "tests/common/report/recording_sdk.h"
#include "tests/platform/ui_kit/ui_test_env.h"

namespace {

using cobblet_report::Reporter;

// Stands in for the first installer's window.
class InstallWindowStandIn : public ui::Window {
 public:
  // The same class and layout as the installer's main window, so the dialog step finds this window
  // as the other installer's.
  std::string GetWindowClassName() const override { return "cobblet_install"; }
  std::string GetSkinFile() const override { return "cobblet_install_ui.xml"; }
};

// One run of the existing-install dialog: the SDK product name it is given, the title and content
// the box must show, and whether an installer window exists to bring up.
struct ExistingCase {
  const char* name;
  const char* sdk_product;
  const wchar_t* title;
  const wchar_t* content;
  bool other_window;
};

void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

class ExistingInstall : public testing::TestWithParam<ExistingCase> {
 protected:
  RecordedProduct product_;
  // A reference into product_ that lives as long as the fixture; it is declared after product_, so
  // it binds to a member that is already built.
  const std::shared_ptr<RecordingSdk>& sdk_ = product_.sdk;
};

TEST_P(ExistingInstall, DialogTextsThenTheOtherWindowInFront) {
  const ExistingCase& c = GetParam();
  InstallWindowStandIn other;
  if (c.other_window) {
    ui::CreateParams params;
    params.title = L"墨帆玩舍";
    ASSERT_TRUE(other.Create(params)) << other.error();
    // Minimised first, so the checks after the dialog show the window was restored and not merely
    // left open.
    other.Minimize();
  }
  bool seen = false;
  // seen is checked right after the dialog call returns, so this posted task must run while the
  // dialog is up. It inspects the box and clicks confirm.
  ui::PostTask([&] {
    auto handle = ui::FindWindowByClass(TinyMessageBox::kClassName);
    ui::Window* box = handle ? ui::WindowFromHandle(*handle) : nullptr;
    ASSERT_NE(box, nullptr);
    seen = true;
    EXPECT_EQ(box->FindControl<ui::Label>("title_label")->GetText(), c.title);
    EXPECT_EQ(box->FindControl<ui::Label>("content_label")->GetText(), c.content);
    EXPECT_EQ(box->FindControl<ui::Button>("confirm_btn")->GetText(), L"确认");
    EXPECT_FALSE(box->FindControl<ui::Button>("cancel_btn")->IsVisible());
    // The other installer's window comes up only after the dialog.
    EXPECT_EQ(other.raise_count(), 0);
    EXPECT_TRUE(box->Click("confirm_btn"));
  });
  ShowExistingInstallDialog(c.sdk_product);
  EXPECT_TRUE(seen);
  // Runs pending work before the window checks, since bringing the window up may finish after the
  // dialog call returns.
  ui::RunUntilIdle();
  if (c.other_window) {
    EXPECT_TRUE(other.IsWindowVisible());
    EXPECT_FALSE(other.IsMinimized());
    EXPECT_EQ(other.raise_count(), 1);
    other.Close(1);
    ui::RunUntilIdle();
  }
  ASSERT_FALSE(sdk_->Events().empty());
  for (const auto& e : sdk_->Events()) {
    EXPECT_EQ(e.params.at("card_id"), "existing_install_card");
    EXPECT_EQ(e.params.at("source_card_id"), "none_card");
  }
}

// An empty product name and one that differs only in letter case both get the default texts. Only
// the exact engine name gets the engine texts, so the match is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    SdkProduct, ExistingInstall,
    testing::Values(ExistingCase{"default", "", L"下载提示", L"检测到有另一安装进程运行中。", true},
                    ExistingCase{"engine", "Quillbay", L"提示", L"检测到星仓引擎已在运行中，请稍候", true},
                    ExistingCase{"other_letter_case", "QUILLBAY", L"下载提示", L"检测到有另一安装进程运行中。", true},
                    ExistingCase{"no_other_window", "", L"下载提示", L"检测到有另一安装进程运行中。", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!ui_test::StartKit()) {
    std::fprintf(stderr, "window kit: %s\n", ui::InitializeError().c_str());
    return 1;
  }
  // Start-up's own step gives the kit the program's skin.
  if (ui::HasSkinArchive()) return 2;
  PrepareWindowKit();
  if (!ui::HasSkinArchive() || !ui::SkinResourceExists("cobblet_install_messagebox.xml")) {
    std::fprintf(stderr, "start-up gave the kit no skin\n");
    return 1;
  }
  const int rc = RUN_ALL_TESTS();
  ui::Shutdown();
  return rc;
}
