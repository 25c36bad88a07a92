// Trace groups: levels and options from the settings file read once, the registry's slots, the
// trace header's list of groups, and the level texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "qv_error_log.h"
#include "qv_test_env.h"
#include "qv_trace_groups.h"
#include "qv_trace_test_support.h"

using QVTrace::TraceGroupRegistry;
using QVTrace::TraceGroupLevel;
using QVTrace::TraceLevel;
using QVTest::TraceSettingsFile;

namespace {

struct Options {
  bool statistics;
  bool immediateFlush;
  bool json;
};

// One row of the settings table: the file text to read and what a fresh registry must report
// afterwards.
struct SettingsCase {
  const char* title;
  const char* file;  // null: no qv_trace.ini
  // Registered in this order against one registry, so a row can show that one name finds an entry
  // and another does not.
  std::vector<std::pair<const char*, int>> levels;  // group registered -> level it gets
  // Counts the group lines kept as entries, not the groups registered: two lines for CoreRuntime
  // give 2. Option lines and comments add nothing, and a read that yields no entry reports -1.
  int64_t configuredCount;
  Options options;
  const char* firstEntryName;  // name of configured entry 0, when there is one
};

}  // namespace

// Every registry reads the settings at its first registration, so each case runs on a fresh one.
TEST(TraceGroupRegistry, SettingsFileGivesLevelsAndOptions) {
  // The table holds c_str() pointers into these strings, so they have to live as long as the cases
  // do. The 70-character key is stored as its first 63 characters: registering the 63-character
  // name finds it and gets 3, while the full 70-character name matches nothing and stays 0.
  const std::string key70(70, 'k');
  const std::string key63(63, 'k');
  const std::string longKeyFile = key70 + " = full\n";
  // An empty {} in the options place means all three options are false. Lines are separated within
  // one string, so the order of settings in the file is the order of the text.
  const SettingsCase cases[] = {
      {"no file", nullptr, {{"CoreRuntime", 0}, {"AIServer", 0}}, -1, {false, false, false}, nullptr},
      {"word detailed", "CoreRuntime = Detailed\n", {{"CoreRuntime", 2}, {"AIServer", 0}}, 1, {}, "CoreRuntime"},
      {"names ignore case", "coreruntime=full\n", {{"CoreRuntime", 3}}, 1, {}, "coreruntime"},
      {"a number is no level word", "CoreRuntime = 2\n", {{"CoreRuntime", 0}}, 1, {}, "CoreRuntime"},
      {"blanks and tabs trimmed, CR LF", "\t CoreRuntime \t=\t BASIC \r\nAIServer=full\r\n",
       {{"CoreRuntime", 1}, {"AIServer", 3}}, 2, {}, "CoreRuntime"},
      {"only an option", "__TraceToStdout = Yes\n", {{"CoreRuntime", 0}}, -1, {false, false, true}, nullptr},
      {"option keys are case-sensitive", "__tracetostdout = yes\n", {{"CoreRuntime", 0}}, 1, {false, false, false},
       "__tracetostdout"},
      {"all options, their true words",
       "__TraceStatisticsEnable = TRUE\n__TraceImmediateFlush=1\n__TraceToStdout=yes\n", {}, -1,
       {true, true, true}, nullptr},
      {"a later option line wins", "__TraceStatisticsEnable = yes\n__TraceStatisticsEnable = on\n", {}, -1,
       {false, false, false}, nullptr},
      {"comments", "# CoreRuntime = full\n; CoreRuntime = full\n// CoreRuntime = full\nCoreRuntime full\n",
       {{"CoreRuntime", 0}}, -1, {}, nullptr},
      {"comment sign after blanks is part of the key", "  # CoreRuntime = full\n",
       {{"CoreRuntime", 0}, {"# CoreRuntime", 3}}, 1, {}, "# CoreRuntime"},
      {"the first line for a group wins", "CoreRuntime = full\nCoreRuntime = basic\n", {{"CoreRuntime", 3}}, 2, {},
       "CoreRuntime"},
      {"two-character line is an entry, one character is skipped", "x\na=\n", {{"a", 0}}, 1, {}, "a"},
      {"empty key is an entry", "= basic\n", {{"", 1}}, 1, {}, ""},
      {"long keys are cut to 63 characters", longKeyFile.c_str(), {{key63.c_str(), 3}, {key70.c_str(), 0}}, 1, {},
       key63.c_str()},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.title);
    // Declared inside the loop so that the settings of one case are gone before the next begins. A
    // null text creates no file at all, which differs from an empty one.
    std::unique_ptr<TraceSettingsFile> file;
    if (c.file)
      file = std::make_unique<TraceSettingsFile>(c.file);
    auto registry = std::make_unique<TraceGroupRegistry>();
    // The registry keeps the addresses of the registered variables, so the vector gets its full
    // size up front and must not grow while they are in use.
    std::vector<TraceGroupLevel> variables(c.levels.size() + 1);
    TraceGroupLevel probe{0};
    // Cases with an empty level list register nothing else. Without this probe their file would
    // not be read, and the count would be 0 instead of -1.
    registry->groupRegister(&probe, "Probe");  // reads the file
    for (size_t i = 0; i < c.levels.size(); ++i) {
      // A registration both returns the level and stores it in the variable, so the two are
      // checked separately.
      EXPECT_EQ(registry->groupRegister(&variables[i], c.levels[i].first), c.levels[i].second) << c.levels[i].first;
      EXPECT_EQ(variables[i], c.levels[i].second) << c.levels[i].first;
    }
    EXPECT_EQ(registry->configuredCountGet(), c.configuredCount);
    EXPECT_EQ(registry->statisticsEnabled(), c.options.statistics);
    EXPECT_EQ(registry->immediateFlushEnabled(), c.options.immediateFlush);
    EXPECT_EQ(registry->jsonOutputEnabled(), c.options.json);
    if (c.firstEntryName) {
      // Entry 0 exists only with a positive count; the assertion ends the test before an invalid
      // index is used.
      ASSERT_GT(registry->configuredCountGet(), 0);
      EXPECT_STREQ(registry->configuredEntryGet(0).name, c.firstEntryName);
    }
  }
}

