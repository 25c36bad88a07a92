/*
 * Splits, trims, compares, repairs, quotes and encodes text, in functions that keep no state
 * between calls. Two private helpers carry the shared rules. asciiLowerChar is the case folding
 * behind asciiLower and asciiEqualNoCase, and through asciiLower behind textClosestGet.
 * utf8SequenceLength tells utf8Repair and textQuote where a sequence ends: the sign of its result
 * says whether the bytes are well formed, and the magnitude is how far to step in either case.
 */
#include "qv_string_utilities.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace QV {

namespace {

unsigned char asciiLowerChar(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }


// Length of the well-formed UTF-8 sequence at text[at], or, when there is none, the negated
// length of its longest start that could have begun one (at least 1): the part that one
// replacement character stands for.
int utf8SequenceLength(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80)
    return 1;
  int length;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;  // the second byte's range depends on the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      secondLow = 0xA0;  // no overlong forms
    if (lead == 0xED)
      secondHigh = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      secondLow = 0x90;
    if (lead == 0xF4)
      secondHigh = 0x8F;  // nothing beyond U+10FFFF
  } else {
    // A continuation byte (80 to BF), C0, C1 and F5 to FF can begin no sequence, so the byte is an
    // ill-formed part by itself.
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    const size_t i = at + static_cast<size_t>(k);
    const unsigned char low = k == 1 ? secondLow : 0x80;
    const unsigned char high = k == 1 ? secondHigh : 0xBF;
    // The k bytes before this one were acceptable and form the broken part. For E2 82 41 the third
    // byte fails at k = 2, giving -2: one replacement stands for E2 82, and 41 is then read on its
    // own.
    if (i >= text.size() || byte(i) < low || byte(i) > high)
      return -k;
  }
  return length;
}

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
    // Adjacent separators give stop == start and no piece: "a,,b" at "," yields "a" and "b".
    if (stop > start)
      pieces.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return pieces;
}

std::string stringToUpper(const std::string& text) {
  std::string upper(text);
  for (char& c : upper) {
    // toupper is defined for unsigned char values and EOF, so a byte above 0x7F must not reach it
    // as a negative char.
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
  // Empty or all blank. Past this point a last non-blank exists, at or after first.
  if (first == std::string::npos)
    return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string textClosestGet(const std::string& text, const std::vector<std::string>& candidates) {
  // Names a slip could come from are short; a long text is no slip of one.
  constexpr size_t kLengthMax = 128;
  if (text.empty() || text.size() > kLengthMax)
    return {};
  const std::string lowered = asciiLower(text);
  // 8 characters allow 2 edits, 2 characters allow 1.
  const size_t allowed = std::max<size_t>(1, text.size() / 3);
  std::string best;
  // Starting one above the limit lets the strict comparison below accept just distances within it;
  // on a tie the earlier candidate stays.
  size_t bestDistance = allowed + 1;
  std::vector<size_t> previous(lowered.size() + 1);
  std::vector<size_t> current(lowered.size() + 1);
  for (const std::string& candidate : candidates) {
    const std::string other = asciiLower(candidate);
    // The length difference is the least possible distance, so such a candidate cannot qualify.
    // Both tests add, because an unsigned subtraction could wrap.
    if (other.size() > lowered.size() + allowed || lowered.size() > other.size() + allowed)
      continue;
    for (size_t j = 0; j <= lowered.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= other.size(); ++i) {
      current[0] = i;
      // Each cell is the cheapest of one letter extra in the candidate, one missing from it, or a
      // match or substitution.
      for (size_t j = 1; j <= lowered.size(); ++j)
        current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                               previous[j - 1] + (other[i - 1] == lowered[j - 1] ? 0 : 1)});
      // After the swap previous holds the finished row, so the distance is read from its last
      // cell.
      previous.swap(current);
    }
    if (previous[lowered.size()] < bestDistance) {
      bestDistance = previous[lowered.size()];
      best = candidate;
    }
  }
  return best;
}

// Whole groups of three bytes go straight into the sized text: segmentation masks are long.
std::string base64Encode(const uint8_t* data, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Rounded up to whole groups and prefilled with padding: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  std::string out((size + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= size; i += 3, o += 4) {
    // Three bytes make 24 bits, cut into four 6-bit digits: 4D 61 6E becomes "TWFu".
    const uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8) | data[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (i < size) {  // one or two bytes left: two or three digits, the rest stays padding
    // A single byte 4D left over gives "TQ==".
    const uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (i + 1 < size ? static_cast<uint32_t>(data[i + 1]) << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (i + 1 < size)
      o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string utf8Repair(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const int length = utf8SequenceLength(text, at);
    if (length > 0) {
      out.append(text, at, static_cast<size_t>(length));
      at += static_cast<size_t>(length);
    } else {
      // U+FFFD in UTF-8; one bad byte can thus grow to three.
      out += "\xEF\xBF\xBD";
      at += static_cast<size_t>(-length);
    }
  }
  return out;
}

std::string textQuote(const std::string& text) {
  // Cut between whole UTF-8 sequences, so that the cut makes no replacement character of its own.
  size_t kept = text.size();
  if (text.size() > kTextQuoteSizeMax) {
    kept = 0;
    for (;;) {
      const int length = utf8SequenceLength(text, kept);
      const size_t step = static_cast<size_t>(length > 0 ? length : -length);
      // This is the loop's only exit and is enough: the text is longer than the limit, so kept
      // stays inside it. A 3-byte sequence starting at 199 is left out whole.
      if (kept + step > kTextQuoteSizeMax)
        break;
      kept += step;
    }
  }
  // The false keeps non-ASCII characters as they are; the replace handler puts U+FFFD for
  // ill-formed bytes, where the default would throw.
  const std::string escaped = nlohmann::json(kept == text.size() ? text : text.substr(0, kept))
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Drops the quotation marks that dump() puts around a string.
  std::string quoted = escaped.substr(1, escaped.size() - 2);
  if (kept < text.size())
    quoted += "... (" + std::to_string(text.size()) + " bytes in all)";
  return quoted;
}

}  // namespace QV
