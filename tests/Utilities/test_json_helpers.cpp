// JSON helpers: addressing a value by section, index and key, typed reads and their errors,
// strict JSON and MessagePack parsing with the nesting limit, replies' error checks, integer reads.
#include "qv_json_helpers.h"
#include "qv_string_utilities.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_test_errors.h"

namespace {

using nlohmann::json;

// Shared by the tests below and constant, so none can disturb another. Some entries are irregular
// on purpose: NOT_A_SECTION is an object where a section is an array, PRE_PROCESS has a string as
// its second element, and its third lacks most keys. It is parsed before main runs, so a mistake
// in the text stops the whole program, not one test.
const json kConfig = json::parse(R"({
  "Checksum": "abc",
  "ConfigVersion": 11,
  "Flag": true,
  "Nothing": null,
  "NOT_A_SECTION": {"InputType": "Image"},
  "PRE_PROCESS": [
    {"InputType": "Image", "InputN": 1, "InputShape": [1, 224, 224, 3], "InputScale": 0.5},
    "not an object",
    {"InputType": "Tensor"}
  ],
  "POST_PROCESS": [
    {"Anchors": [[[1, 2], [3, 4]], [[5, 6]]], "Masks": {"a": [1, 2], "b": []}, "Names": ["x", "y"]}
  ]
})");

