/*
 * Defines the Tracked counter and LoadTestSkin. LoadTestSkin packs three layouts and a 4x4 image
 * into an in-memory zip and loads it with LoadSkinArchive. Tests call it before opening a
 * TestWindow, since the windows take their layout from this skin.
 */
#include "tests/platform/ui_kit/kit_test_util.h"

#include "tests/platform/ui_kit/test_skin.h"

namespace ui_test {

std::atomic<int> Tracked::live{0};

void LoadTestSkin() {
  // The input tests rely on these names. Button f floats at 150,0–170,20 over the row, so a press
  // at 160,15 reaches f and not the label beneath it.
  const std::string test_xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="200,100" caption="0,0,0,20">
  <Font id="0" name="x" size="14" default="true"/>
  <VerticalLayout name="root" bkcolor="#ff000000">
    <HorizontalLayout name="row" padding="0,10,0,0" height="30">
      <Button name="a" width="50" padding="5,0,0,0" text="甲"/>
      <Label name="b"/>
      <Button name="c" width="40" padding="0,0,5,0"/>
      <Button name="f" float="true" pos="150,0,170,20" bkcolor="#ff00ff00"/>
    </HorizontalLayout>
    <Label name="text_label" height="20" text="红红红红" textcolor="0x00FF0000"/>
    <Option name="opt" width="16" height="16"/>
    <Button name="disabled_btn" height="10" enabled="false"/>
    <Label name="rest" bkimage="img/blue.png"/>
  </VerticalLayout>
</Window>)";
  const std::string dialog_xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="120,60" roundcorner="4,4">
  <Font id="1" name="x" size="12"/>
  <HorizontalLayout>
    <Button name="ok" width="50"/>
    <Button name="cancel" width="50"/>
  </HorizontalLayout>
</Window>)";
  const std::string bad_xml = R"(<Window size="10,10"><VerticalLayout colour="red"/></Window>)";
  std::string zip = MakeZip({{"test.xml", test_xml},
                             {"dialog.xml", dialog_xml},
                             {"bad.xml", bad_xml},
                             {"img/blue.png", MakePng(4, 4, 0xFF0000FFu)}});
  // ASSERT_TRUE in a void helper returns only from this function. The failure is still recorded,
  // but the caller goes on.
  ASSERT_TRUE(ui::LoadSkinArchive(std::span(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size())));
}

}  // namespace ui_test
