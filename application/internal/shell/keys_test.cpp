#include <gtest/gtest.h>

#include "shell/keys.h"

namespace shell {
namespace {

struct Accepted {
  const char* text;
  const char* canonical;  // KeyChord::Text of the result
};

TEST(ParseKeyText, AcceptsBindingText) {
  const Accepted cases[] = {
      {"ctrl+shift+c", "ctrl+shift+c"},
      {"Ctrl+Shift+C", "ctrl+shift+c"},        // case does not matter
      {"shift+ctrl+c", "ctrl+shift+c"},        // nor the order of the modifiers
      {" ctrl + shift + c ", "ctrl+shift+c"},  // nor spaces
      {"control+alt+delete", "ctrl+alt+delete"},
      {"CmdOrCtrl+w", "ctrl+w"},
      {"alt+f4", "alt+f4"},
      {"F24", "f24"},
      {"ctrl+tab", "ctrl+tab"},
      {"ctrl+shift+PageDown", "ctrl+shift+pagedown"},
      {"ctrl+pgup", "ctrl+pageup"},
      {"ctrl+return", "ctrl+enter"},
      {"esc", "escape"},
      {"ctrl++", "ctrl+plus"},  // a trailing "+" is the plus key
      {"+", "plus"},
      {"ctrl+plus", "ctrl+plus"},
      {"ctrl+-", "ctrl+minus"},
      {"ctrl+minus", "ctrl+minus"},
      {"ctrl+shift+1", "ctrl+shift+1"},
      {"ctrl+,", "ctrl+,"},
      {"ctrl+`", "ctrl+`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto chord = ParseKeyText(c.text);
    ASSERT_TRUE(chord.ok()) << chord.error().Text();
    EXPECT_EQ(chord->Text(), c.canonical);
  }
}

TEST(ParseKeyText, FieldsOfAChord) {
  auto chord = ParseKeyText("alt+shift+x");
  ASSERT_TRUE(chord.ok());
  EXPECT_FALSE(chord->ctrl);
  EXPECT_TRUE(chord->shift);
  EXPECT_TRUE(chord->alt);
  EXPECT_EQ(chord->key, "x");
  // The canonical text parses back to the same chord.
  for (const char* text : {"ctrl++", "ctrl+minus", "ctrl+alt+f12", "shift+tab"}) {
    auto first = ParseKeyText(text);
    ASSERT_TRUE(first.ok()) << text;
    auto again = ParseKeyText(first->Text());
    ASSERT_TRUE(again.ok()) << first->Text();
    EXPECT_EQ(*first, *again) << text;
  }
}

TEST(ParseKeyText, RejectsMalformedText) {
  const char* cases[] = {
      "",                // nothing
      "   ",             // only spaces
      "ctrl",            // modifier without a key
      "ctrl+shift",      //
      "ctrl+c+v",        // two keys
      "ctrl+ctrl+c",     // modifier twice
      "control+ctrl+c",  // the same modifier under two names
      "ctrl++c",         // empty part in the middle
      "+c",              // empty part at the start
      "ctrl+",           // a lone trailing separator
      "ctrl+hyper+c",    // unknown modifier (taken as a second key)
      "ctrl+enterr",     // unknown key name
      "f0",              // function keys run from f1
      "f25",             // to f24
      "f01",             //
      "ctrl+\xc3\xa4",   // non-ASCII key
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto chord = ParseKeyText(text);
    ASSERT_FALSE(chord.ok()) << chord->Text();
    EXPECT_EQ(chord.error().code(), apperr::kInvalidArgument);
    EXPECT_NE(chord.error().detail().find(text), std::string::npos)
        << "the record names the text: " << chord.error().detail();
  }
}

}  // namespace
}  // namespace shell
