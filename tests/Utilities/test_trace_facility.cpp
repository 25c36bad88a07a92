// The tracing facility: the trace file's lines (scopes, points, threads, overlong lines), the
// record and text rings, flushes, reads, reopening and rotation, statistics, JSON lines on
// standard output, and the facility's override.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv_test_env.h"
#include "qv_trace.h"
#include "qv_trace_test_support.h"

using QVTest::recordLinesGet;
using QVTest::TestFacility;
using QVTest::TraceSettingsFile;
using QVTest::WorkerlessFacility;
using QVTrace::RecordEnter;
using QVTrace::RecordExit;
using QVTrace::RecordPoint;
using QVTrace::TraceGroupLevel;
using QVTrace::TraceLevel;
using QVTrace::TraceScope;

// A group of the test program, set by the tests themselves (not registered: registering at
// start-up would read the settings before the test folders exist).
QVTrace::TraceGroupLevel qvTraceGroup_MacroGroup{0};

namespace {

// The largest count, used to read a trace file to its end. A read passes it together with a
// non-zero offset as well, where a plain sum of the two would wrap around.
constexpr uint64_t kAll = ~uint64_t{0};

// One trace line split into the columns the tests compare. The marker is '[' normally, '*' when
// the record had to wait for ring space, and '?' when the line did not parse.
struct Line {
  char marker;
  std::string delta;
  std::string label;
  int level;
  std::string rest;  // from the indentation on
};

// Splits a line by a pattern that must match it from end to end. "[ 12.345678.9 :  3.4] AB [2]  -
// Point" gives marker '[', delta "3.4", label "AB", level 2 and rest " - Point": one blank after
// the level is consumed, and whatever follows is the indentation that shows the depth.
Line lineParse(const std::string& text) {
  static const std::regex format(R"(^([\[*]) *\d+\.\d{6}\.\d : *(\d+\.\d)\] ([A-Z]{2}) \[(\d)\] (.*)$)");
  std::smatch m;
  // A line of another shape does not throw. It comes back with level -1, which the pattern's
  // single digit cannot produce, and with its full text in rest, so that the failing comparison
  // prints it.
  if (!std::regex_match(text, m, format))
    return Line{'?', "", "", -1, "unparsed: " + text};
  return Line{m[1].str()[0], m[2].str(), m[3].str(), std::stoi(m[4].str()), m[5].str()};
}

// Lines that do not parse stay in the result with their "unparsed: " prefix, so an exact
// comparison of the list fails on them instead of missing them.
std::vector<std::string> restsGet(const std::vector<std::string>& lines) {
  std::vector<std::string> rests;
  for (const std::string& line : lines)
    rests.push_back(lineParse(line).rest);
  return rests;
}

// Exit lines carry a duration: replace it by "D" so that lines compare exactly.
std::string durationMask(const std::string& rest) {
  static const std::regex duration(R"(  <-- \d+\.\d usec$)");
  return std::regex_replace(rest, duration, "  <-- D usec");
}

// The read flushes first, so callers may use this right after their last record. The header is not
// part of the result, just the record lines with masked durations.
std::vector<std::string> recordRestsRead(QVTrace::TracingFacility& facility) {
  std::vector<std::string> rests;
  for (const std::string& rest : restsGet(recordLinesGet(facility.traceFileRead(0, kAll))))
    rests.push_back(durationMask(rest));
  return rests;
}

// The whole file of a facility after it was destroyed (statistics and footer included).
std::string closedFileRead(std::unique_ptr<TestFacility>& facility) {
  // The order matters: the flush opens the file and thereby settles its name, the name must be
  // taken while the facility exists, and the reset makes it write its closing part. The caller's
  // pointer is null afterwards.
  facility->flush(true);
  const std::string path = facility->traceFileNameGet();
  facility.reset();
  return QVTest::fileRead(path);
}

}  // namespace

// Depth shows as one leading blank for each open scope. Outer is at depth 0, its points and Inner
// at 1, and Deep at 2; an exit line returns to the column of its own enter line.
TEST(TraceFileFormat, ScopesAndPointsShowDepthMessageAndDuration) {
  auto facility = std::make_unique<TestFacility>();
  TraceGroupLevel group{3};
  {
    // The two scopes go through the group's level 3, while the records written directly on the
    // facility are given no group and so are not filtered by one.
    TraceScope outer(facility.get(), &group, "Outer", TraceLevel::Basic, "hello %d", 5);
    facility->recordWrite(RecordPoint, "Point", TraceLevel::Detailed, nullptr, 0);
    // An empty message differs from no message: this line keeps its colon and blank (" - Empty:
    // "), while the null message of the line before gives just " - Point".
    facility->recordPrintf(RecordPoint, "Empty", TraceLevel::Full, "%s", "");
    {
      TraceScope inner(facility.get(), &group, "Inner", TraceLevel::Full);
      facility->recordPrintf(RecordPoint, "Deep", TraceLevel::Full, "x=%s", "y");
    }
  }
  const std::vector<std::string> lines = recordLinesGet(facility->traceFileRead(0, kAll));
  ASSERT_EQ(lines.size(), 7u);
  const std::vector<std::string> expected = {
      "/ Outer: hello 5", " - Point", " - Empty: ", " / Inner", "  - Deep: x=y", " \\ Inner  <-- D usec",
      "\\ Outer  <-- D usec",
  };
  // The level printed is the record's own, not the group's 3. An exit repeats its scope's level,
  // hence the final 1 for Outer after the 3 for Inner.
  const int levels[] = {1, 2, 3, 3, 3, 3, 1};
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line line = lineParse(lines[i]);
    EXPECT_EQ(durationMask(line.rest), expected[i]) << lines[i];
    EXPECT_EQ(line.marker, '[');
    EXPECT_EQ(line.label, "AA");
    EXPECT_EQ(line.level, levels[i]);
  }
  // The delta is the time since the same thread's previous record, and the first one has none.
  EXPECT_EQ(lineParse(lines[0]).delta, "0.0");
}

