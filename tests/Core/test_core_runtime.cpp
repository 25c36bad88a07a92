// Trace management requests on this process's tracing facility and its real trace file.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_core_runtime.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"
#include "qv_trace.h"

namespace {

using json = nlohmann::json;
using QV::CoreRuntime;

// A second group beside the runtime's own, standing for every other component and plug-in.
QV_TRACE_GROUP_DEFINE(TraceManageOther);

// Levels are process-wide variables that the tests write directly through levelOf and otherLevel.
// They then send a request and read the levels or the trace file back. What a test leaves in them
// would reach later tests if TearDown did not restore it.
class TraceManage : public ::testing::Test {
 protected:
  // Every test starts with all groups off and leaves the levels as it found them.
  void SetUp() override {
    QVTrace::TraceGroupRegistry& registry = facility().registryGet();
    for (size_t i = 0; i < registry.groupCountGet(); ++i) {
      const QVTrace::TraceGroup group = registry.groupGet(i);
      m_saved.emplace_back(group.level, *group.level);
      *group.level = 0;
    }
    // The trace file opens with the first record.
    QV_TRACE_POINT_FORCED("TraceManageTest::start", None);
  }
  void TearDown() override {
    for (const auto& [level, value] : m_saved)
      *level = value;
  }

  static QVTrace::TracingFacility& facility() { return *QVTrace::tracingFacilityGet(); }

  // The map is keyed by name, so of two registrations under one name the later in registry order
  // wins, just as in the config_get reply.
  static std::map<std::string, int> levelsGet() {
    std::map<std::string, int> levels;
    const QVTrace::TraceGroupRegistry& registry = facility().registryGet();
    for (size_t i = 0; i < registry.groupCountGet(); ++i)
      levels[registry.groupGet(i).name] = registry.groupGet(i).level->load();
    return levels;
  }

  // Gives the first group whose name matches exactly, case included, or null. Tests that
  // dereference the result unchecked need the group to be registered.
  static QVTrace::TraceGroupLevel* levelOf(const char* name) {
    const QVTrace::TraceGroupRegistry& registry = facility().registryGet();
    for (size_t i = 0; i < registry.groupCountGet(); ++i)
      if (std::strcmp(registry.groupGet(i).name, name) == 0)
        return registry.groupGet(i).level;
    return nullptr;
  }

  static QVTrace::TraceGroupLevel* otherLevel() { return &qvTraceGroup_TraceManageOther; }

  static std::string traceFileGet() {
    facility().flush(true);
    return QVTest::fileRead(facility().traceFileNameGet());
  }

  static std::string traceRead(const json& args) { return CoreRuntime::traceManage({{"trace_read", args}})["trace_read"]; }

  // The lines that the file header lists under "Enabled trace groups:".
  static std::string enabledGroupsListed(const std::string& file) {
    const std::string title = "Enabled trace groups:\n";
    const size_t begin = file.find(title);
    if (begin == std::string::npos)
      return "<no header>";
    // The block ends at the first empty line. With the title at 100 and the double newline at 150,
    // the text starts at 122 and has 150 - 100 - 22 + 1 = 29 characters, so it keeps the newline
    // of its last group line. With no group listed, the title's own newline is the first of the
    // pair and the result is empty.
    const size_t end = file.find("\n\n", begin);
    return file.substr(begin + title.size(), end - begin - title.size() + 1);
  }

