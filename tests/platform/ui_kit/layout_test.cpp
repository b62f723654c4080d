// Layouts, colours, text breaking, images and pictures of the window kit.
#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/ui_kit/color.h"
#include "platform/ui_kit/kit_internal.h"
#include "platform/ui_kit/text_layout.h"
#include "tests/platform/ui_kit/kit_test_util.h"
#include "tests/platform/ui_kit/test_skin.h"
#include "tests/support/scoped_machine.h"

namespace ui_test {
namespace {

using ui::Rect;

// Each case pairs a colour string from a layout with the ARGB value ParseColor must give, or
// nullopt for a refusal. Six hex digits get an opaque alpha (#858585 becomes 0xFF858585), and
// eight keep their own (0x00FF3F3F stays transparent). A # prefix, a 0x prefix or none is
// accepted, and surrounding spaces are trimmed. Five or nine digits, non-hex letters, an empty
// string and a bare # are refused.
TEST(Color, ParsesTheLayoutForms) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"#FF9595", 0xFFFF9595u},     {"#ff333333", 0xFF333333u}, {"ff43414c", 0xFF43414Cu},
      {"0xffffffff", 0xFFFFFFFFu},  {"0x00FF3F3F", 0x00FF3F3Fu}, {"#858585", 0xFF858585u},
      {" #A1A0A6 ", 0xFFA1A0A6u},   {"#12345", std::nullopt},   {"#GG0000", std::nullopt},
      {"", std::nullopt},           {"#", std::nullopt},        {"0x123456789", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::ParseColor(c.text), c.want) << c.text;
}