// An exit is matched against the innermost open scope. B does not match A, so it gets the question
// mark and A stays open: P is still indented by one and the next exit of A has a duration. The
// last exit of A finds the stack empty and is marked too.
TEST(TraceFileFormat, UnmatchedExitsShowAQuestionMarkAndLeaveTheStack) {
  auto facility = std::make_unique<TestFacility>();
  facility->recordWrite(RecordEnter, "A", TraceLevel::Basic, nullptr, 0);
  facility->recordWrite(RecordExit, "B", TraceLevel::Basic, nullptr, 0);
  facility->recordWrite(RecordPoint, "P", TraceLevel::Basic, nullptr, 0);
  facility->recordWrite(RecordExit, "A", TraceLevel::Basic, nullptr, 0);
  facility->recordWrite(RecordExit, "A", TraceLevel::Basic, nullptr, 0);
  const std::vector<std::string> expected = {"/ A", "?\\ B", " - P", "\\ A  <-- D usec", "?\\ A"};
  EXPECT_EQ(recordRestsRead(*facility), expected);
}

// Labels follow the order in which the threads first record, AA then AB. The flushes and the join
// before the last record fix the order of the four lines, so they can be picked by index.
TEST(TraceFileFormat, ThreadsGetTheirOwnLabelsStacksAndDeltas) {
  auto facility = std::make_unique<TestFacility>();
  facility->recordWrite(RecordEnter, "Main", TraceLevel::Basic, nullptr, 0);
  facility->flush(true);
  std::thread other([&] {
    facility->recordWrite(RecordEnter, "Other", TraceLevel::Basic, nullptr, 0);
    facility->recordWrite(RecordExit, "Main", TraceLevel::Basic, nullptr, 0);  // not this thread's scope
    facility->flush(true);
  });
  other.join();
  facility->recordWrite(RecordExit, "Main", TraceLevel::Basic, nullptr, 0);
  const std::vector<std::string> lines = recordLinesGet(facility->traceFileRead(0, kAll));
  ASSERT_EQ(lines.size(), 4u);
  // The other thread's exit of Main is marked because its own stack holds Other. The main thread's
  // stack is untouched by it, so the later exit there still matches and shows a duration.
  const Line main1 = lineParse(lines[0]), other1 = lineParse(lines[1]), other2 = lineParse(lines[2]),
             main2 = lineParse(lines[3]);
  EXPECT_EQ(main1.label, "AA");
  EXPECT_EQ(other1.label, "AB");
  EXPECT_EQ(other2.label, "AB");
  EXPECT_EQ(main2.label, "AA");
  EXPECT_EQ(other1.delta, "0.0");
  EXPECT_EQ(other1.rest, "/ Other");
  EXPECT_EQ(other2.rest, "?\\ Main");
  EXPECT_EQ(durationMask(main2.rest), "\\ Main  <-- D usec");
}

