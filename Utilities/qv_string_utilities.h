// Text helpers shared by the whole system: splitting at separators, case and surrounding blanks,
// the one repair of ill-formed UTF-8 (utf8Repair), the one quoting of outside text in error
// messages (textQuote) and base64. Case rules are ASCII only: names and keys of this system are
// ASCII, and other bytes (UTF-8 sequences among them) pass unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QV {

// The non-empty pieces of text between characters of the separator set; an empty set gives the
// whole text (nothing for an empty text).
std::vector<std::string> stringSplit(const std::string& text, const std::string& separators);

// A copy of `text` with every character passed through toupper.
std::string stringToUpper(const std::string& text);

// `text` with the letters A to Z lowered.
std::string asciiLower(std::string text);

// Equal when the letters A to Z are taken regardless of case.
bool asciiEqualNoCase(std::string_view a, std::string_view b);

// `text` without the spaces and tabs at its ends.
std::string blanksTrim(const std::string& text);

// The candidate nearest to text by edit distance, letter case aside, when it is near enough to be
// a slip (at most a third of the text's length, and at least 1); empty when none is.
std::string textClosestGet(const std::string& text, const std::vector<std::string>& candidates);

// The text with every ill-formed UTF-8 part replaced by U+FFFD, one replacement character per
// longest start of a sequence (the Unicode practice): the one repair of texts that must leave
// as JSON, such as a trace file read at arbitrary offsets or an error reply quoting a client.
std::string utf8Repair(const std::string& text);

// Text from outside (a client's, a user's) as an error message quotes it: escaped as a JSON
// string is, without the quotation marks, ill-formed UTF-8 replaced by U+FFFD. A line break, a
// NUL or another control character then can neither end, garble nor add lines to the message,
// nor to the error log that records it. A text longer than kTextQuoteSizeMax bytes is quoted by
// its first whole UTF-8 sequences within that size, followed by "... (<size> bytes in all)": a
// client's megabyte name makes no megabyte error reply or log record.
constexpr size_t kTextQuoteSizeMax = 200;
std::string textQuote(const std::string& text);

// Base64 (standard alphabet, "=" padding, no line breaks) of size bytes.
std::string base64Encode(const uint8_t* data, size_t size);

}  // namespace QV