TEST(BreakLines, SuitsChineseAndLatinText) {
  // Every character measures 10 pixels, so a width of 40 fits four characters; the first case
  // splits ten characters into lines of 4, 4 and 2.
  auto measure = [](std::wstring_view s) { return static_cast<int>(s.size()) * 10; };
  struct Case {
    std::wstring text;
    int width;
    std::vector<std::wstring> want;
  } cases[] = {
      // Between any two CJK characters.
      {L"当前设备无法运行软件", 40, {L"当前设备", L"无法运行", L"软件"}},
      // A Latin word stays whole; the space at the break disappears.
      {L"该盘不是 NTFS 格式", 60, {L"该盘不是", L"NTFS 格", L"式"}},
      // Closing punctuation never starts a line: it goes with the character before.
      {L"请重新安装，错误码", 50, {L"请重新安", L"装，错误码"}},
      // Opening punctuation never ends a line.
      {L"建议选择（NTFS）", 60, {L"建议选择", L"（NTFS）"}},
      // Explicit line breaks, and a word wider than the line is cut.
      {L"ab\ncd", 100, {L"ab", L"cd"}},
      {L"abcdefgh", 30, {L"abc", L"def", L"gh"}},
      {L"", 30, {L""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::BreakLines(c.text, c.width, measure), c.want) << c.width;
}

// Rects are {left, top, right, bottom}, as HasRedText below reads them. The expected rects trace
// the test skin's 200 by 100 client area. The row spans y 10..40 and holds a, b and c side by
// side. f sits at 150..170 over b and c without moving them. The controls below follow one after
// another, and rest takes what is left down to y 100.
TEST(Layout, StacksStretchesAndFloats) {
  LoadTestSkin();
  TestWindow w;
  ASSERT_TRUE(w.Open());
  EXPECT_EQ(w.FindControl("row")->rect(), (Rect{0, 10, 200, 40}));
  EXPECT_EQ(w.FindControl("a")->rect(), (Rect{5, 10, 55, 40}));
  EXPECT_EQ(w.FindControl("b")->rect(), (Rect{55, 10, 155, 40}));
  EXPECT_EQ(w.FindControl("c")->rect(), (Rect{155, 10, 195, 40}));
  EXPECT_EQ(w.FindControl("f")->rect(), (Rect{150, 10, 170, 30}));
  EXPECT_EQ(w.FindControl("text_label")->rect(), (Rect{0, 40, 200, 60}));
  EXPECT_EQ(w.FindControl("opt")->rect(), (Rect{0, 60, 16, 76}));
  EXPECT_EQ(w.FindControl("disabled_btn")->rect(), (Rect{0, 76, 200, 86}));
  EXPECT_EQ(w.FindControl("rest")->rect(), (Rect{0, 86, 200, 100}));
}

TEST(Layout, ReflowsWhenAControlHidesOrTheWindowResizes) {
  LoadTestSkin();
  TestWindow w;
  ASSERT_TRUE(w.Open());
  // Hiding a gives its room to b: b's left edge moves to 0 while its right edge stays at 155.
  w.FindControl("a")->SetVisible(false);
  EXPECT_EQ(w.FindControl("b")->rect(), (Rect{0, 10, 155, 40}));
  EXPECT_FALSE(w.FindControl("a")->IsEffectivelyVisible());
  w.FindControl("a")->SetVisible(true);
  w.FindControl("text_label")->SetVisible(false);
  // With text_label (20 pixels tall) hidden, opt moves up from y 60 to 40.
  EXPECT_EQ(w.FindControl("opt")->rect(), (Rect{0, 40, 16, 56}));
  // A resize by the program is never clamped, and the stretching controls follow it.
  w.ResizeClient(300, 700);
  EXPECT_EQ(w.client_height(), 700);
  // Widening from 200 to 300 adds 100 pixels, all taken by b (right edge 155 to 255). rest runs
  // from 66 (40, plus 16 for opt, plus 10 for disabled_btn) to the new bottom, 700.
  EXPECT_EQ(w.FindControl("b")->rect(), (Rect{55, 10, 255, 40}));
  EXPECT_EQ(w.FindControl("rest")->rect(), (Rect{0, 66, 300, 700}));
  w.FindControl("a")->SetPadding({25, 0, 0, 0});
  // With a's left padding set to 25, b now starts at 75, 20 pixels later than the 55 it had
  // before.
  EXPECT_EQ(w.FindControl("b")->rect(), (Rect{75, 10, 255, 40}));
  // Hiding a container hides what it holds.
  w.FindControl("row")->SetVisible(false);
  EXPECT_FALSE(w.FindControl("c")->IsEffectivelyVisible());
}

// FindControl<T> yields null when the named control is not of kind T, so a wrong kind reads the
// same as a missing name; an empty name finds nothing.
TEST(Layout, LookupByNameChecksTheKind) {
  LoadTestSkin();
  TestWindow w;
  ASSERT_TRUE(w.Open());
  EXPECT_NE(w.FindControl<ui::Option>("opt"), nullptr);
  EXPECT_NE(w.FindControl<ui::Button>("opt"), nullptr);  // an option box is a button
  EXPECT_EQ(w.FindControl<ui::Progress>("opt"), nullptr);
  EXPECT_EQ(w.FindControl<ui::Label>("row"), nullptr);
  EXPECT_EQ(w.FindControl("no_such_control"), nullptr);
  EXPECT_EQ(w.FindControl(""), nullptr);
}

TEST(Layout, ProgressIgnoresValuesOutOfRange) {
  // Values below 0 or above 100 are dropped and the last good value, 50, stays; 100 itself is
  // accepted.
  ui::Progress p;
  p.SetValue(50);
  for (int bad : {-1, 101, 1000}) p.SetValue(bad);
  EXPECT_EQ(p.GetValue(), 50);
  p.SetValue(100);
  EXPECT_EQ(p.GetValue(), 100);
}

TEST(Skin, MissingOrBrokenSkinFailsCleanly) {
  // With no archive loaded, Create fails before any window exists: the error is set, IsClosed
  // holds, and Close returns false.
  ui::UnloadSkinArchive();
  EXPECT_FALSE(ui::HasSkinArchive());
  TestWindow w;
  ui::CreateParams p;
  EXPECT_FALSE(w.Create(p));
  EXPECT_EQ(w.error(), "no skin archive loaded");
  EXPECT_TRUE(w.IsClosed());
  EXPECT_FALSE(w.Close(1));

  // This buffer starts with the zip signature but is not an archive. Both it and an empty span are
  // refused, and no archive stays loaded.
  const std::string garbage = "PK\x03\x04 not really a zip";
  EXPECT_FALSE(ui::LoadSkinArchive(std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size())));
  EXPECT_FALSE(ui::LoadSkinArchive({}));
  EXPECT_FALSE(ui::HasSkinArchive());

  LoadTestSkin();
  // Skin lookups ignore case, take backslashes as slashes and drop a leading ./, as these lookups
  // show.
  EXPECT_TRUE(ui::SkinResourceExists("IMG\\Blue.PNG"));
  EXPECT_TRUE(ui::SkinResourceExists("./img/blue.png"));
  EXPECT_FALSE(ui::SkinResourceExists("img/red.png"));
  TestWindow missing("nope.xml");
  EXPECT_FALSE(missing.Create(p));
  EXPECT_EQ(missing.error(), "layout nope.xml not in the skin");
  // bad.xml is in the test skin and fails on a colour; only the word colour is checked in its
  // message.
  TestWindow bad("bad.xml");
  EXPECT_FALSE(bad.Create(p));
  EXPECT_NE(bad.error().find("colour"), std::string::npos) << bad.error();
}

// Each fault of a layout fails the window with a message that names it; a layout with every
// window attribute and a font builds.
TEST(Skin, LayoutFaultsAreNamed) {
  struct Case {
    const char* layout;
    const char* error;  // empty: the window opens
  } cases[] = {
      {"<Window size=", "layout is not valid XML"},
      {"<Layout/>", "layout has no <Window> element"},
      {"<Window><Label/></Window>", "Window has no size"},
      {R"(<Window size="0,10"><Label/></Window>)", "bad Window size"},
      {R"(<Window size="10,10" caption="1,2"><Label/></Window>)", "bad Window caption"},
      {R"(<Window size="10,10" roundcorner="-1,2"><Label/></Window>)", "bad Window roundcorner"},
      {R"(<Window size="10,10" showshadow="yes"><Label/></Window>)", "bad Window showshadow"},
      {R"(<Window size="10,10" shadowsize="-3"><Label/></Window>)", "bad Window shadowsize"},
      {R"(<Window size="10,10" shadowcolor="#12"><Label/></Window>)", "bad Window shadowcolor"},
      {R"(<Window size="10,10" colour="red"><Label/></Window>)", "unknown Window attribute colour"},
      {R"(<Window size="10,10"><Font size="12"/><Label/></Window>)", "Font needs an id and a size"},
      {R"(<Window size="10,10"><Font id="1" size="12" italic="true"/><Label/></Window>)",
       "unknown Font attribute italic"},
      {R"(<Window size="10,10"><Label/><Label/></Window>)", "Window holds more than one root control"},
      {R"(<Window size="10,10"><Font id="1" size="12"/></Window>)", "Window holds no control"},
      {R"(<Window size="10,10"><VerticalLayout><Slider/></VerticalLayout></Window>)", "unknown element <Slider>"},
      {R"(<Window size="10,10"><VerticalLayout><Label name="x"><Label/></Label></VerticalLayout></Window>)",
       R"(<Label name="x"> cannot hold controls)"},
      {R"(<Window size="10,10"><VerticalLayout><Label name="y" width="wide"/></VerticalLayout></Window>)",
       R"(bad attribute width="wide" on <Label name="y">)"},
      {R"(<Window size="30,20" caption="0,0,0,10" maxinfo="100,100" mininfo="10,10" roundcorner="4,6"
           bktrans="true" showshadow="false" shadowsize="3" shadowcolor="#ff000000">
           <Font id="2" name="n" size="12" bold="true" default="true"/>
           <VerticalLayout><HorizontalLayout><Label name="leaf"/></HorizontalLayout></VerticalLayout></Window>)",
       ""},
  };
  // Each layout becomes member caseN.xml of one archive, N being its index, so a single load
  // serves every case.
  std::map<std::string, std::string> members;
  for (size_t i = 0; i < std::size(cases); ++i) members["case" + std::to_string(i) + ".xml"] = cases[i].layout;
  std::string zip = MakeZip(members);
  ASSERT_TRUE(ui::LoadSkinArchive(std::span(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size())));
  ui::CreateParams p;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string file = "case" + std::to_string(i) + ".xml";
    TestWindow w(file);
    const bool opened = w.Create(p);
    // An empty expected error marks the full layout. It must open, hold leaf and give a client
    // width of 30 from its size of 30,20.
    if (*cases[i].error == '\0') {
      EXPECT_TRUE(opened) << w.error();
      EXPECT_NE(w.FindControl("leaf"), nullptr);
      EXPECT_EQ(w.client_width(), 30);
      continue;
    }
    EXPECT_FALSE(opened) << file;
    // rfind from position 0 matches only at the start, so the message must begin with the file
    // name, a colon and the expected text; more detail may follow.
    EXPECT_EQ(w.error().rfind(file + ": " + cases[i].error, 0), 0u) << w.error();
    EXPECT_TRUE(w.IsClosed());
  }
  // Loads the usual test skin again in place of the case archive, for the tests that run after
  // this one.
  LoadTestSkin();
}

