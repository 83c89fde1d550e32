#include "window_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

TEST(WindowStateTest, RoundTripAndBadFiles) {
  const test_support::TempDir scratch("qv-window-state");
  const fs::path& dir = scratch.path;
  const std::string path = (dir / "nested" / "window-state.json").string();
  const WindowState fallback{940, 660, false, false, std::nullopt};

  // Nothing stored yet.
  auto first = loadWindowState(path, "main", fallback, 680, 560);
  EXPECT_EQ(first.width, 940);
  EXPECT_EQ(first.height, 660);

  ASSERT_TRUE(saveWindowState(path, "other", {1, 2, true, true, std::nullopt}));
  ASSERT_TRUE(saveWindowState(path, "main", {1200, 800, true, false, std::nullopt}));
  auto back = loadWindowState(path, "main", fallback, 680, 560);
  EXPECT_EQ(back.width, 1200);
  EXPECT_EQ(back.height, 800);
  EXPECT_TRUE(back.maximized);
  EXPECT_FALSE(back.fullscreen);
  EXPECT_FALSE(back.dark.has_value());  // no page has said its colour yet
  WindowState dark{1200, 800, false, false, true, false};
  ASSERT_TRUE(saveWindowState(path, "main", dark));
  EXPECT_EQ(loadWindowState(path, "main", fallback, 680, 560).dark, std::optional<bool>(true));
  EXPECT_FALSE(loadWindowState(path, "main", fallback, 680, 560).followsSystem);
  EXPECT_EQ(loadWindowState(path, "other", fallback, 0, 0).width, 1);  // other labels kept
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(dir / "nested"))
    EXPECT_EQ(entry.path().filename(), "window-state.json");  // no temporary left

  struct Case {
    const char* text;
    int width, height;
  };
  const Case cases[] = {
      {"not json", 940, 660},
      {"[1,2]", 940, 660},
      {R"({"main":{"width":"wide","height":700}})", 940, 660},
      {R"({"main":{"width":10,"height":10}})", 680, 560},           // below the minimum
      {R"({"main":{"width":99999999,"height":700}})", 16384, 700},  // absurd sizes clamped
      {R"({"main":{"width":-5,"height":99999999999}})", 680, 16384},
      {R"({"main":{"width":900,"height":700,"dark":"yes"}})", 900, 700},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    auto s = loadWindowState(path, "main", fallback, 680, 560);
    EXPECT_EQ(s.width, c.width) << c.text;
    EXPECT_EQ(s.height, c.height) << c.text;
    EXPECT_FALSE(s.dark.has_value()) << c.text;
  }
}

// The first frame has the colour the page will draw, so a start never
// flashes the other theme's background.
TEST(WindowStateTest, StartsInTheColourThePageWillDraw) {
  struct Case {
    const char* what;
    const char* file;
    bool systemDark;
    bool dark;
  };
  const Case cases[] = {
      {"first run, light desktop", "", false, false},
      {"first run, dark desktop", "", true, true},
      {"following, light last time, dark desktop now",
       R"({"main":{"width":900,"height":700,"dark":false,"followsSystem":true}})", true, true},
      {"following, dark last time, light desktop now",
       R"({"main":{"width":900,"height":700,"dark":true,"followsSystem":true}})", false, false},
      {"the user chose light, dark desktop",
       R"({"main":{"width":900,"height":700,"dark":false,"followsSystem":false}})", true, false},
      {"the user chose dark, light desktop",
       R"({"main":{"width":900,"height":700,"dark":true,"followsSystem":false}})", false, true},
      {"a file from before the mark: the page's default",
       R"({"main":{"width":900,"height":700,"dark":false}})", true, true},
  };
  const test_support::TempDir scratch("qv-window-start");
  const fs::path& dir = scratch.path;
  const std::string path = (dir / "window-state.json").string();
  for (const Case& c : cases) {
    std::ofstream(path) << c.file;
    const WindowState saved = loadWindowState(path, "main", {}, 680, 560);
    EXPECT_EQ(startsDark(saved, c.systemDark), c.dark) << c.what;
  }
}

}  // namespace
}  // namespace qv::desktop