// A scope compares the group's level with its own twice, once when it opens and once when it
// closes. A change in between can therefore leave one half of the pair, as the last two cases
// show.
TEST(TraceScope, LevelsAreTestedAtEntryAndAtExit) {
  struct Case {
    const char* title;
    int levelAtEntry;
    TraceLevel scopeLevel;
    int levelAtExit;
    std::vector<std::string> rests;
  };
  // Basic, Detailed and Full count as 1, 2 and 3. A group at 2 lets Detailed through, one at 1
  // does not. In the raised case the entry at level 0 is skipped, so the exit written at level 3
  // finds no open scope and gets the question mark.
  const Case cases[] = {
      {"group below the scope's level", 1, TraceLevel::Detailed, 1, {}},
      {"group at the level", 2, TraceLevel::Detailed, 2, {"/ S", "\\ S  <-- D usec"}},
      {"negative group level enables all", -1, TraceLevel::Full, -1, {"/ S", "\\ S  <-- D usec"}},
      {"raised in between: exit without enter", 0, TraceLevel::Basic, 3, {"?\\ S"}},
      {"lowered in between: enter without exit", 3, TraceLevel::Basic, 0, {"/ S"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto facility = std::make_unique<TestFacility>();
    TraceGroupLevel group{c.levelAtEntry};
    {
      TraceScope scope(facility.get(), &group, "S", c.scopeLevel);
      // Changed while the scope is still open; its destructor at the closing brace sees the new
      // level.
      group = c.levelAtExit;
    }
    // Written without a group, so it appears in the first case as well, where the scope leaves
    // nothing. Its presence shows that the file was really read, and an empty expectation cannot
    // pass by accident.
    facility->recordWrite(RecordPoint, "End", TraceLevel::Basic, nullptr, 0);
    std::vector<std::string> rests = recordRestsRead(*facility);
    ASSERT_FALSE(rests.empty());
    rests.pop_back();  // the end marker
    EXPECT_EQ(rests, c.rests);
  }
}

TEST(TraceFileFormat, OverlongLinesAreCutTo2047CharactersAndANewline) {
  auto facility = std::make_unique<TestFacility>();
  const std::string longText(5000, 'a');
  facility->recordPrintf(RecordPoint, "Long", TraceLevel::Basic, "%s", longText.c_str());
  const std::string file = facility->traceFileRead(0, kAll);
  const std::vector<std::string> lines = recordLinesGet(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 2047u);
  // "- Long: " is 8 characters, and the position where it is found is the length of the columns
  // before it. With 40 characters there, 2047 - 40 - 8 = 1999 letters remain of the 5000.
  EXPECT_EQ(lineParse(lines[0]).rest, "- Long: " + std::string(2047 - lines[0].find("- Long: ") - 8, 'a'));
}

// R0 to R6 fill the seven usable slots. R7 finds no room, so its own thread writes out pending
// records to make some, and R7 gets the '*'. R8 and R9 then fit without waiting.
TEST(TracingFacility, FullRecordRingWithoutWorkerIsWrittenByTheProducer) {
  // The worker never starts: a producer that finds the ring full must not wait forever.
  auto facility = std::make_unique<WorkerlessFacility>(8, 4096);
  static const char* const names[] = {"R0", "R1", "R2", "R3", "R4", "R5", "R6", "R7", "R8", "R9"};
  for (const char* name : names)
    facility->recordWrite(RecordPoint, name, TraceLevel::Basic, nullptr, 0);
  facility->flush(true);  // no worker: returns at once
  const std::string path = facility->traceFileNameGet();
  facility.reset();
  // Read from disk after the facility is gone, when the records that were still pending at the end
  // have been written too.
  const std::vector<std::string> lines = recordLinesGet(QVTest::fileRead(path));
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line line = lineParse(lines[i]);
    EXPECT_EQ(line.rest, std::string("- ") + names[i]);
    // With 8 slots at most 7 records are pending: the eighth waited, its time is distorted.
    EXPECT_EQ(line.marker, i == 7 ? '*' : '[') << i;
  }
}

// The first two texts take about 3000 of the 4096 bytes, which leaves fewer than 1100 at the end.
// The third needs 1500 in one piece, so it must go to the start, where the first text still lies
// until its record is written out. The 64 record slots are never short here.
TEST(TracingFacility, TextThatReachesTheRingsEndContinuesAtItsStart) {
  auto facility = std::make_unique<WorkerlessFacility>(64, 4096);
  const std::string first(1500, 'a');
  const std::string second(1500, 'b');
  const std::string third(1500, 'c');  // does not fit before the end of 4096 bytes
  for (const std::string* text : {&first, &second, &third})
    facility->recordPrintf(RecordPoint, "T", TraceLevel::Basic, "%s", text->c_str());
  const std::string path = facility->traceFileNameGet();
  facility.reset();
  const std::vector<std::string> lines = recordLinesGet(QVTest::fileRead(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lineParse(lines[0]).rest, "- T: " + first);
  EXPECT_EQ(lineParse(lines[1]).rest, "- T: " + second);
  EXPECT_EQ(lineParse(lines[2]).rest, "- T: " + third);
  EXPECT_EQ(lineParse(lines[2]).marker, '*');  // it waited for text space
}

TEST(TracingFacility, MessagesWithAnEmbeddedNulKeepTheTextRingMoving) {
  // Each message is stored up to its NUL; storing it by its formatted length would leak ring
  // space on every record until producers wait forever.
  auto facility = std::make_unique<TestFacility>(64, 4096);
  // The formatted length is 10 (n, NUL and eight x), but one character is kept. A leak of the 9
  // bytes between them would use up the 4096-byte ring after some 455 records, so 5000 records
  // would stall long before the end.
  for (int i = 0; i < 5000; ++i)
    facility->recordPrintf(RecordPoint, "Nul", TraceLevel::Basic, "n%cxxxxxxxx", 0);
  const std::vector<std::string> rests = recordRestsRead(*facility);
  ASSERT_EQ(rests.size(), 5000u);
  EXPECT_EQ(rests.front(), "- Nul: n");
  EXPECT_EQ(rests.back(), "- Nul: n");
}

TEST(TracingFacility, ConcurrentProducersLoseAndMixNothing) {
  // Small rings on purpose: 6000 records go through 64 slots and 4096 bytes, so both rings wrap
  // many times and producers run into each other while waiting for space.
  auto facility = std::make_unique<TestFacility>(64, 4096);
  constexpr int kThreads = 4;
  constexpr int kRecords = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Records with and without text alternate, and the text length varies from 0 to 49, so the
        // two rings advance at different rates and the texts wrap at changing places.
        if (i % 3 == 0)
          facility->recordWrite(RecordPoint, "Bare", TraceLevel::Basic, nullptr, 0);
        else
          facility->recordPrintf(RecordPoint, "Msg", TraceLevel::Basic, "t%d i%d %s", t, i,
                                 std::string(static_cast<size_t>(i % 50), 'z').c_str());
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  const std::vector<std::string> lines = recordLinesGet(facility->traceFileRead(0, kAll));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  std::vector<std::vector<int>> seen(kThreads);
  size_t bare = 0;
  // The thread number is a single digit, so kThreads must stay at 10 or below. The tail may hold
  // nothing but z, so text from another record makes the match fail.
  static const std::regex message(R"(^- Msg: t(\d) i(\d+) (z*)$)");
  for (const std::string& text : lines) {
    const std::string rest = lineParse(text).rest;
    if (rest == "- Bare") {
      ++bare;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rest, m, message)) << rest;
    const int i = std::stoi(m[2]);
    // The length is tied to the index, so a message cut short or joined with another is noticed
    // even when it consists of z alone.
    EXPECT_EQ(m[3].length(), i % 50) << rest;
    seen[static_cast<size_t>(std::stoi(m[1]))].push_back(i);
  }
  // The indexes that carry a message, in the order one thread wrote them: 1000 of the 1500.
  // Threads may interleave in the file, but each thread's own sequence must equal this list.
  std::vector<int> expected;
  for (int i = 0; i < kRecords; ++i)
    if (i % 3 != 0)
      expected.push_back(i);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(seen[static_cast<size_t>(t)], expected) << "thread " << t;  // in order, none lost
  // Bare lines name no thread, so just their total can be checked: 4 * (1500 - 1000) = 2000.
  EXPECT_EQ(bare, static_cast<size_t>(kThreads * (kRecords - static_cast<int>(expected.size()))));
}

// The file is read directly from disk here. A read through the facility would flush and so hide
// whether the level 0 record got there by itself.
TEST(TracingFacility, LevelZeroRecordReachesTheDiskWithoutAFlush) {
  auto facility = std::make_unique<TestFacility>();
  facility->recordWrite(RecordPoint, "Warmup", TraceLevel::Basic, nullptr, 0);
  const std::string path = facility->traceFileNameGet();
  facility->recordPrintf(RecordPoint, "Zero", TraceLevel::None, "%s", "on disk");
  // The writer works on its own thread, so the test polls. The deadline turns a record that never
  // arrives into a failure instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string content;
  while (content.find("- Zero: on disk") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    content = QVTest::fileRead(path);
  }
  EXPECT_NE(content.find("- Zero: on disk"), std::string::npos);
}

TEST(TracingFacility, TraceFileReadGivesTheCurrentFileFromAnOffset) {
  auto facility = std::make_unique<TestFacility>();
  // Reading flushes, and a flush starts the writer, which opens the file: a header only.
  EXPECT_TRUE(recordLinesGet(facility->traceFileRead(0, kAll)).empty());
  facility->recordPrintf(RecordPoint, "Read", TraceLevel::Basic, "%s", "me");
  const std::string whole = facility->traceFileRead(0, kAll);
  EXPECT_EQ(whole, QVTest::fileRead(facility->traceFileNameGet()));
  // The header opens with 40 dashes and a newline, 41 characters in all.
  EXPECT_EQ(whole.compare(0, 41, std::string(40, '-') + "\n"), 0);
  EXPECT_NE(whole.find("- Read: me\n"), std::string::npos);
  // The arguments are an offset and a count in bytes. A count beyond the end of the file stops at
  // the end, and an offset beyond it gives an empty string, not an error.
  EXPECT_EQ(facility->traceFileRead(10, 5), whole.substr(10, 5));
  EXPECT_EQ(facility->traceFileRead(whole.size() - 3, kAll), whole.substr(whole.size() - 3));
  EXPECT_EQ(facility->traceFileRead(whole.size() + 100, kAll), "");
}

TEST(TracingFacility, ReopenStartsANewFileWithTheLevelsOfTheMoment) {
  auto facility = std::make_unique<TestFacility>();
  TraceGroupLevel group{0};
  facility->registryGet().groupRegister(&group, "Reopened");
  facility->recordWrite(RecordPoint, "Before", TraceLevel::None, nullptr, 0);
  // Makes the first file exist with its header before the level changes below; a later opening
  // would list the group as enabled there too.
  facility->flush(true);
  const std::string path = facility->traceFileNameGet();
  group = 2;
  facility->fileReopen();
  facility->recordWrite(RecordPoint, "After", TraceLevel::None, nullptr, 0);
  const std::string current = facility->traceFileRead(0, kAll);
  EXPECT_EQ(facility->traceFileNameGet(), path);
  EXPECT_NE(current.find("Enabled trace groups:\n  Reopened                         = Detailed\n"), std::string::npos);
  EXPECT_EQ(restsGet(recordLinesGet(current)), std::vector<std::string>{"- After"});

  // The last four characters, ".txt", are replaced by ".bak". The old file was moved there, which
  // is why the new one could keep the path, and it was closed properly first, with its finishing
  // time and footer.
  const std::string backup = QVTest::fileRead(path.substr(0, path.size() - 4) + ".bak");
  EXPECT_NE(backup.find("Enabled trace groups:\n  <none>\n"), std::string::npos);
  EXPECT_EQ(restsGet(recordLinesGet(backup)), std::vector<std::string>{"- Before"});
  EXPECT_NE(backup.find("\nFinished: "), std::string::npos);
  const std::string footer = "\n--------------end of trace--------------\n";
  EXPECT_EQ(backup.compare(backup.size() - footer.size(), footer.size(), footer), 0);
}

// Another process's trace file, held while this one took its name and then let go: the
// rotations move only this process's own file, to its own backup.
TEST(TracingFacility, RotationsMoveOnlyTheProcesssOwnFile) {
  auto facility = std::make_unique<TestFacility>();
  facility->fileSizeMaxSet(16384);
  // Before the file is opened the name has no folder, so it is put together here. After opening,
  // the name is the full path, as the comparison with mine below relies on.
  const std::string theirs = QV::traceDirGet() + facility->traceFileNameGet();  // not opened yet
  std::filesystem::create_directories(QV::traceDirGet());
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // lock is taken.
  std::ofstream(theirs, std::ios::binary) << "their trace\n";
  auto other = std::make_unique<QV::Platform::ExclusiveFileLock>();
  ASSERT_TRUE(other->acquireTry(theirs, false));
  facility->recordPrintf(RecordPoint, "First", TraceLevel::Basic, "%s", "mine");
  facility->flush(true);
  const std::string mine = facility->traceFileNameGet();
  // The plain name is locked, so the writer moved on to the first numbered one.
  ASSERT_EQ(mine, theirs.substr(0, theirs.size() - 4) + ".1.txt");
  // From here the plain name could be locked again. The rotations below must still stay with the
  // numbered file they own.
  other.reset();

  const std::string text(100, 'r');
  for (int i = 0; i < 400; ++i)  // lines of about 155 bytes: three rotations and more
    facility->recordPrintf(RecordPoint, "Rotate", TraceLevel::Basic, "%03d %s", i, text.c_str());
  // 400 lines of about 155 bytes make some 62000 bytes against a limit of 16384. The last record,
  // 399, must be in the current file, and the backup takes its name from the numbered file, ending
  // in ".1.bak".
  const std::string current = closedFileRead(facility);
  EXPECT_EQ(QVTest::fileRead(theirs), "their trace\n");
  EXPECT_FALSE(std::filesystem::exists(theirs.substr(0, theirs.size() - 4) + ".bak"));
  EXPECT_NE(current.find("399 " + text), std::string::npos);
  const std::string backup = QVTest::fileRead(mine.substr(0, mine.size() - 4) + ".bak");
  EXPECT_NE(backup.find("\n--------------end of trace--------------\n"), std::string::npos);
  EXPECT_FALSE(recordLinesGet(backup).empty());
}

// The limit is tested after a line is written. At 155 bytes a line, 105 lines make 16275 bytes and
// stay, the 106th makes 16430 and is the last of its file, and the other 54 go to the new one.
TEST(TracingFacility, FileRotatesToTheBackupAfterTheLineThatPassesTheLimit) {
  auto facility = std::make_unique<TestFacility>();
  facility->fileSizeMaxSet(16384);
  const std::string text(100, 'r');
  constexpr int kRecords = 160;  // lines of about 155 bytes: 1.5 files
  for (int i = 0; i < kRecords; ++i)
    facility->recordPrintf(RecordPoint, "Rotate", TraceLevel::Basic, "%03d %s", i, text.c_str());
  const std::string path = facility->traceFileNameGet();
  const std::string current = closedFileRead(facility);
  const std::string backup = QVTest::fileRead(path.substr(0, path.size() - 4) + ".bak");

  const std::vector<std::string> old = recordLinesGet(backup);
  const std::vector<std::string> recent = recordLinesGet(current);
  ASSERT_FALSE(old.empty());
  ASSERT_FALSE(recent.empty());
  // There is one rotation, so the backup and the current file together hold every record. A second
  // rotation would replace the backup and the sum would fall short.
  EXPECT_EQ(old.size() + recent.size(), static_cast<size_t>(kRecords));
  size_t bytes = 0;
  // Counts the record lines with their newlines but not the header, since the limit applies to
  // these bytes alone.
  for (const std::string& line : old)
    bytes += line.size() + 1;
  EXPECT_GT(bytes, 16384u);
  EXPECT_LE(bytes - (old.back().size() + 1), 16384u);  // the line that passed the limit is the last
  // The records are numbered from 0, so the backup ends with its count minus one and the new file
  // starts with the count itself. The search relies on these numbers having three digits: below
  // 100 the padded form, such as 099, would not match.
  EXPECT_NE(old.back().find("Rotate: " + std::to_string(old.size() - 1)), std::string::npos);
  EXPECT_NE(recent.front().find("Rotate: " + std::to_string(old.size())), std::string::npos);
  EXPECT_NE(backup.find("--------------end of trace--------------"), std::string::npos);
  EXPECT_EQ(current.compare(0, 50, backup, 0, 50), 0);  // a new header (same up to the time)
  EXPECT_NE(current.find("Line format:"), std::string::npos);
}

// The trace file's rotation whose rename fails keeps the bound too: its file deleted (the name
// is taken anew), then a folder at its backup's name (the next name is taken).
TEST(TracingFacility, ARotationThatCannotMoveTheFileStillStartsAFileAtTheBound) {
  auto facility = std::make_unique<TestFacility>();
  facility->fileSizeMaxSet(16384);
  facility->recordPrintf(RecordPoint, "First", TraceLevel::Basic, "%s", "mine");
  // The file has to exist and its name has to be settled before the cases delete it or block its
  // backup.
  facility->flush(true);
  const std::string path = facility->traceFileNameGet();
  const std::string stem = path.substr(0, path.size() - 4);
  const std::string text(100, 'r');
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string next;
  };
  // The cases run in this order on one facility, the second going on with the file the first one
  // left. The folder contains another one, so it is not empty and the trace file cannot take its
  // place.
  const Case cases[] = {{"deleted", [&] { std::filesystem::remove(path); }, path},
                        {"folder", [&] { std::filesystem::create_directories(stem + ".bak/inside"); },
                         stem + ".1.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // About 18600 bytes pass the 16384 limit once and leave roughly 2200 in the new file. The
    // second case adds its own on top of these, about 20800, which is again a single rotation.
    for (int i = 0; i < 120; ++i)  // lines of about 155 bytes: past the limit once
      facility->recordPrintf(RecordPoint, "Rotate", TraceLevel::Basic, "%s %03d %s", c.what, i, text.c_str());
    facility->recordPrintf(RecordPoint, "After", TraceLevel::Basic, "%s", c.what);
    facility->flush(true);
    EXPECT_EQ(facility->traceFileNameGet(), c.next);
    ASSERT_TRUE(std::filesystem::exists(c.next));
    // A small file shows that a new one was started; a writer that went on with the old file after
    // the failed move would be past the limit here.
    EXPECT_LT(std::filesystem::file_size(c.next), 16384u);
    EXPECT_NE(QVTest::fileRead(c.next).find(std::string("- After: ") + c.what + "\n"), std::string::npos);
  }
  // In the folder case this file could not be moved, so it stays at its own name, closed.
  EXPECT_LE(std::filesystem::file_size(path), 16384u + 1000u);  // and the end of the trace
}

// A writer whose file was deleted from under it never moves the file that another writer made
// at the name since: its rotation takes the next free name and leaves the other's file where it is.
TEST(TracingFacility, ARotationAfterItsFileWasDeletedLeavesTheFileAnotherWriterMadeThere) {
  auto first = std::make_unique<TestFacility>();
  first->fileSizeMaxSet(16384);
  first->recordPrintf(RecordPoint, "First", TraceLevel::Basic, "%s", "mine");
  first->flush(true);
  const std::string path = first->traceFileNameGet();
  // The first writer keeps its open file, which no longer has a name. The path is free again, so
  // the second writer gets it, as the assertion below confirms.
  std::filesystem::remove(path);
  auto second = std::make_unique<TestFacility>();
  second->recordPrintf(RecordPoint, "Second", TraceLevel::Basic, "%s", "theirs");
  second->flush(true);
  ASSERT_EQ(second->traceFileNameGet(), path);
  const std::string text(100, 'r');
  for (int i = 0; i < 120; ++i)  // past the first writer's limit once
    first->recordPrintf(RecordPoint, "Rotate", TraceLevel::Basic, "%03d %s", i, text.c_str());
  first->recordPrintf(RecordPoint, "After", TraceLevel::Basic, "%s", "mine");
  first->flush(true);
  // Written after the first writer's rotation: the second must still be writing to the file at
  // this path, not to one that was moved away.
  second->recordPrintf(RecordPoint, "Still", TraceLevel::Basic, "%s", "theirs");
  second->flush(true);
  EXPECT_NE(first->traceFileNameGet(), path);
  ASSERT_TRUE(std::filesystem::exists(path));
  const std::string theirs = QVTest::fileRead(path);
  EXPECT_NE(theirs.find("- Second: theirs\n"), std::string::npos);
  EXPECT_NE(theirs.find("- Still: theirs\n"), std::string::npos);
  EXPECT_EQ(theirs.find("mine"), std::string::npos);
  EXPECT_NE(QVTest::fileRead(first->traceFileNameGet()).find("- After: mine\n"), std::string::npos);
}

TEST(TracingFacility, TwoOpenFacilitiesOfOneModuleKeepToSeparateFiles) {
  // The open trace file is locked: the second writer must not move it away.
  auto first = std::make_unique<TestFacility>();
  auto second = std::make_unique<TestFacility>();
  first->recordWrite(RecordPoint, "First", TraceLevel::Basic, nullptr, 0);
  // The flush makes the first facility open and lock its file before the second one needs a name.
  first->flush(true);
  second->recordWrite(RecordPoint, "Second", TraceLevel::Basic, nullptr, 0);
  const std::string firstPath = first->traceFileNameGet();
  const std::string secondPath = second->traceFileNameGet();
  EXPECT_NE(firstPath, secondPath);
  EXPECT_EQ(restsGet(recordLinesGet(first->traceFileRead(0, kAll))), std::vector<std::string>{"- First"});
  EXPECT_EQ(restsGet(recordLinesGet(second->traceFileRead(0, kAll))), std::vector<std::string>{"- Second"});
  // The plain name, or a numbered one when the name is held (by this program's own facility).
  static const std::regex name(R"(/qv_trace\.test_utilities(\.[1-9][0-9]?)?\.txt$)");
  EXPECT_TRUE(std::regex_search(firstPath, name)) << firstPath;
  EXPECT_TRUE(std::regex_search(secondPath, name)) << secondPath;
  // The trace folder ends with a separator, so its parent_path is the folder without it, which is
  // the form the file's parent has.
  EXPECT_EQ(std::filesystem::path(firstPath).parent_path(), std::filesystem::path(QV::traceDirGet()).parent_path());
}

TEST(TracingFacility, StatisticsSummariseMatchedExitsPerName) {
  TraceSettingsFile settings("__TraceStatisticsEnable = yes\n");
  auto facility = std::make_unique<TestFacility>();
  TraceGroupLevel group{1};
  QVTest::settingsApply(*facility, &group, "Stats");
  for (int i = 0; i < 3; ++i) {
    TraceScope scope(facility.get(), &group, "Stats::timed", TraceLevel::Basic);
    // Sleeps of at least 200, 400 and 600 microseconds, so that the minimum, the mean and the
    // maximum come out apart and a mix-up of the three would show.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i + 1)));
  }
  { TraceScope once(facility.get(), &group, "Stats::once", TraceLevel::Basic); }
  facility->recordWrite(RecordExit, "Stats::timed", TraceLevel::Basic, nullptr, 0);  // unmatched: not counted
  const std::string file = closedFileRead(facility);

  // The durations printed on the exit lines are the reference.
  std::vector<double> durations;
  // Takes matched exits alone: the unmatched one above has no duration. The count of 3 in the
  // statistics row must agree with that.
  static const std::regex exitLine(R"(\\ Stats::timed  <-- (\d+\.\d) usec$)");
  for (const std::string& line : recordLinesGet(file)) {
    std::smatch m;
    if (std::regex_search(line, m, exitLine))
      durations.push_back(std::stod(m[1]));
  }
  ASSERT_EQ(durations.size(), 3u);
  const size_t section = file.find("\n--------------Statistics--------------\n\n");
  ASSERT_NE(section, std::string::npos) << file;
  // A row reads [minimum < mean/count < maximum].
  static const std::regex row(R"(Stats::timed = \[(\d+\.\d) < (\d+\.\d)/(\d+) < (\d+\.\d)\] usec\n)");
  std::smatch m;
  const std::string rows = file.substr(section);
  ASSERT_TRUE(std::regex_search(rows, m, row)) << rows;
  const double sum = durations[0] + durations[1] + durations[2];
  EXPECT_DOUBLE_EQ(std::stod(m[1]), *std::min_element(durations.begin(), durations.end()));
  // The printed durations are rounded to 0.1, so their mean can be off by 0.05, and the printed
  // mean by another 0.05. The bound of 0.11 covers both and floating-point noise.
  EXPECT_NEAR(std::stod(m[2]), sum / 3, 0.11);
  EXPECT_EQ(m[3], "3");
  EXPECT_DOUBLE_EQ(std::stod(m[4]), *std::max_element(durations.begin(), durations.end()));
  EXPECT_NE(rows.find("Stats::once = ["), std::string::npos);
  EXPECT_LT(rows.find("\nFinished: "), rows.find("--------------end of trace--------------"));
}

TEST(TracingFacility, JsonLinesOnStandardOutputAreValidJson) {
  TraceSettingsFile settings("__TraceToStdout = yes\n");
  auto facility = std::make_unique<TestFacility>();
  TraceGroupLevel group{3};
  QVTest::settingsApply(*facility, &group, "Json");
  // The capture starts before the first record and ends after closedFileRead has destroyed the
  // facility, so that no line written late by its worker is missed.
  testing::internal::CaptureStdout();
  facility->recordPrintf(RecordPoint, "J::body", TraceLevel::None, "%s", "{\"a\": [1, 2]}");
  facility->recordPrintf(RecordPoint, "J::brace", TraceLevel::Basic, "%s", "{x");
  facility->recordWrite(RecordPoint, "J::bare", TraceLevel::Full, nullptr, 0);
  facility->recordPrintf(RecordPoint, "J::quotes", TraceLevel::Detailed, "%s", "say \"hi\" \\ \nnext\ttab");
  facility->recordPrintf(RecordPoint, "J::fake", TraceLevel::Basic, "%s", "{not json}");
  facility->recordPrintf(RecordPoint, "J::long", TraceLevel::Basic, "%s", std::string(3000, 'l').c_str());
  facility->recordPrintf(RecordPoint, "J::bytes", TraceLevel::Basic, "%s", "bad \xff byte");
  facility->recordWrite(RecordEnter, "J::scope", TraceLevel::Basic, nullptr, 0);
  facility->recordWrite(RecordExit, "J::scope", TraceLevel::Basic, nullptr, 0);
  facility->recordWrite(RecordExit, "J::lonely", TraceLevel::Basic, nullptr, 0);
  const std::string file = closedFileRead(facility);
  const std::string out = testing::internal::GetCapturedStdout();

  // Ten records must give ten lines, although one message contains a newline: a raw line break
  // would split its JSON object in two.
  const std::vector<std::string> lines = QVTest::linesSplit(out);
  ASSERT_EQ(lines.size(), 10u) << out;
  std::vector<nlohmann::json> records;
  for (const std::string& line : lines) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    records.push_back(nlohmann::json::parse(line));
  }
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$)");
  for (const nlohmann::json& record : records) {
    EXPECT_TRUE(std::regex_match(record["@timestamp"].get<std::string>(), stamp)) << record;
    EXPECT_EQ(record["thread"], "AA");
  }
  // Level None is reported as ERROR, Basic as INFO and Full as DEBUG. A message that parses as a
  // JSON object becomes the body; one that merely starts with a brace, or has braces around other
  // text, goes to details as a string.
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["message"], "J::body");
  EXPECT_EQ(records[0]["body"], nlohmann::json::parse("{\"a\": [1, 2]}"));
  EXPECT_EQ(records[1]["level"], "INFO");
  EXPECT_EQ(records[1]["details"], "{x");
  EXPECT_EQ(records[2]["level"], "DEBUG");
  EXPECT_EQ(records[2]["body"], nlohmann::json::object());
  EXPECT_EQ(records[3]["details"], "say \"hi\" \\  next\ttab");  // the newline became a blank
  EXPECT_EQ(records[4]["details"], "{not json}");
  // The 3000 characters do not fit into a line of 2047, and cutting the line would leave invalid
  // JSON, so the whole message is replaced.
  EXPECT_EQ(records[5]["details"], "...too long");
  // The byte 0xff cannot occur in UTF-8, which JSON requires, so the replacement character U+FFFD
  // takes its place.
  EXPECT_EQ(records[6]["details"], "bad \xEF\xBF\xBD byte");
  // An enter record has no duration field, a matched exit has the measured one, and an unmatched
  // exit has 0.0.
  EXPECT_FALSE(records[7].contains("duration_us"));
  EXPECT_TRUE(records[8]["duration_us"].is_number());
  EXPECT_GE(records[8]["duration_us"].get<double>(), 0.0);
  EXPECT_EQ(records[9]["duration_us"], 0.0);
  for (const std::string& line : lines)
    EXPECT_LE(line.size(), 2047u);

  // The trace file keeps the message as it was.
  EXPECT_NE(file.find("- J::quotes: say \"hi\" \\ \nnext\ttab\n"), std::string::npos);
  // Far in the past or future would mean a wrong clock offset.
  const int year = std::stoi(records[0]["@timestamp"].get<std::string>().substr(0, 4));
  EXPECT_GE(year, 2024);
}

