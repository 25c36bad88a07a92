// Text helpers: case rules that touch ASCII letters only, blanks at the ends, and the quoting of
// outside text, cut to a prefix when long.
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

TEST(StringUtilities, TextQuoteEscapesAndCutsLongTextsToAPrefixWithTheirSize) {
  const std::string a200(kTextQuoteSizeMax, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", ""},
      {"a\nb\"c\\", "a\\nb\\\"c\\\\"},
      {std::string("x\0y", 3), "x\\u0000y"},
      {"bad \xA3", "bad \xEF\xBF\xBD"},
      // At the size the text stays whole; one byte more and it is cut.
      {a200, a200},
      {a200 + "b", a200 + "... (201 bytes in all)"},
      {std::string(1000000, 'n'), std::string(kTextQuoteSizeMax, 'n') + "... (1000000 bytes in all)"},
      // A sequence that would cross the size is left out whole, not split into a replacement.
      {std::string(kTextQuoteSizeMax - 1, 'a') + euro + "z",
       std::string(kTextQuoteSizeMax - 1, 'a') + "... (203 bytes in all)"},
      // What the prefix holds is escaped as any quoted text: a cut text adds no line either.
      {std::string(300, '\n'), [] {
         std::string escaped;
         for (size_t i = 0; i < kTextQuoteSizeMax; ++i)
           escaped += "\\n";
         return escaped + "... (300 bytes in all)";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(textQuote(c.text), c.quoted);
  }
}
