/*
 * Checks that component words parse by exact match, so another case, a leading space or extra
 * letters give nullopt.
 */
#include "installer/component.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qv::installer {
namespace {

TEST(Component, ParseTable) {
  struct Case {
    std::string_view word;
    std::optional<Component> want;
  };
  const Case cases[] = {
      {"cli", Component::Cli},   {"gui", Component::Gui},
      {"all", Component::All},   {"update", Component::Update},
      {"CLI", std::nullopt},     {" gui", std::nullopt},
      {"", std::nullopt},        {"both", std::nullopt},
      {"updates", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseComponent(c.word), c.want) << "word: " << c.word;
  // Catches a component listed in kAllComponents whose id parseComponent does not map back to the
  // same value.
  for (Component component : kAllComponents)
    EXPECT_EQ(parseComponent(componentId(component)), component) << componentId(component);
}

}  // namespace
}  // namespace qv::installer
