// Accelerators as the menu writes them, in GTK's form.
#include "webshell/menu.hpp"

#include <gtest/gtest.h>

namespace quorvel::webshell {
namespace {

// Checks the translation of menu accelerators in both outcomes: modifiers become bracketed names
// and single letters go lower case, while text that names no usable key gives an error.
TEST(MenuAccelerator, TranslatesModifiersAndKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"Alt+Left", "<Alt>Left"},
      {"Alt+Right", "<Alt>Right"},
      {"CmdOrCtrl+Shift+L", "<Control><Shift>l"},
      {"CmdOrCtrl+R", "<Control>r"},
      {"Ctrl+Q", "<Control>q"},
      {"F5", "F5"},
  };
  for (const auto& [menu, gtk] : cases) {
    auto out = gtk_accelerator(menu);
    ASSERT_TRUE(out) << menu << ": " << out.error();
    EXPECT_EQ(*out, gtk) << menu;
  }
}

TEST(MenuAccelerator, RefusesWhatGtkCannotBind) {
  // Each part must be known: "Ctrl+" lacks a key, Hyper is no accepted modifier, and NoSuchKey is
  // no key name.
  for (const char* menu : {"", "Ctrl+", "Hyper+Q", "Ctrl+NoSuchKey", "Ctrl++"}) {
    EXPECT_FALSE(gtk_accelerator(menu)) << menu;
  }
}

}  // namespace
}  // namespace quorvel::webshell