// With an empty section the key is looked up at the top level. Otherwise the section must be an
// array, the index must lie inside it and the element there must be an object; when a step fails
// the answer is false, not an exception. PRE_PROCESS has three elements, so index 2 is the last
// one that can succeed.
TEST(JsonKeyExists, AddressingRules) {
  struct Case {
    std::string section;
    int index;
    std::string key;
    bool exists;
  };
  const std::vector<Case> cases = {
      {"", 0, "Checksum", true},
      {"", 7, "Checksum", true},  // an empty section ignores the index
      {"", -1, "Checksum", true},
      {"", 0, "InputType", false},
      {"", 0, "Nothing", true},  // a null value is present
      {"PRE_PROCESS", 0, "InputType", true},
      {"PRE_PROCESS", 2, "InputType", true},
      {"PRE_PROCESS", 0, "Missing", false},
      {"PRE_PROCESS", 1, "InputType", false},   // the element is not an object
      {"PRE_PROCESS", 3, "InputType", false},   // index equal to the size
      {"PRE_PROCESS", -1, "InputType", false},  // negative index
      {"NOT_A_SECTION", 0, "InputType", false},
      {"Checksum", 0, "InputType", false},
      {"MISSING", 0, "InputType", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QV::jsonKeyExists(kConfig, c.section, c.index, c.key), c.exists)
        << c.section << "[" << c.index << "]." << c.key;

  // Documents whose root is an array or null hold no top-level keys or sections, and asking them
  // must give false too.
  EXPECT_FALSE(QV::jsonKeyExists(json::array({1}), "", 0, "a"));
  EXPECT_FALSE(QV::jsonKeyExists(json::array({json::object({{"a", 1}})}), "x", 0, "a"));
  EXPECT_FALSE(QV::jsonKeyExists(json(), "PRE_PROCESS", 0, "a"));
}

TEST(JsonGetValue, ConvertsPresentValuesToTheRequestedType) {
  EXPECT_EQ(QV::jsonGetMandatoryValue<std::string>(kConfig, "", 0, "Checksum"), "abc");
  EXPECT_EQ(QV::jsonGetMandatoryValue<int>(kConfig, "", 0, "ConfigVersion"), 11);
  // The same stored 11 is read as int above and as size_t here: the requested type decides the
  // conversion, not the stored one.
  EXPECT_EQ(QV::jsonGetMandatoryValue<size_t>(kConfig, "", 0, "ConfigVersion"), 11u);
  EXPECT_DOUBLE_EQ(QV::jsonGetMandatoryValue<double>(kConfig, "PRE_PROCESS", 0, "InputScale"), 0.5);
  EXPECT_FLOAT_EQ(QV::jsonGetMandatoryValue<float>(kConfig, "PRE_PROCESS", 0, "InputN"), 1.0f);
  EXPECT_EQ(QV::jsonGetMandatoryValue<int>(kConfig, "", 0, "Flag"), 1);  // numbers accept booleans
  EXPECT_TRUE(QV::jsonGetMandatoryValue<bool>(kConfig, "", 0, "Flag"));
  EXPECT_EQ(QV::jsonGetMandatoryValue<std::vector<int>>(kConfig, "PRE_PROCESS", 0, "InputShape"),
            (std::vector<int>{1, 224, 224, 3}));
  EXPECT_EQ(QV::jsonGetMandatoryValue<std::vector<size_t>>(kConfig, "PRE_PROCESS", 0, "InputShape"),
            (std::vector<size_t>{1, 224, 224, 3}));
  EXPECT_EQ(QV::jsonGetMandatoryValue<std::vector<std::string>>(kConfig, "POST_PROCESS", 0, "Names"),
            (std::vector<std::string>{"x", "y"}));
  // The extra parentheses are needed: the preprocessor would take the comma between the map's
  // template arguments as a separator of macro arguments.
  EXPECT_EQ((QV::jsonGetMandatoryValue<std::map<std::string, std::vector<int>>>(kConfig, "POST_PROCESS", 0, "Masks")),
            (std::map<std::string, std::vector<int>>{{"a", {1, 2}}, {"b", {}}}));
  EXPECT_EQ(QV::jsonGetMandatoryValue<std::vector<std::vector<std::vector<int>>>>(kConfig, "POST_PROCESS", 0,
                                                                                  "Anchors"),
            (std::vector<std::vector<std::vector<int>>>{{{1, 2}, {3, 4}}, {{5, 6}}}));
  // A request for json returns the value whatever its kind. Reading the constant kConfig with []
  // requires that the key exists, since a constant object cannot insert it.
  EXPECT_EQ(QV::jsonGetMandatoryValue<json>(kConfig, "", 0, "NOT_A_SECTION"), kConfig["NOT_A_SECTION"]);
  // A null counts as present, so the mandatory read returns it and does not report it missing.
  EXPECT_TRUE(QV::jsonGetMandatoryValue<json>(kConfig, "", 0, "Nothing").is_null());

  // The defaults 5 and "x" must not appear, because both values exist. Index 3 has no effect with
  // an empty section.
  EXPECT_EQ(QV::jsonGetOptionalValue<int>(kConfig, "", 3, "ConfigVersion", 5), 11);
  EXPECT_EQ(QV::jsonGetOptionalValue<std::string>(kConfig, "PRE_PROCESS", 2, "InputType", "x"), "Tensor");
}

TEST(JsonGetValue, MissingMandatoryValueNamesKeyAndSection) {
  struct Case {
    std::string section;
    int index;
    std::string key;
    std::string message;
  };
  // Whatever makes a value unreachable, be it the key, the index or a section that is no array,
  // the report is the same: the parameter is missing. The section and index are named when a
  // section was given, so index 9 with an empty section leaves no trace in the text.
  const std::vector<Case> cases = {
      {"", 0, "Missing", "Incorrect JSON configuration: parameter 'Missing' is missing"},
      {"", 9, "Missing", "Incorrect JSON configuration: parameter 'Missing' is missing"},
      {"PRE_PROCESS", 0, "Missing",
       "Incorrect JSON configuration: parameter 'Missing' in section 'PRE_PROCESS[ 0 ]' is missing"},
      {"PRE_PROCESS", 3, "InputType",
       "Incorrect JSON configuration: parameter 'InputType' in section 'PRE_PROCESS[ 3 ]' is missing"},
      {"PRE_PROCESS", -1, "InputType",
       "Incorrect JSON configuration: parameter 'InputType' in section 'PRE_PROCESS[ -1 ]' is missing"},
      {"NOT_A_SECTION", 0, "InputType",
       "Incorrect JSON configuration: parameter 'InputType' in section 'NOT_A_SECTION[ 0 ]' is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const QVTest::RaisedError r =
        QVTest::expectRaise([&] { QV::jsonGetMandatoryValue<int>(kConfig, c.section, c.index, c.key); },
                            QV::ErrorCode::IncorrectParameter, c.message);
    EXPECT_EQ(r.severity, static_cast<int>(QV::ErrorSeverity::Error));
    // Raised where the value is read, not at the caller.
    EXPECT_TRUE(QVTest::locationIsIn(r, "qv_json_helpers.h", "QV::jsonGetMandatoryValue"));
  }
  // The same failures with the optional form give the default back: a negative index in the first
  // call, an unknown section in the second.
  EXPECT_EQ(QV::jsonGetOptionalValue<int>(kConfig, "PRE_PROCESS", -1, "InputN", 42), 42);
  EXPECT_EQ(QV::jsonGetOptionalValue<std::vector<int>>(kConfig, "X", 0, "Y", {1, 2}), (std::vector<int>{1, 2}));
}

// A default stands in for a missing value, not for a wrong one. A present value that cannot be
// converted raises the JSON library's own exception even in the optional form, so a mistyped
// setting is not silently replaced. Null belongs here as well: it is present, but neither a number
// nor a string.
TEST(JsonGetValue, WrongTypeRaisesTheLibraryTypeErrorInBothForms) {
  struct Case {
    const char* what;
    // Each read instantiates the template with another type, so the calls are wrapped in functions
    // of one signature to fit into a table.
    std::function<void()> read;
    std::string text;
  };
  const std::string typeError = "[json.exception.type_error.302] type must be ";
  const std::vector<Case> cases = {
      {"string as int", [] { QV::jsonGetMandatoryValue<int>(kConfig, "", 0, "Checksum"); },
       typeError + "number, but is string"},
      {"null as int", [] { QV::jsonGetMandatoryValue<int>(kConfig, "", 0, "Nothing"); },
       typeError + "number, but is null"},
      {"number as bool", [] { QV::jsonGetMandatoryValue<bool>(kConfig, "", 0, "ConfigVersion"); },
       typeError + "boolean, but is number"},
      {"number as string", [] { QV::jsonGetMandatoryValue<std::string>(kConfig, "", 0, "ConfigVersion"); },
       typeError + "string, but is number"},
      {"optional string as int", [] { QV::jsonGetOptionalValue<int>(kConfig, "", 0, "Checksum", 3); },
       typeError + "number, but is string"},
      {"optional null as string", [] { QV::jsonGetOptionalValue<std::string>(kConfig, "", 0, "Nothing", "d"); },
       typeError + "string, but is null"},
      {"optional object as vector",
       [] { QV::jsonGetOptionalValue<std::vector<int>>(kConfig, "", 0, "NOT_A_SECTION", {}); },
       typeError + "array, but is object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QVTest::expectRaise<json::type_error>(c.read, c.text);
  }
}

TEST(JsonParse, StrictParsingRaisesParseErrorAtTheCallersLocation) {
  // White space around the value is allowed, anything else after it is not. The other arguments
  // are the file, line and function to be named in an error.
  EXPECT_EQ(QV::jsonParse(" {\"a\": [1, 2]} \n\t", "f", "1", "g"), json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(QV_JSON_PARSE("3"), json(3));

  // The parser's own texts.
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and mark where reading stopped: for "{}x" it is 3, the x, and for three
  // blanks it is 4, one past the end. Comments and trailing commas are refused like other syntax
  // errors.
  const std::string parseError = "[json.exception.parse_error.101] parse error at line 1, column ";
  const std::vector<Case> cases = {
      {"",
       parseError + "1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"   ",
       parseError + "4: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"{}x",
       parseError + "3: syntax error while parsing value - invalid literal; last read: '{}x'; expected end of input"},
      {"{} {}", parseError + "4: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"{\"a\": 1 /* c */}",
       parseError + "9: syntax error while parsing object - invalid literal; last read: '1 /'; expected '}'"},
      {"// c\n{}", parseError + "1: syntax error while parsing value - invalid literal; last read: '/'"},
      {"{\"a\":}",
       parseError + "6: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {"[1,]", parseError + "4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QVTest::RaisedError r =
        QVTest::expectRaise([&] { QV::jsonParse(c.text, "/src/Core/caller.cpp", "42", "void QV::Caller::run(int)"); },
                            QV::ErrorCode::ParseError, c.message);
    EXPECT_EQ(r.severity, static_cast<int>(QV::ErrorSeverity::Error));
    EXPECT_EQ(r.head, "[ERROR]Parsing error");
    // The location comes from the arguments, shortened: the file loses its directories, and the
    // function its return type and parameter list.
    EXPECT_EQ(r.location, "caller.cpp: 42 [QV::Caller::run]");
  }
}

TEST(JsonParse, ALongTextTheParserQuotesIsCutToAPrefix) {
  // A string of a megabyte broken by a control character at its end: the parser quotes all it read.
  const std::string text = "\"" + std::string(1000000, 'a') + "\x01\"";
  // The opening quote is column 1 and the letters fill columns 2 to 1000001, which puts the
  // control character at 1000002. The expected text keeps kTextQuoteSizeMax - 1 letters and then
  // states the full size, so the error stays short but still tells how much was cut.
  const std::string message =
      "[json.exception.parse_error.101] parse error at line 1, column 1000002: syntax error while parsing value - "
      "invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\\\"" +
      std::string(QV::kTextQuoteSizeMax - 1, 'a') + "... (1000010 bytes in all)'";
  QVTest::expectRaise([&] { QV::jsonParse(text, "/src/Core/caller.cpp", "42", "void QV::Caller::run(int)"); },
                      QV::ErrorCode::ParseError, message);
}

TEST(JsonParse, TextsWithANulOrNestedTooDeepAreRefused) {
  // Builds the opening text depth times, then the inner text, then the closing text depth times.
  // An opening text with two brackets adds two levels each time, which is why such calls pass half
  // the limit.
  const auto nested = [](int depth, const std::string& open, const std::string& close,
                          const std::string& inner = std::string()) {
    std::string text;
    for (int i = 0; i < depth; ++i)
      text += open;
    text += inner;
    for (int i = 0; i < depth; ++i)
      text += close;
    return text;
  };
  const int limit = QV::kJsonNestingMax;
  // Exactly the limit is still accepted, first with arrays alone, then with objects and arrays in
  // turn: 128 pairs make the same 256 levels.
  EXPECT_NO_THROW(QV::jsonParse(nested(limit, "[", "]"), "f", "1", "g"));
  EXPECT_NO_THROW(QV::jsonParse(nested(limit / 2, "{\"a\":[", "]}", "1"), "f", "1", "g"));
  // Brackets inside strings, escaped quotes included, are no nesting.
  EXPECT_EQ(QV::jsonParse("[\"" + nested(limit + 5, "[", "{") + "\\\"[\"]", "f", "1", "g").size(), 1u);

  struct Case {
    std::string text;
    std::string message;
  };
  // The offset counts from 0 and names the first bracket that goes too deep. With plain arrays the
  // 257th bracket is at offset 256. The mixed opening text has 6 characters, so 128 of them end at
  // 768, where the inner object starts. Two siblings of 200 levels inside one array reach depth
  // 201 and pass. The texts with a NUL are given with their length, as the literal would otherwise
  // end there.
  const std::vector<Case> cases = {
      {nested(limit + 1, "[", "]"), "JSON text nested deeper than 256 levels (at offset 256)"},
      {nested(70000, "[", "]"), "JSON text nested deeper than 256 levels (at offset 256)"},
      {nested(limit / 2, "{\"a\":[", "]}", "{}"), "JSON text nested deeper than 256 levels (at offset 768)"},
      {"[" + nested(200, "[", "]") + "," + nested(200, "{\"k\":", "}", "2") + "]", ""},
      {std::string("{\"ConfigVersion\": 11}\0 trailing", 29), "JSON text holds a NUL character at offset 21"},
      {std::string("{\"a\": \"x\0y\"}", 12), "JSON text holds a NUL character at offset 8"},
  };
  for (const Case& c : cases) {
    // An empty message marks a text that must parse; there is no error to inspect, so the loop
    // moves on.
    if (c.message.empty()) {
      EXPECT_NO_THROW(QV::jsonParse(c.text, "f", "1", "g")) << c.text.substr(0, 40);
      continue;
    }
    // Cut to 40 characters, because the deepest text here is 140000 characters long and would
    // flood a failure report.
    SCOPED_TRACE(c.text.substr(0, 40));
    const QVTest::RaisedError r =
        QVTest::expectRaise([&] { QV::jsonParse(c.text, "/src/Core/caller.cpp", "42", "void QV::Caller::run(int)"); },
                            QV::ErrorCode::ParseError, c.message);
    // The full text is the heading, the message and the caller's location, each on its own line.
    EXPECT_EQ(r.text, "[ERROR]Parsing error\n" + c.message + "\ncaller.cpp: 42 [QV::Caller::run]\n");
  }
}

TEST(MsgpackParse, ValuesNestedTooDeepAreRefusedBeforeTheDecoderGoesDeeper) {
  // Passes the address and size of the string, so zero bytes inside it would not end the input.
  const auto decode = [](const std::string& bytes) {
    return QV::msgpackParse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  };
  // Closing bytes are not needed: MessagePack states the number of elements at the start of an
  // array or map, so one opening per level and a single innermost value make a complete input.
  const auto nested = [](int depth, const std::string& open) {
    std::string bytes;
    for (int i = 0; i < depth; ++i)
      bytes += open;
    return bytes + '\xc0';  // nil innermost
  };
  const int limit = QV::kJsonNestingMax;
  // An array of one element, and a map of one entry with the key k, whose value is whatever bytes
  // follow.
  const std::string array1 = "\x91", map1 = "\x81\xa1k";
  json value = decode(nested(limit, array1));
  // Peels off one level per round, which shows that the value has exactly limit arrays and that
  // none was lost. The inner value is copied into a temporary first, because the assignment
  // replaces the value that contains it.
  for (int i = 0; i < limit; ++i) {
    ASSERT_TRUE(value.is_array() && value.size() == 1u) << i;
    value = json(value[0]);
  }
  EXPECT_TRUE(value.is_null());
  // Each repetition adds an array and a map, so half the limit reaches 256 levels again, still
  // accepted.
  EXPECT_EQ(decode(nested(limit / 2, array1 + map1)).size(), 1u);
  // Siblings do not add up: only the depth counts.
  const std::vector<uint8_t> wide = json::to_msgpack(json::array({json::parse(std::string(200, '[') + std::string(200, ']')),
                                                                  json::parse(std::string(200, '[') + std::string(200, ']'))}));
  // The two siblings hold 400 arrays between them, but the depth is 201 with the outer array,
  // below the limit.
  EXPECT_EQ(QV::msgpackParse(wide.data(), wide.size()).size(), 2u);

  // One level too many for arrays, and 129 pairs, or 258 levels, for the mixed form. The very deep
  // inputs would cost a recursive decoder a stack frame or more per level, so the refusal has to
  // come before it descends that far.
  for (const std::string& bytes : {nested(limit + 1, array1), nested(300000, array1), nested(200000, map1),
                                   nested(limit / 2 + 1, array1 + map1)}) {
    SCOPED_TRACE(bytes.size());
    QVTest::expectRaise([&] { decode(bytes); }, QV::ErrorCode::ParseError,
                        "MessagePack value nested deeper than 256 levels");
  }
  // Bytes that are no MessagePack value keep the library's own error.
  QVTest::expectRaise<json::parse_error>(
      [&] { decode("\xc1"); },
      "[json.exception.parse_error.112] parse error at byte 1: syntax error while parsing MessagePack value: invalid "
      "byte: 0xC1");
  // The array announces two elements and brings one, so the input ends where byte 3 should be.
  QVTest::expectRaise<json::parse_error>(
      [&] { decode("\x92\x01"); },
      "[json.exception.parse_error.110] parse error at byte 3: syntax error while parsing MessagePack value: "
      "unexpected end of input");
  // The first byte is a complete value by itself; the second is then left over and is refused, as
  // trailing text is in JSON.
  QVTest::expectRaise<json::parse_error>(
      [&] { decode(std::string("\x01\x02", 2)); },
      "[json.exception.parse_error.110] parse error at byte 2: syntax error while parsing MessagePack value: expected "
      "end of input; last byte: 0x02");
}

TEST(JsonHelperErrorCheck, RepliesAndTheirErrorTexts) {
  struct Case {
    const char* reply;
    std::string error;  // empty: not a failed reply, so raising changes nothing
  };
  // A reply has failed when it is an object whose success member is false. Without that member, or
  // with another kind of value at the top, it passes. The message is looked at after a failure was
  // found, so the number 5 beside a true success does no harm.
  const std::vector<Case> cases = {
      {R"({"success": false, "msg": "model not found"})", "model not found"},
      {R"({"success": false})", "unspecified error"},
      // An empty text would read as success to callers that test for one.
      {R"({"success": false, "msg": ""})", "unspecified error"},
      {R"({"success": true, "msg": "ignored"})", ""},
      {R"({"success": true, "msg": 5})", ""},
      {R"({"msg": "no success member"})", ""},
      {R"([{"success": false}])", ""},
      {R"("text")", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    const json reply = json::parse(c.reply);
    // With false as the last argument the error text is returned; with true the same text is
    // raised, with the context in front. A reply that has not failed returns an empty text in both
    // modes.
    EXPECT_EQ(QV::JsonHelper::errorCheck(reply, "ctx", false), c.error) << c.reply;
    if (c.error.empty()) {
      EXPECT_EQ(QV::JsonHelper::errorCheck(reply, "ctx", true), "") << c.reply;
    } else {
      QVTest::expectRaise([&] { QV::JsonHelper::errorCheck(reply, "ctx", true); }, QV::ErrorCode::OperationFailed,
                          "ctx: " + c.error);
    }
  }

  // A reply whose fields are of another kind: the JSON library's type error, raising or not.
  const std::pair<const char*, const char*> mistyped[] = {
      {R"({"success": "false"})", "[json.exception.type_error.302] type must be boolean, but is string"},
      {R"({"success": 0})", "[json.exception.type_error.302] type must be boolean, but is number"},
      {R"({"success": false, "msg": 3})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"success": false, "msg": null})", "[json.exception.type_error.302] type must be string, but is null"},
  };
  // Neither the text "false" nor the number 0 is taken for a boolean false, so a malformed reply
  // cannot pass as a success or as an ordinary failure. A null message is an error too, unlike a
  // missing one, which gives "unspecified error".
  for (const auto& [reply, text] : mistyped) {
    SCOPED_TRACE(reply);
    QVTest::expectRaise<json::type_error>([&] { QV::JsonHelper::errorCheck(json::parse(reply), "", false); }, text);
    QVTest::expectRaise<json::type_error>([&] { QV::JsonHelper::errorCheck(json::parse(reply), "ctx", true); }, text);
  }
}

TEST(JsonHelperErrorCheck, RaisesOperationFailedWithTheContext) {
  const json reply = json::parse(R"({"success": false, "msg": "device busy"})");
  const QVTest::RaisedError first =
      QVTest::expectRaise([&] { QV::JsonHelper::errorCheck(reply, "Loading model", true); },
                          QV::ErrorCode::OperationFailed, "Loading model: device busy");
  EXPECT_EQ(first.severity, static_cast<int>(QV::ErrorSeverity::Error));
  // With an empty context the message stands alone, without a leading colon and blank.
  const QVTest::RaisedError second =
      QVTest::expectRaise([&] { QV::JsonHelper::errorCheck(json::parse(R"({"success": false})"), "", true); },
                          QV::ErrorCode::OperationFailed, "unspecified error");
  const std::string withContext = first.text;
  const std::string withoutContext = second.text;
  // Matches the last line of the error text and captures the line number in it. The number itself
  // is left open, so edits to the helper's source do not break the test.
  const std::regex location("\nqv_json_helpers\\.cpp: ([0-9]+) \\[QV::JsonHelper::errorCheck\\]\n$");
  // The matches point into the searched strings, which therefore must live, unchanged, until the
  // comparison at the end.
  std::smatch firstLine;
  std::smatch secondLine;
  ASSERT_TRUE(std::regex_search(withContext, firstLine, location)) << withContext;
  ASSERT_TRUE(std::regex_search(withoutContext, secondLine, location)) << withoutContext;
  // The two errors must come from different source lines, so the location alone tells whether a
  // context was given.
  EXPECT_NE(firstLine[1].str(), secondLine[1].str());
}

TEST(JsonIntegerGet, ConvertsLikeTheLibraryAndSaturatesFloatsBeyondTheRange) {
  const double nan = std::nan("");
  EXPECT_EQ(QV::jsonIntegerGet<int>(json(7)), 7);
  EXPECT_EQ(QV::jsonIntegerGet<int>(json(true)), 1);
  // A fraction is cut toward zero, so -3.9 gives -3 and not -4.
  EXPECT_EQ(QV::jsonIntegerGet<int>(json(-3.9)), -3);
  EXPECT_EQ(QV::jsonIntegerGet<int>(json(2147483647.0)), 2147483647);
  // C++ leaves the cast of a float beyond the target's range undefined. Such values are therefore
  // held at the nearest end of the range, and a NaN, which has no nearest end, becomes 0.
  EXPECT_EQ(QV::jsonIntegerGet<int>(json(1e30)), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be
  // written as one int literal.
  EXPECT_EQ(QV::jsonIntegerGet<int>(json(-1e30)), -2147483647 - 1);
  EXPECT_EQ(QV::jsonIntegerGet<int>(json(nan)), 0);
  EXPECT_EQ(QV::jsonIntegerGet<uint64_t>(json(-1)), ~uint64_t{0});  // integers wrap as the library casts
  // Unlike the integer -1 above, a negative float does not wrap for an unsigned type but stops at
  // 0.
  EXPECT_EQ(QV::jsonIntegerGet<uint64_t>(json(-1.5)), 0u);
  // This is 2 to the power 64, one above the largest uint64_t. That largest value has no exact
  // double and rounds up to this number, so the boundary itself must already count as out of
  // range.
  EXPECT_EQ(QV::jsonIntegerGet<uint64_t>(json(18446744073709551616.0)), ~uint64_t{0});
  // The literal is 2 to the power 53 plus 1, which a double cannot hold. It is rounded to the even
  // neighbour before the function sees it, so the lower result is no loss in the conversion.
  EXPECT_EQ(QV::jsonIntegerGet<uint64_t>(json(9007199254740993.0)), 9007199254740992u);
  // The same boundary for the signed type: 2 to the power 63 is one above INT64_MAX and is held
  // there.
  EXPECT_EQ(QV::jsonIntegerGet<int64_t>(json(9223372036854775808.0)), INT64_MAX);
  // A text is not converted even if it spells a number; it raises the library's type error, as the
  // typed reads above do.
  QVTest::expectRaise<json::type_error>([] { QV::jsonIntegerGet<int>(json("1")); },
                                        "[json.exception.type_error.302] type must be number, but is string");
}

}  // namespace