 private:
  std::vector<std::pair<QVTrace::TraceGroupLevel*, int>> m_saved;
};

TEST_F(TraceManage, RequestsAskingForNoReplyKeyGiveNull) {
  // The last request is carried out although its reply is null, because config_set adds no key to
  // the reply. The others hold no known key or are not objects, and must not raise.
  for (const json& request : {json(), json::object(), json{{"other", 1}}, json(5), json("config_get"),
                              json::array({"config_get"}), json{{"config_set", {{"CoreRuntime", 1}}}}}) {
    EXPECT_TRUE(CoreRuntime::traceManage(request).is_null()) << request;
  }
}

TEST_F(TraceManage, ConfigGetListsEveryRegisteredGroupWithItsLevelText) {
  ASSERT_NE(levelOf("CoreRuntime"), nullptr);
  json expected = json::object();
  for (const auto& [name, level] : levelsGet())
    expected[name] = "None";
  EXPECT_EQ(CoreRuntime::traceManage({{"config_get", nullptr}}), json({{"config_get", expected}}));

  // Writing the variable directly gets past the range check of config_set, which shows that levels
  // outside 1 to 3 are reported as None.
  for (const auto& [level, text] : std::vector<std::pair<int, std::string>>{
           {1, "Basic"}, {2, "Detailed"}, {3, "Full"}, {4, "None"}, {-1, "None"}}) {
    *levelOf("CoreRuntime") = level;
    EXPECT_EQ(CoreRuntime::traceManage({{"config_get", 0}})["config_get"]["CoreRuntime"], text) << level;
  }

  // A name registered twice is listed once, with the later registration's level.
  QVTrace::TraceGroupLevel again{3};
  ASSERT_EQ(facility().registryGet().groupRegister(&again, "CoreRuntime"), 3);
  *levelOf("CoreRuntime") = 1;
  const json listed = CoreRuntime::traceManage({{"config_get", true}})["config_get"];
  // The registry points to a local variable here, so the group must be gone before the test
  // returns; the reply was taken beforehand.
  facility().registryGet().groupUnregister(&again, "CoreRuntime");
  EXPECT_EQ(listed["CoreRuntime"], "Full");
  EXPECT_EQ(listed.size(), expected.size());
}

TEST_F(TraceManage, ConfigSetReplacesTheWholeConfigurationAndStartsANewFile) {
  *otherLevel() = 3;
  QV_TRACE_POINT_FORCED("TraceManageTest::beforeReopen", None);
  // Proves that the marker reached the old file; otherwise its absence further down would say
  // nothing about a new file.
  ASSERT_NE(traceFileGet().find("TraceManageTest::beforeReopen"), std::string::npos);

  EXPECT_TRUE(CoreRuntime::traceManage({{"config_set", {{"CoreRuntime", 2}}}}).is_null());

  // The other group was at 3 and is not named in the request, so it must fall to 0: config_set
  // replaces the levels and does not merge them.
  for (const auto& [name, level] : levelsGet())
    EXPECT_EQ(level, name == "CoreRuntime" ? 2 : 0) << name;
  const std::string file = traceRead({{"offset", 0}});
  EXPECT_EQ(file.find("TraceManageTest::beforeReopen"), std::string::npos) << "not a new file";
  const std::string listed = enabledGroupsListed(file);
  EXPECT_EQ(listed.find("  CoreRuntime "), 0u) << listed;
  // The listing keeps its final newline, so a first newline at the last position means exactly one
  // line.
  EXPECT_EQ(listed.find('\n'), listed.size() - 1) << "only one group listed: " << listed;
  EXPECT_NE(listed.find("= Detailed"), std::string::npos) << listed;
  // The request itself traces at the new level.
  EXPECT_NE(file.find("CoreRuntime::traceManage"), std::string::npos);
}

TEST_F(TraceManage, ConfigSetMatchesNamesIgnoringCaseAndTakesValuesAsTheyAre) {
  struct Case {
    json config;
    int level;  // CoreRuntime's level afterwards
  };
  // A fraction is cut off, so 2.7 gives 2, and true counts as 1. In the second case both names
  // match; uppercase letters sort before lowercase, so CORERUNTIME comes first and its 1 wins over
  // the 3. A longer name such as CoreRuntimeX does not match.
  const Case cases[] = {
      {{{"coreruntime", 3}}, 3},
      {{{"CORERUNTIME", 1}, {"CoreRuntime", 3}}, 1},  // the first in the object's (sorted) order
      {{{"CoreRuntimeX", 3}}, 0},
      {{{"CoreRuntime", 2.7}}, 2},
      {{{"CoreRuntime", true}}, 1},
      {{{"CoreRuntime", 3.5}}, 3},
  };
  for (const Case& c : cases) {
    CoreRuntime::traceManage({{"config_set", c.config}});
    EXPECT_EQ(*levelOf("CoreRuntime"), c.level) << c.config;
  }
}

TEST_F(TraceManage, ConfigGetBesideConfigSetReportsTheLevelsFromBefore) {
  *levelOf("CoreRuntime") = 1;
  // The reply is built from the levels before the new ones are applied, so one request can fetch
  // the old configuration and set another.
  const json reply = CoreRuntime::traceManage({{"config_get", nullptr}, {"config_set", {{"CoreRuntime", 3}}}});
  EXPECT_EQ(reply["config_get"]["CoreRuntime"], "Basic");
  EXPECT_EQ(reply.size(), 1u);
  EXPECT_EQ(*levelOf("CoreRuntime"), 3);
}

TEST_F(TraceManage, AnEmptyConfigSetSwitchesEverythingOffAndKeepsTheFile) {
  for (const json& config : {json::object(), json()}) {
    SCOPED_TRACE(config.dump());
    *levelOf("CoreRuntime") = 2;
    *otherLevel() = 1;
    QV_TRACE_POINT_FORCED("TraceManageTest::beforeEmptySet", None);
    EXPECT_TRUE(CoreRuntime::traceManage({{"config_set", config}}).is_null());
    for (const auto& [name, level] : levelsGet())
      EXPECT_EQ(level, 0) << name;
    // Unlike the request that sets CoreRuntime to 2, this one starts no new file, so the marker is
    // still found.
    EXPECT_NE(traceFileGet().find("TraceManageTest::beforeEmptySet"), std::string::npos);
  }
}

TEST_F(TraceManage, MembersOfTheWrongKindRaiseTheLibraryErrorAndChangeNothing) {
  struct Case {
    json request;
    std::string error;
  };
  const std::string notObject = "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators";
  const std::string notNumber = "[json.exception.type_error.302] type must be number, but is ";
  // In the fourth case AIServer sorts before CoreRuntime, so a usable entry is met before the bad
  // one. The levels must still be as before: nothing may be applied until the whole configuration
  // has been read.
  const Case cases[] = {
      {{{"config_set", json::array({1})}}, notObject},
      {{{"config_set", "CoreRuntime"}}, notObject},
      {{{"config_set", 3}}, notObject},
      {{{"config_set", {{"AIServer", 1}, {"CoreRuntime", "full"}}}}, notNumber + "string"},
      {{{"config_set", {{"CoreRuntime", nullptr}}}}, notNumber + "null"},
      {{{"trace_read", {{"offset", "0"}}}}, notNumber + "string"},
      {{{"trace_read", {{"size", json::array({1})}}}}, notNumber + "array"},
      {{{"trace_read", "qv_trace.txt"}}, "[json.exception.type_error.302] trace_read: type must be object, but is string"},
      {{{"trace_read", 5}}, "[json.exception.type_error.302] trace_read: type must be object, but is number"},
      {{{"trace_read", json::array()}}, "[json.exception.type_error.302] trace_read: type must be object, but is array"},
  };
  *levelOf("CoreRuntime") = 2;
  *otherLevel() = 1;
  const std::map<std::string, int> before = levelsGet();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    QVTest::expectRaise<json::exception>([&] { CoreRuntime::traceManage(c.request); }, c.error);
    EXPECT_EQ(levelsGet(), before);
  }
}