struct SurfaceFree {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};

// Pixel of a screenshot (ARGB).
std::uint32_t PixelAt(const std::filesystem::path& png, int x, int y) {
  std::unique_ptr<SDL_Surface, SurfaceFree> raw(IMG_Load(png.c_str()));
  // ARGB8888 gives one 32-bit word per pixel with alpha in the top byte, so a pixel compares
  // directly with 0xAARRGGBB. pitch is in bytes, hence the division by 4 to step a row.
  std::unique_ptr<SDL_Surface, SurfaceFree> s(SDL_ConvertSurfaceFormat(raw.get(), SDL_PIXELFORMAT_ARGB8888, 0));
  return static_cast<const std::uint32_t*>(s->pixels)[y * (s->pitch / 4) + x];
}

bool HasRedText(const std::filesystem::path& png, const Rect& r) {
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      std::uint32_t p = PixelAt(png, x, y);
      // A pixel counts as red when its red byte is above 150 and its green byte below 60; blue is
      // not checked. For example, 0xFFFF0000 passes and black (red 0) does not.
      if (((p >> 16) & 255) > 150 && ((p >> 8) & 255) < 60) return true;
    }
  return false;
}

TEST(Picture, DrawsColoursImagesAndTextWhateverTheTextAlpha) {
  LoadTestSkin();
  test_support::TempDir dir;
  TestWindow w;
  ASSERT_TRUE(w.Open());
  auto shot = dir.path() / "shot.png";
  ASSERT_TRUE(w.SaveScreenshot(shot));
  EXPECT_EQ(PixelAt(shot, 160, 15), 0xFF00FF00u);  // the floating button's colour
  EXPECT_EQ(PixelAt(shot, 100, 95), 0xFF0000FFu);  // the skin image stretched over "rest"
  EXPECT_EQ(PixelAt(shot, 100, 20), 0xFF000000u);  // the root's background
  // The label's colour has alpha 0, and its text is drawn all the same.
  EXPECT_TRUE(HasRedText(shot, Rect{0, 40, 80, 60}));

  // An image from an absolute file: a native path and a Windows path on drive C:.
  std::ofstream(dir.path() / "yellow.png", std::ios::binary) << MakePng(2, 2, 0xFFFFFF00u);
  // A native absolute path to a fresh 2x2 yellow file replaces the skin image, and the stretched
  // picture covers the point (100,95) again.
  w.FindControl("rest")->SetBkImage((dir.path() / "yellow.png").wstring());
  ASSERT_TRUE(w.SaveScreenshot(shot));
  EXPECT_EQ(PixelAt(shot, 100, 95), 0xFFFFFF00u);
  // ToNativePath gives the native file behind this Windows path, so the picture is written where
  // the kit will look for C:\pictures\white.png.
  std::filesystem::path c_file = platform::machine::ToNativePath(L"C:\\pictures\\white.png");
  std::filesystem::create_directories(c_file.parent_path());
  std::ofstream(c_file, std::ios::binary) << MakePng(2, 2, 0xFFFFFFFFu);
  w.FindControl("rest")->SetBkImage(L"C:\\pictures\\white.png");
  ASSERT_TRUE(w.SaveScreenshot(shot));
  EXPECT_EQ(PixelAt(shot, 100, 95), 0xFFFFFFFFu);
  // A file replaced on disk (a picture downloaded again) is read again.
  std::ofstream(c_file, std::ios::binary | std::ios::trunc) << MakePng(3, 3, 0xFF00FFFFu);
  // The image name set on rest is unchanged; only the file's bytes and size (3x3, cyan) differ.
  // The new colour shows only if the kit reads the file again.
  ASSERT_TRUE(w.SaveScreenshot(shot));
  EXPECT_EQ(PixelAt(shot, 100, 95), 0xFF00FFFFu);
  // A missing image draws nothing and breaks nothing.
  w.FindControl("rest")->SetBkImage(L"img/missing.png");
  ASSERT_TRUE(w.SaveScreenshot(shot));
  // This is black, the same as the root's background at (100,20) above: nothing is drawn over
  // rest.
  EXPECT_EQ(PixelAt(shot, 100, 95), 0xFF000000u);
}