TEST(TraceGroupRegistry, FileIsReadOnceAtTheFirstRegistration) {
  auto registry = std::make_unique<TraceGroupRegistry>();
  // Zero means the settings have not been read yet, in contrast to -1 after a read without
  // entries.
  EXPECT_EQ(registry->configuredCountGet(), 0);
  TraceGroupLevel first{0};
  TraceGroupLevel second{0};
  {
    // The inner scope ends the life of this file before the second group registers.
    TraceSettingsFile file("First = basic\nSecond = full\n");
    EXPECT_EQ(registry->groupRegister(&first, "First"), 1);
  }
  // The file is gone and rewritten: the entries read before still decide.
  TraceSettingsFile changed("Second = basic\n");
  // 3 comes from "Second = full" in the first file; a second read would have given 1 from "Second
  // = basic".
  EXPECT_EQ(registry->groupRegister(&second, "Second"), 3);
  EXPECT_EQ(registry->configuredCountGet(), 2);
}

TEST(TraceGroupRegistry, UnconfiguredGroupKeepsItsValue) {
  TraceSettingsFile file("Other = full\n");
  auto registry = std::make_unique<TraceGroupRegistry>();
  // Starts at a non-zero level, because a start value of 0 could not tell "left alone" from "reset
  // to None".
  TraceGroupLevel level{2};
  EXPECT_EQ(registry->groupRegister(&level, "Mine"), 2);
}