// Passing null asks for the current facility, passing a facility installs it, and passing the
// clear marker goes back to the program's own. The installing and clearing calls return the
// facility that was current before.
TEST(ManageTracingFacility, OverrideProtocolAndMacros) {
  QVTrace::TracingFacility* own = manageTracingFacility(nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(manageTracingFacility(nullptr), own);
  auto other = std::make_unique<TestFacility>();
  // Takes the override away even when an assertion or an exception leaves the test early. It is
  // declared after other and so destroyed before it, which means the program never points to a
  // destroyed facility. The check skips the clearing when the test has already done it.
  struct Restore {
    QVTrace::TracingFacility* own;
    ~Restore() {
      if (manageTracingFacility(nullptr) != own)
        manageTracingFacility(QVTrace::facilityOverrideClear());
    }
  } restore{own};

  EXPECT_EQ(manageTracingFacility(other.get()), own);
  EXPECT_EQ(manageTracingFacility(nullptr), other.get());
  EXPECT_EQ(QVTrace::tracingFacilityGet(), other.get());

  // At level 1 the Detailed point is dropped and the enabled test is false, so neither
  // Macro::hidden nor Macro::enabled is expected. The forced point is Full and still written, as
  // it does not ask the group.
  qvTraceGroup_MacroGroup = 1;
  {
    QV_TRACE_SCOPE(MacroGroup, "Macro::scope", Basic, "v=%d", 7);
    QV_TRACE_POINT(MacroGroup, "Macro::point", Basic);
    QV_TRACE_POINT(MacroGroup, "Macro::hidden", Detailed, "%s", "not written");
    QV_TRACE_POINT_FORCED("Macro::forced", Full, "%d", 3);
    if (QV_TRACE_ENABLED(MacroGroup, Detailed))
      QV_TRACE_POINT_FORCED("Macro::enabled", Basic);
  }
  // Lowered after the block has closed the scope; before that, the exit line would be missing.
  qvTraceGroup_MacroGroup = 0;
  const std::vector<std::string> expected = {"/ Macro::scope: v=7", " - Macro::point", " - Macro::forced: 3",
                                             "\\ Macro::scope  <-- D usec"};
  EXPECT_EQ(recordRestsRead(*other), expected);

  EXPECT_EQ(manageTracingFacility(QVTrace::facilityOverrideClear()), other.get());
  EXPECT_EQ(manageTracingFacility(nullptr), own);
  EXPECT_EQ(manageTracingFacility(QVTrace::facilityOverrideClear()), own);  // nothing to clear
  EXPECT_EQ(QVTrace::tracingFacilityGet(), own);
}