TEST_F(TraceManage, LevelsOutsideZeroToThreeAreRefusedAndChangeNothing) {
  *levelOf("CoreRuntime") = 2;
  *otherLevel() = 1;
  const std::map<std::string, int> before = levelsGet();
  struct Case {
    json value;
    std::string shown;
  };
  // The value is checked before its fraction is cut off: -0.5 would become 0 yet is refused, while
  // 3.5 passes elsewhere as 3. The error shows the number as JSON prints it, so 4 and 4.0 differ.
  const Case cases[] = {{-1, "-1"}, {4, "4"}, {1e30, "1e+30"}, {-0.5, "-0.5"}, {4.0, "4.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    QVTest::expectRaise(
        [&] { CoreRuntime::traceManage({{"config_set", {{"AIServer", 1}, {"CoreRuntime", c.value}}}}); },
        QV::ErrorCode::IncorrectParameter,
        "trace_manage: level " + c.shown + " of trace group 'CoreRuntime' is not one of 0 to 3");

    EXPECT_EQ(levelsGet(), before) << c.value;
  }
}

TEST_F(TraceManage, TraceReadReturnsTheStretchAskedFor) {
  QV_TRACE_POINT_FORCED("TraceManageTest::content", None, "%s", "some text to read back");
  const std::string whole = traceRead({{"offset", 0}});
  EXPECT_EQ(whole, traceFileGet());
  ASSERT_NE(whole.find("TraceManageTest::content"), std::string::npos);
  ASSERT_EQ(whole.find("----"), 0u) << "starts with the header";

  struct Case {
    json args;
    std::string expected;
  };
  // A missing offset means 0, and a missing or negative size means up to the end. A size past the
  // end is cut, while an offset at or past the end, or a negative one, gives an empty text rather
  // than an error.
  const Case cases[] = {
      {json::object(), whole},
      {nullptr, whole},
      {{{"offset", 5}, {"size", 10}}, whole.substr(5, 10)},
      {{{"offset", 5}}, whole.substr(5)},
      {{{"offset", 5}, {"size", -1}}, whole.substr(5)},
      {{{"size", 0}}, ""},
      {{{"offset", whole.size() - 3}, {"size", 100}}, whole.substr(whole.size() - 3)},
      {{{"offset", whole.size()}}, ""},
      {{{"offset", whole.size() + 100}}, ""},
      {{{"offset", -1}}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(traceRead(c.args), c.expected) << c.args;
}

TEST_F(TraceManage, TraceReadCuttingCharactersStillGivesValidUtf8) {
  // é (2 bytes), € (3 bytes), 𝄞 (4 bytes); then a stray byte and an encoded surrogate.
  const std::string probe = "probe<<\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E>>";
  // The literal is split after \xFF because a hex escape takes in every following hex digit, and b
  // is one.
  QV_TRACE_POINT_FORCED("TraceManageTest::utf8", None, "%s|a\xFF" "b|\xED\xA0\x80|", probe.c_str());
  const std::string file = traceFileGet();
  const size_t at = file.find(probe);
  ASSERT_NE(at, std::string::npos);
  // The text probe<< takes 7 bytes. Counted from e, é is at 0 to 1, € at 2 to 4, 𝄞 at 5 to 8 and
  // >> at 9 to 10, which makes the 11 bytes of the first case.
  const size_t e = at + 7;  // first byte of é
  const std::string fffd = "\xEF\xBF\xBD";

  struct Case {
    size_t offset;
    size_t size;
    std::string expected;
  };
  // A character cut off at its end becomes one replacement however many of its bytes are left,
  // whereas continuation bytes without a lead become one each. The surrogate's three bytes also
  // give three.
  const Case cases[] = {
      {e, 11, "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E>>"},
      {e + 1, 10, fffd + "\xE2\x82\xAC\xF0\x9D\x84\x9E>>"},  // starts inside é
      {e + 3, 2, fffd + fffd},                                // the two continuation bytes of €
      {e, 3, "\xC3\xA9" + fffd},                              // ends after the lead of €
      {e, 4, "\xC3\xA9" + fffd},                              // ends inside €
      {e, 8, "\xC3\xA9\xE2\x82\xAC" + fffd},                  // three of the four bytes of 𝄞
      {at + probe.size(), 9, "|a" + fffd + "b|" + fffd + fffd + fffd + "|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset - at) + ", size " + std::to_string(c.size));
    const json reply = CoreRuntime::traceManage({{"trace_read", {{"offset", c.offset}, {"size", c.size}}}});
    EXPECT_EQ(reply["trace_read"], c.expected);
    // dump raises on invalid UTF-8, so this also shows that the reply can be written out as JSON
    // text.
    EXPECT_NO_THROW(EXPECT_EQ(json::parse(reply.dump()), reply));
  }
}

}  // namespace