TEST(TraceGroupRegistry, SlotsBeyondTheLimitAreIgnored) {
  TraceSettingsFile file("Extra = full\n");
  auto registry = std::make_unique<TraceGroupRegistry>();
  std::vector<TraceGroupLevel> levels(TraceGroupRegistry::kGroupsMax);
  // The same name is used throughout: each variable takes a slot of its own, so repeated names
  // still fill the registry.
  for (TraceGroupLevel& level : levels)
    registry->groupRegister(&level, "Filler");
  TraceGroupLevel extra{0};
  // The file does set Extra to full, so a result of 0 shows that a registration without a free
  // slot takes no level from the settings either.
  EXPECT_EQ(registry->groupRegister(&extra, "Extra"), 0);
  EXPECT_EQ(extra, 0);
  EXPECT_EQ(registry->groupCountGet(), TraceGroupRegistry::kGroupsMax);
}

TEST(TraceGroupRegistry, MoreGroupLinesThanEntriesStopAtTheTable) {
  std::string content;
  // Writes five lines more than the table holds. With 1000 entries, G0 to G999 fit and G1000 is
  // the first one dropped, which is why those two names are registered below; they have to follow
  // a change of the limit.
  for (size_t i = 0; i < TraceGroupRegistry::kEntriesMax + 5; ++i)
    content += "G" + std::to_string(i) + " = basic\n";
  TraceSettingsFile file(content);
  auto registry = std::make_unique<TraceGroupRegistry>();
  TraceGroupLevel kept{0};
  TraceGroupLevel dropped{0};
  registry->groupRegister(&kept, "G999");
  registry->groupRegister(&dropped, "G1000");
  EXPECT_EQ(registry->configuredCountGet(), static_cast<int64_t>(TraceGroupRegistry::kEntriesMax));
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
}

TEST(TraceGroupRegistry, UnregisterMovesTheLastSlotIntoTheGap) {
  auto registry = std::make_unique<TraceGroupRegistry>();
  TraceGroupLevel a{0}, b{0}, c{0};
  registry->groupRegister(&a, "A");
  registry->groupRegister(&b, "B");
  registry->groupRegister(&c, "C");
  // A slot is matched by variable and name together, so &b with the name "A" removes nothing.
  EXPECT_FALSE(registry->groupUnregister(&b, "A"));  // same name, other variable
  EXPECT_TRUE(registry->groupUnregister(&a, "A"));
  // Removing slot 0 of A, B, C moves C there and leaves B in slot 1. Slot order is therefore not
  // registration order after a removal, and an index must not be kept across one.
  ASSERT_EQ(registry->groupCountGet(), 2u);
  EXPECT_STREQ(registry->groupGet(0).name, "C");
  EXPECT_EQ(registry->groupGet(0).level, &c);
  EXPECT_STREQ(registry->groupGet(1).name, "B");
}

TEST(TraceGroupRegistry, HeaderListsEnabledGroupsAndOptions) {
  TraceSettingsFile file("__TraceStatisticsEnable = yes\n__TraceImmediateFlush = yes\nCoreRuntime = detailed\n");
  auto registry = std::make_unique<TraceGroupRegistry>();
  TraceGroupLevel runtime{0}, server{0}, odd{0};
  registry->groupRegister(&runtime, "CoreRuntime");
  registry->groupRegister(&server, "AIServer");
  registry->groupRegister(&odd, "Odd");
  // Set after registration: the header reads the level through the stored address, so it shows the
  // current value and not the one at registration.
  odd = 7;  // any level other than 1 to 3 reads None, but is enabled
  std::ostringstream out;
  registry->headerWrite(out);
  const std::string header = out.str();
  const std::string started = "----------------------------------------\nStarted: ";
  ASSERT_EQ(header.compare(0, started.size(), started), 0) << header;
  // The first of the two newlines ends the ctime text and the second makes the empty line; the
  // offset of 2 further down skips both.
  const size_t groups = header.find("\n\nEnabled trace groups:\n");
  ASSERT_NE(groups, std::string::npos) << header;
  EXPECT_EQ(groups, started.size() + 24);  // ctime text of 24 characters, its newline, an empty line
  // AIServer is absent because its level is 0. Comparing the whole rest of the header also proves
  // that nothing is printed for the stdout option, which is off.
  EXPECT_EQ(header.substr(groups + 2),
            "Enabled trace groups:\n"
            "  CoreRuntime                      = Detailed\n"
            "  Odd                              = None\n"
            "\n"
            "Trace statistics enabled\n"
            "Immediate flush enabled (NOTE: this option degrades performance)\n"
            "\n\nLine format:\n"
            "[<Timestamp, us>:<delta, us] <thread ID> [<level>] <type> <name>: <message> <-- <duration, usec>\n"
            "* in first position means timing of this trace point is distorted by forced file flush\n\n");
}