TEST(Picture, WindowIconFromPngOrIco) {
  LoadTestSkin();
  test_support::TempDir dir;
  TestWindow w;
  ASSERT_TRUE(w.Open());
  // A name absent from the skin fails and leaves no icon.
  EXPECT_FALSE(w.SetIcon(L"img/none.png"));
  EXPECT_FALSE(w.has_icon());
  EXPECT_TRUE(w.SetIcon(L"img/blue.png"));
  EXPECT_EQ(w.icon().width, 4);
  // blue.png is 4x4, so the icon holds 16 opaque blue ARGB words.
  EXPECT_EQ(w.icon().argb, std::vector<std::uint32_t>(16, 0xFF0000FFu));
  // A 1x1 32-bit icon file.
  const unsigned char ico[] = {0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 32, 0, 48, 0, 0, 0, 22, 0, 0, 0,
                               40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 4, 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0};
  // The bytes are written exactly as they stand, and the kit must read them as an icon of one
  // opaque blue pixel.
  std::ofstream(dir.path() / "app.ico", std::ios::binary).write(reinterpret_cast<const char*>(ico), sizeof ico);
  TestWindow w2;
  ASSERT_TRUE(w2.Open());
  EXPECT_TRUE(w2.SetIcon((dir.path() / "app.ico").wstring()));
  EXPECT_TRUE(w2.has_icon());
  EXPECT_EQ(w2.icon().width, 1);
  EXPECT_EQ(w2.icon().argb, std::vector<std::uint32_t>{0xFF0000FFu});
  // One that is no image leaves the icon as it was.
  std::ofstream(dir.path() / "bad.ico", std::ios::binary) << "no icon";
  EXPECT_FALSE(w2.SetIcon((dir.path() / "bad.ico").wstring()));
  // The icon is still the single pixel from app.ico.
  EXPECT_EQ(w2.icon().argb, std::vector<std::uint32_t>{0xFF0000FFu});
}

