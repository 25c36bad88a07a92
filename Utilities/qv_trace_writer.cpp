// The writer side of the tracing facility: the worker thread that turns records into lines of
// the trace file (and JSON lines on standard output), its statistics and file rotation.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "qv_error_log.h"
#include "qv_trace.h"

namespace QVTrace {
namespace {

constexpr uint64_t kFileSizeFloor = 16384;
constexpr uint64_t kFileSizeCeiling = 104857600;  // 100 MiB
constexpr size_t kJsonLineLimit = 2016;  // room left for the message part of a JSON line
constexpr size_t kJsonNameMax = 256;  // record names are short static texts

uint64_t fileSizeMaxCompute(const std::string& directory) {
  const int64_t available = QV::Platform::diskFreeBytesGet(directory);
  if (available < 0)
    return kFileSizeCeiling;
  uint64_t size = static_cast<uint64_t>(available) / 10;
  if (size < kFileSizeFloor)
    size = kFileSizeFloor;
  if (size > kFileSizeCeiling)
    size = kFileSizeCeiling;
  return size;
}

std::string jsonQuote(std::string_view text) {
  // Invalid UTF-8 is replaced rather than passed on: the line must stay valid JSON.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a record's line in the trace file shows besides the record's own fields.
struct TextLine {
  const char* label;    // the thread's
  const char* name;
  const char* message;  // null: none
  int64_t delta;        // since the thread's previous record, ns
  int shown;            // nesting depth shown; -1 for an exit that closes no open scope
  const char* mark;     // enter, exit or point
  bool matchedExit;     // shows the duration of the scope it closes
  int64_t duration;     // ns
};

// The record's line into line (kLineSize bytes), cut to 2047 characters and the newline; its
// length, 0 when it could not be formatted.
size_t textLineFormat(const TraceRecord& record, const TextLine& f, char* line) {
  constexpr size_t kLineSize = TracingFacility::kLineSize;
  const long long seconds = static_cast<long long>(record.time / 1000000000);
  const double microseconds = static_cast<double>(record.time - seconds * 1000000000LL) * 0.001;
  const bool unmatched = f.shown < 0;
  int length = std::snprintf(line, kLineSize, "%c%6lld.%08.1f :%10.1f] %2s [%1u] %s%*s %s%s%s\n",
                             (record.flags & RecordDistorted) ? '*' : '[', seconds, microseconds,
                             static_cast<double>(f.delta) * 0.001, f.label, record.level, unmatched ? "?" : "",
                             unmatched ? 1 : f.shown + 1, f.mark, f.name, f.message ? ": " : "",
                             f.message ? f.message : "");
  if (length < 0)
    return 0;
  size_t total = static_cast<size_t>(length);
  if (f.matchedExit && length >= 1 && length <= static_cast<int>(kLineSize) - 2) {
    const int suffix = std::snprintf(line + length - 1, kLineSize - static_cast<size_t>(length - 1),
                                     "  <-- %.1f usec\n", static_cast<double>(f.duration) * 0.001);
    if (suffix < 0) {
      line[length - 1] = '\n';
    } else {
      total = static_cast<size_t>(length - 1 + suffix);
    }
  }
  if (total > kLineSize - 1) {  // cut to 2047 characters, then the newline
    line[kLineSize - 1] = '\n';
    total = kLineSize;
  }
  return total;
}

}  // namespace

void TracingFacility::workerRun() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wake.notify_all();  // releases workerStart
  bool morePending = false;
  do {
    // Records left behind by a rotation for size are written at once, not a second later.
    if (!m_stopRequest && !morePending)
      m_wake.wait_for(lock, std::chrono::seconds(1));
    morePending = passRun();
  } while (!m_stopRequest || morePending);
  fileClose();
}

bool TracingFacility::passRun() {
  // The flush requests are read before the write position: records written before a flush
  // was asked for are then part of this pass.
  const uint64_t flushRequested = m_flushRequested.load(std::memory_order_acquire);
  const uint64_t textRead = m_textReadPos.load(std::memory_order_acquire);
  const uint64_t write = m_writePos.load(std::memory_order_acquire);
  const uint64_t read = m_readPos.load(std::memory_order_acquire);
  const bool flushPending = flushRequested > m_flushDone.load(std::memory_order_relaxed);
  if (read >= write && !m_reopenRequest && !flushPending)
    return false;

  if (!m_fileOpen || m_reopenRequest)
    fileOpen();

  const std::pair<uint64_t, uint64_t> reached = recordsFormat(read, write, textRead);

  if (reached.second >= write && flushPending) {
    if (m_fileOpen)
      m_file.recordsFlush();
    m_flushDone.store(flushRequested, std::memory_order_release);
  }
  const bool rotate = m_byteCount > m_fileSizeMax;
  if (rotate) {
    m_reopenRequest = true;
    m_byteCount = 0;
  }
  m_textReadPos.store(reached.first, std::memory_order_release);
  m_readPos.store(reached.second, std::memory_order_release);
  return rotate && reached.second < write;
}

void TracingFacility::fileOpen() {
  if (m_fileOpen && !m_reopenRequest)
    return;
  bool fresh = false;
  std::string directory;
  if (m_fileOpen) {
    // A new file for this process moves only its own file to its backup (LockedLogFile::rotate).
    fileEndWrite();
    fresh = m_file.rotate();
    if (fresh)
      m_fileName = m_file.pathGet();
  } else {
    try {
      directory = QV::traceDirGet();
      if (m_fileSizeMax == 0)
        m_fileSizeMax = fileSizeMaxCompute(directory);
      fresh = m_file.open(directory, m_fileBaseName);
      if (fresh)
        m_fileName = m_file.pathGet();
    } catch (const std::exception&) {
      // the directory cannot be made: no file this pass
    }
  }
  m_fileOpen = m_file.is_open();
  if (fresh) {
    m_registry.headerWrite(m_file);
  } else if (!m_fileOpen && !m_fileFailureTold) {
    // Better no trace file than one written beside another process's: said once.
    m_fileFailureTold = true;
    std::fprintf(stderr, "Quorvan: this process writes no trace file: no name of %s in %s could be taken under its lock\n",
                 m_fileBaseName.c_str(), directory.empty() ? "the trace directory" : directory.c_str());
  }
  m_reopenRequest = false;
}

void TracingFacility::fileEndWrite() {
  statisticsWrite();
  if (m_fileOpen && m_file.good())
    m_file << "\nFinished: " << QV::timeStringGet() << "\n"
           << "\n--------------end of trace--------------\n";
}

void TracingFacility::fileClose() {
  fileEndWrite();
  if (!m_fileOpen)
    return;
  m_file.close();
  m_fileOpen = false;
}

void TracingFacility::statisticsWrite() {
  if (!m_fileOpen || !m_file.good() || !m_registry.statisticsEnabled())
    return;
  m_file << "\n--------------Statistics--------------\n\n";
  char line[kLineSize];
  for (const auto& [key, row] : m_statistics) {
    std::snprintf(line, sizeof(line), "%s = [%.1f < %.1f/%lld < %.1f] usec\n", key.name.c_str(),
                  static_cast<double>(row.minimum) * 0.001,
                  static_cast<double>(row.sum) * 0.001 / static_cast<double>(row.count),
                  static_cast<long long>(row.count), static_cast<double>(row.maximum) * 0.001);
    m_file << line;
  }
  m_statistics.clear();
}

void TracingFacility::statisticsAdd(const char* name, int64_t duration) {
  const StatisticsKeyLess::View view{reinterpret_cast<uintptr_t>(name), std::string_view(name)};
  auto row = m_statistics.find(view);
  if (row == m_statistics.end()) {
    m_statistics.emplace(StatisticsKey{view.first, std::string(name)},
                         StatisticsRow{duration, duration, duration, 1});
    return;
  }
  row->second.sum += duration;
  if (duration < row->second.minimum)
    row->second.minimum = duration;
  if (duration > row->second.maximum)
    row->second.maximum = duration;
  ++row->second.count;
}

const char* TracingFacility::messageRead(const TraceRecord& record, uint64_t& textRead, char* joined) const {
  if (!(record.flags & RecordTextInRing))
    return record.message;
  const char* ring = m_text.get();
  if (record.message < ring || record.message >= ring + m_textSize)
    return "";
  const size_t tail = static_cast<size_t>(ring + m_textSize - record.message);
  size_t length;
  const char* text;
  if (std::memchr(record.message, 0, tail) != nullptr) {
    text = record.message;
    length = std::strlen(text);
  } else {
    // The text runs past the ring's end and continues at its start.
    const size_t tailCopied = tail < kLineSize - 1 ? tail : kLineSize - 1;
    std::memcpy(joined, record.message, tailCopied);
    const size_t headMax = kLineSize - 1 - tailCopied;
    const void* end = std::memchr(ring, 0, headMax);
    const size_t head = end ? static_cast<size_t>(static_cast<const char*>(end) - ring) : headMax;
    std::memcpy(joined + tailCopied, ring, head);
    joined[tailCopied + head] = 0;
    text = joined;
    length = tail + head;
  }
  textRead += length + 1;
  return text;
}

std::pair<uint64_t, uint64_t> TracingFacility::recordsFormat(uint64_t from, uint64_t to, uint64_t textRead) {
  const bool json = m_registry.jsonOutputEnabled();
  const bool statistics = m_registry.statisticsEnabled();
  char joined[kLineSize];
  char line[kLineSize];
  uint64_t i = from;
  for (; i < to; ++i) {
    TraceRecord& record = m_records[i % m_recordCount];
    const int type = record.type.load(std::memory_order_acquire);
    if (type == RecordFree)
      break;
    const char* message = messageRead(record, textRead, joined);
    const char* name = record.name ? record.name : "";

    auto [threadIt, isNew] = m_threads.try_emplace(record.thread);
    ThreadEntry& thread = threadIt->second;
    if (isNew) {
      const uint32_t n = m_threadsSeen++;
      thread.label[0] = static_cast<char>('A' + (n / 26) % 26);
      thread.label[1] = static_cast<char>('A' + n % 26);
      thread.label[2] = 0;
      thread.lastTime = -1;
    }
    const int64_t delta = thread.lastTime < 0 ? 0 : record.time - thread.lastTime;
    thread.lastTime = record.time;

    const int depth = static_cast<int>(thread.stack.size());
    int shown = depth;
    int64_t duration = 0;
    bool matchedExit = false;
    const char* mark = "-";
    if (type == RecordEnter) {
      thread.stack.push_back(OpenEnter{name, record.time});
      mark = "/";
    } else if (type == RecordExit) {
      mark = "\\";
      if (depth > 0 && thread.stack.back().name == name) {
        duration = record.time - thread.stack.back().time;
        thread.stack.pop_back();
        shown = depth - 1;
        matchedExit = true;
        if (statistics)
          statisticsAdd(name, duration);
      } else {
        shown = -1;
      }
    }

    if (m_fileOpen) {
      const size_t total =
          textLineFormat(record, {thread.label, name, message, delta, shown, mark, matchedExit, duration}, line);
      if (m_file.recordWrite(line, total))
        m_byteCount += total;
    }
    if (json)
      jsonLineWrite(record, thread, message, type == RecordExit, duration);

    record.type.store(RecordFree, std::memory_order_release);
    if (m_byteCount > m_fileSizeMax) {  // this line is the file's last: rotate before the next
      ++i;
      break;
    }
  }
  if (json)
    std::fflush(stdout);
  return {textRead, i};
}

void TracingFacility::jsonLineWrite(const TraceRecord& record, const ThreadEntry& thread, const char* message,
                                    bool isExit, int64_t duration) {
  const int64_t micros = (m_clockOffset + record.time) / 1000;
  int64_t seconds = micros / 1000000;
  int64_t rest = micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  char calendar[64] = "1970-01-01T00:00:00";
  std::tm t{};
  if (QV::Platform::utcTimeGet(seconds, t))
    std::strftime(calendar, sizeof(calendar), "%FT%T", &t);
  char stamp[96];
  std::snprintf(stamp, sizeof(stamp), "%s.%06dZ", calendar, static_cast<int>(rest));

  const char* levelWord = record.level == 0 ? "ERROR" : record.level == 3 ? "DEBUG" : "INFO";
  std::string_view name = record.name ? record.name : "";
  if (name.size() > kJsonNameMax)
    name = name.substr(0, kJsonNameMax);

  std::string line;
  line.reserve(kLineSize);
  line += "{\"@timestamp\":\"";
  line += stamp;
  line += "\",\"level\":\"";
  line += levelWord;
  line += "\",\"thread\":\"";
  line += thread.label;
  line += "\",\"message\":";
  line += jsonQuote(name);
  line += ',';
  if (isExit) {
    char field[64];
    std::snprintf(field, sizeof(field), "\"duration_us\":%.1f,", static_cast<double>(duration) * 0.001);
    line += field;
  }

  if (line.size() < kJsonLineLimit) {
    // Newlines become blanks before the message is judged: a JSON body stays valid, and a
    // text stays on its one line.
    std::string text = (message && *message) ? message : "{}";
    for (char& c : text)
      if (c == '\n')
        c = ' ';
    const bool body = text.front() == '{' && text.back() == '}' && nlohmann::json::accept(text);
    std::string value = body ? text : jsonQuote(text);
    const char* key = body ? "body" : "details";
    if (value.size() + line.size() > kJsonLineLimit) {
      value = "\"...too long\"";
      key = "details";
    }
    line += '"';
    line += key;
    line += "\":";
    line += value;
    line += '}';
  } else {
    line.back() = '}';
  }
  if (line.size() > kLineSize - 1)
    line.resize(kLineSize - 1);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string TracingFacility::traceFileRead(uint64_t offset, uint64_t size) {
  flush(true);
  std::string name;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_fileOpen)
      return {};
    name = m_fileName;
  }
  std::ifstream in(name, std::ios::binary);
  if (!in.is_open())
    return {};
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0 || offset >= static_cast<uint64_t>(end))
    return {};
  const uint64_t available = static_cast<uint64_t>(end) - offset;
  const uint64_t count = size < available ? size : available;
  std::string content(static_cast<size_t>(count), '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(content.data(), static_cast<std::streamsize>(count));
  content.resize(static_cast<size_t>(in.gcount()));
  return content;
}

}  // namespace QVTrace