TEST(TraceGroupRegistry, HeaderWithoutEnabledGroupsSaysNone) {
  auto registry = std::make_unique<TraceGroupRegistry>();
  TraceGroupLevel level{0};
  registry->groupRegister(&level, "Quiet");
  std::ostringstream out;
  registry->headerWrite(out);
  const std::string header = out.str();
  EXPECT_NE(header.find("Enabled trace groups:\n  <none>\n\n\n\nLine format:\n"), std::string::npos) << header;
}

TEST(TraceLevel, TextsAndUnsignedComparison) {
  const std::pair<int, const char*> texts[] = {{0, "None"}, {1, "Basic"}, {2, "Detailed"},
                                               {3, "Full"}, {4, "None"},  {-1, "None"}};
  for (const auto& [level, text] : texts)
    EXPECT_STREQ(QVTrace::traceLevelText(level), text) << level;
  // Compared as unsigned, -1 becomes the largest value and so reaches even Full, although its text
  // is "None".
  EXPECT_TRUE(QVTrace::traceLevelReaches(-1, TraceLevel::Full));
  EXPECT_TRUE(QVTrace::traceLevelReaches(2, TraceLevel::Detailed));
  EXPECT_FALSE(QVTrace::traceLevelReaches(1, TraceLevel::Detailed));
  EXPECT_TRUE(QVTrace::traceLevelReaches(0, TraceLevel::None));
}

// The start-up idiom in a program of its own: groups declared at namespace scope register
// before main and take their levels from the settings file of the inherited APPDATA.
TEST(TraceGroupRegistry, ProgramGroupsTakeTheirLevelsAtStartUp) {
  // Written before the probe starts, since the groups of that program register before its main
  // runs.
  TraceSettingsFile file("# settings of a fresh process\r\nAIServer = Full\r\n__TraceImmediateFlush = true\r\n");
  QVTest::TraceProbe probe;
  const nlohmann::json report = probe.reportWait();
  EXPECT_EQ(probe.exitWait(), 0);
  // Looking up a key in a JSON value that is not an object throws, so the test stops here if no
  // proper report came.
  ASSERT_TRUE(report.is_object());
  // A list of pairs that each begin with a string becomes a JSON object, so the order of the
  // groups does not matter.
  EXPECT_EQ(report["groups"], nlohmann::json({{"CoreRuntime", 0}, {"AIServer", 3}}));
  EXPECT_EQ(report["configured"], 1);
  EXPECT_EQ(report["immediateFlush"], true);
  EXPECT_EQ(report["statistics"], false);
  EXPECT_EQ(report["json"], false);
}

namespace {

// What the module's error log gained while f ran.
template <class F>
std::string errorLogGained(F f) {
  QV::ErrorLog::instance().messageWrite("\n");  // opens the log when this is the first write
  const std::string path = QV::ErrorLog::instance().fileNameGet();
  // Measured after the write above, so the log's opening lines are not counted as gained; the text
  // past this size is what f added.
  const size_t before = QVTest::fileRead(path).size();
  f();
  return QVTest::fileRead(path).substr(before);
}

// Uses a fresh registry on every call, which makes each call read the settings file anew.
int levelRead(const char* name) {
  auto registry = std::make_unique<TraceGroupRegistry>();
  TraceGroupLevel level{0};
  registry->groupRegister(&level, name);
  return level;
}

// Settings of `count` groups of other names than the tests read.
std::string groupLinesMake(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i)
    lines += "Filler" + std::to_string(i) + " = basic\n";
  return lines;
}

}  // namespace