// Two threads that ask for the same image at once (a preloading job and a paint) get one
// decode of it, the second waiting for the first one's result.
TEST(Picture, AnImageAskedForByTwoThreadsAtOnceIsDecodedOnce) {
  test_support::TempDir dir;
  const std::filesystem::path big = dir.path() / "big.png";
  std::ofstream(big, std::ios::binary) << MakePng(1024, 1024, 0xFF336699u);
  // Decodes are counted as a difference, because earlier tests in the process may already have
  // decoded images.
  const int decodes_before = ui::internal::ImageDecodesForTesting();
  std::atomic<bool> go{false};
  SDL_Surface* got[2] = {nullptr, nullptr};
  std::thread loaders[2];
  for (int i = 0; i < 2; ++i) {
    loaders[i] = std::thread([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = ui::internal::LoadImage(big.wstring());
    });
  }
  // go is set only after both threads exist, so both spin until now and call LoadImage as close
  // together as the scheduler allows.
  go = true;
  for (auto& t : loaders) t.join();
  ASSERT_NE(got[0], nullptr);
  // Both callers get the same surface pointer, and the counter rose by one: the second caller
  // waited for the first decode instead of starting its own.
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(ui::internal::ImageDecodesForTesting() - decodes_before, 1);
}

// A picture file larger than an image may be is refused before it is read: a sparse file of
// 64 GiB is never held in memory.
TEST(Picture, APictureFileTooLargeIsRefusedUnread) {
  test_support::TempDir dir;
  // (16u << 20) + 1 is 16,777,217 bytes, one byte over 16 MiB; 64 << 30 bytes is 64 GiB.
  const struct {
    const char* name;
    std::uintmax_t size;
  } cases[] = {{"just_over.png", (16u << 20) + 1}, {"huge.png", std::uintmax_t{64} << 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir.path() / c.name;
    std::ofstream(file, std::ios::binary) << MakePng(4, 4, 0xFF336699u);
    // resize_file extends the 4x4 PNG with zero bytes; where the file system keeps sparse files,
    // the 64 GiB file takes almost no disk space.
    std::filesystem::resize_file(file, c.size);
    const int decodes_before = ui::internal::ImageDecodesForTesting();
    EXPECT_EQ(ui::internal::LoadImage(file.wstring()), nullptr);
    EXPECT_EQ(ui::internal::ImageDecodesForTesting() - decodes_before, 1) << "one attempt, refused";
  }
}

// Records paint_count() each time OnFirstPaint runs, so the test can check how often the hook ran
// and how many frames had been painted by then.
class FirstPaintWindow : public TestWindow {
 public:
  void OnFirstPaint() override { paints_seen.push_back(paint_count()); }
  std::vector<int> paints_seen;
};

TEST(Picture, FirstPaintIsToldOnceAfterTheFrame) {
  LoadTestSkin();
  FirstPaintWindow w;
  ASSERT_TRUE(w.Open());
  ui::RunUntilIdle();
  EXPECT_TRUE(w.paints_seen.empty());  // hidden: nothing painted yet
  w.ShowWindow(true);
  ui::RunUntilIdle();
  // A new background image causes a further paint, which must not call the hook again.
  w.FindControl("rest")->SetBkImage(L"img/blue.png");
  ui::RunUntilIdle();
  EXPECT_GE(w.paint_count(), 2);
  // There is exactly one call, made when one frame had been painted: after the first frame, never
  // before it and never twice.
  EXPECT_EQ(w.paints_seen, std::vector<int>{1});
}

}  // namespace
}  // namespace ui_test
