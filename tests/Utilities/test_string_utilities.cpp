// Text helpers: case rules that touch ASCII letters only, and blanks at the ends.
#include <gtest/gtest.h>

#include <string>

#include "qv_string_utilities.h"

using namespace QV;

TEST(StringUtilities, CaseIgnoringComparison) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"CoreRuntime", "coreruntime", true},
      {"", "", true},
      {"Core", "CoreRuntime", false},
      {"CoreRuntime", "Core", false},
      // Only A to Z fold: '[' and '{' differ from each other, and so do bytes of UTF-8 letters.
      {"a[", "A{", false},
      {"\xc3\x84", "\xc3\xa4", false},
      // A name compared with a text that holds a NUL after it is not equal.
      {"Core", std::string("Core\0x", 6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(asciiEqualNoCase(c.a, c.b), c.equal);
    EXPECT_EQ(asciiEqualNoCase(c.b, c.a), c.equal);
  }
}

TEST(StringUtilities, CaseAndBlanks) {
  EXPECT_EQ(asciiLower("Full DETAILED \xc3\x84"), "full detailed \xc3\x84");
  EXPECT_EQ(stringToUpper("nChw-1a"), "NCHW-1A");
  EXPECT_EQ(blanksTrim(" \t key = value \t"), "key = value");
  EXPECT_EQ(blanksTrim(" \t "), "");
  EXPECT_EQ(blanksTrim("\nx\n"), "\nx\n");
}