// The file is read by the file utility: only a regular file of a bounded size, a UTF-8 byte-order
// mark skipped; what the reader cannot take is said in the error log instead of passed over.
TEST(TraceGroupRegistry, SettingsFileIsReadLikeEveryOtherFileAndWhatItCannotTakeIsLogged) {
  struct Case {
    const char* title;
    // A std::string and not a C string, because the UTF-16 case contains zero bytes and needs its
    // explicit length of 10.
    std::string content;
    int level;             // of CoreRuntime
    const char* logged;    // in the error log; null: nothing
  };
  const std::string path = QVTest::traceSettingsPathGet();
  // Some literals are split after a hex escape because a following C would be taken as another hex
  // digit. The oversized file starts with a valid CoreRuntime line yet expects 0: it is refused
  // whole, not read up to the limit.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" "CoreRuntime = full\n", 3, nullptr},
      {"a line without '='", "CoreRuntime full\nCoreRuntime = basic\n", 1,
       "qv_trace.ini line 1 is not read: no '=' in \"CoreRuntime full\""},
      {"a level that is no level word", "CoreRuntime = 2\n", 0,
       "qv_trace.ini line 1: the level \"2\" is none of None, Basic, Detailed, Full; the group's level is None"},
      {"a control character is quoted escaped", "Core\x01Runtime full\n", 0,
       "qv_trace.ini line 1 is not read: no '=' in \"Core\\u0001Runtime full\""},
      {"UTF-16", std::string("\xFF\xFE" "C\0=\0f\0\n\0", 10), 0,
       "The trace settings file qv_trace.ini is not read: it is written in UTF-16, and is read as UTF-8 only"},
      {"larger than 64 KiB", "CoreRuntime = full\n" + std::string(64 * 1024, '#'), 0, "is not read: larger than 65536 bytes"},
      {"a group past the table's 1000", groupLinesMake(1000) + "CoreRuntime = full\n", 0,
       "qv_trace.ini line 1001 and the group lines after it are not read: the file sets at most 1000 groups"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const TraceSettingsFile file(c.content);
    // No case expects -1, so a level that was never read cannot pass.
    TraceGroupLevel level{-1};
    const std::string gained = errorLogGained([&] { level = levelRead("CoreRuntime"); });
    EXPECT_EQ(level, c.level);
    if (c.logged)
      EXPECT_NE(gained.find(c.logged), std::string::npos) << gained;
    else
      EXPECT_EQ(gained, "") << gained;
  }
}

TEST(TraceGroupRegistry, AFifoInPlaceOfTheSettingsFileIsNotOpened) {
  // No TraceSettingsFile is used here, so the test prepares the place itself: mkfifo fails if the
  // directory is missing or the path already exists.
  std::filesystem::create_directories(QV::traceDirGet());
  const std::string path = QVTest::traceSettingsPathGet();
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opened, it would wait for a writer: read on a thread of its own, so that a fault fails the
  // test instead of hanging it.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> gained = done->get_future();
  // The thread is detached because joining a blocked one would hang as well. It shares ownership
  // of the promise, which therefore stays alive even if the test gives up waiting first.
  std::thread([done] { done->set_value(errorLogGained([] { EXPECT_EQ(levelRead("CoreRuntime"), 0); })); }).detach();
  ASSERT_EQ(gained.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(gained.get().find("The trace settings file " + path + " is not read: not a regular file"),
            std::string::npos);
  // Clears the settings path for the tests that follow.
  std::filesystem::remove(path);
}
