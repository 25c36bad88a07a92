#include "qv_string_utilities.h"

#include <cctype>

namespace QV {

namespace {

unsigned char asciiLowerChar(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<std::string> stringSplit(const std::string& text, const std::string& separators) {
  std::vector<std::string> pieces;
  if (separators.empty()) {
    if (!text.empty())
      pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of(separators, start);
    const size_t stop = end == std::string::npos ? text.size() : end;
    if (stop > start)
      pieces.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return pieces;
}

std::string stringToUpper(const std::string& text) {
  std::string upper(text);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return upper;
}

std::string asciiLower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(asciiLowerChar(static_cast<unsigned char>(c)));
  return text;
}

bool asciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLowerChar(static_cast<unsigned char>(a[i])) != asciiLowerChar(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string blanksTrim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace QV
