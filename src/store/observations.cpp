#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "store/fs.hpp"
#include "store/log_line.hpp"
#include "store/log_scan.hpp"
#include "store/store.hpp"
#include "util/line_reader.hpp"
#include "util/memory.hpp"
#include "util/timefmt.hpp"

namespace orvel::store {

namespace {

// A log line together with its line feed must fit into this.
constexpr std::size_t kMaxLogLine = 4 * 1024 * 1024;
using std::chrono::milliseconds;

// Instants compare at full precision: t ms lies after `to` exactly when t exceeds `to`
// rounded down to whole milliseconds, and lies at or after `from` exactly when t reaches
// `from` rounded up. Comparing whole milliseconds this way cannot overflow.
std::int64_t floorMs(Instant instant) {
  return std::chrono::floor<milliseconds>(instant).time_since_epoch().count();
}
std::int64_t ceilMs(Instant instant) {
  return std::chrono::ceil<milliseconds>(instant).time_since_epoch().count();
}

// The timestamp an Observation decoded from document would carry, by the same member
// matching (exact, then without regard to case; the later member wins; null changes
// nothing), or nothing when the member has a type that fails decoding.
std::optional<std::int64_t> timestampOf(const boost::json::value& document) {
  static constexpr std::string_view kKey[] = {"timestampMs"};
  std::int64_t timestamp = 0;
  if (document.is_null()) return timestamp;
  const auto* object = document.if_object();
  if (!object) return std::nullopt;
  // Members are walked as the record decoder walks them: a member that carries the
  // name of the tree's run marker is expanded there, so it must be here too.
  const auto st =
      json::forEachMember(*object, [&](const boost::json::key_value_pair& member) -> Status {
        // A name equal to "timestampMs" without regard to case has 11 bytes, 13 at most when
        // its two s are written as U+017F; other lengths skip the slower comparison.
        const std::size_t n = member.key().size();
        if (n < kKey[0].size() || n > kKey[0].size() + 2 ||
            json::matchKey(member.key(), kKey) < 0) {
          return {};
        }
        if (member.value().is_null()) return {};
        const auto* integer = member.value().if_int64();
        if (!integer) return fail("timestampMs");
        timestamp = *integer;
        return {};
      });
  if (!st) return std::nullopt;
  return timestamp;
}

boost::json::parse_options parseOptions() {
  // The same reading rules as every other JSON the system reads.
  boost::json::parse_options options;
  options.max_depth = json::kMaxDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

// Decodes log lines one after another. The parse tree of a line lives in an arena that
// is emptied after the line, so an ordinary line costs no allocation beyond the strings
// of the record itself.
class LineDecoder {
 public:
  LineDecoder() : parser_(boost::json::storage_ptr(), parseOptions(), stack_, sizeof stack_) {}

  // Decodes line into out when it is a valid observation whose instant lies in
  // [fromMs, toMs). The window is checked on the parse tree first, so lines outside it cost no
  // record; the full decode below still has the last word on every kept line.
  bool decode(std::string_view line, std::int64_t fromMs, std::int64_t toMs,
              model::Observation& out) {
    bool ok = false;
    {
      parser_.reset(boost::json::storage_ptr(&arena_));
      boost::json::error_code ec;
      parser_.write(line.data(), line.size(), ec);
      if (!ec) {
        const boost::json::value document = parser_.release();
        const auto timestamp = timestampOf(document);
        ok = timestamp && *timestamp >= fromMs && *timestamp < toMs &&
             model::read(document, out).has_value();
      }
    }
    parser_.reset();
    arena_.release();
    return ok;
  }

 private:
  unsigned char stack_[4096];
  alignas(std::max_align_t) unsigned char initial_[16 * 1024];
  boost::json::monotonic_resource arena_{initial_, sizeof initial_};
  boost::json::parser parser_;
};

// Records are large and the result of a long history is big; growing the vector by
// doubling would move (and fault in) it several times over. After each log, room is
// made for what the rest of the logs will probably add at the rate seen so far.
void reserveAhead(std::vector<model::Observation>& out, std::uint64_t bytesRead,
                  std::uint64_t totalBytes) {
  if (bytesRead == 0 || out.empty() || totalBytes <= bytesRead) return;
  const double perByte = static_cast<double>(out.size()) / static_cast<double>(bytesRead);
  const auto expected =
      static_cast<std::size_t>(perByte * static_cast<double>(totalBytes) * 1.05) + 16;
  if (expected <= out.capacity()) return;
  out.reserve(expected);
  // Records are filled in where they lie, so every page of the buffer is touched once.
  adviseHugePages(out.data(), out.capacity() * sizeof(model::Observation));
}

// Logs are named by day and appended in time order, so the result is usually sorted
// already. Otherwise sort small (time, position) keys and move each record once, instead
// of shuffling the large records themselves through a merge sort.
void sortByTime(std::vector<model::Observation>& out) {
  const auto earlier = [](const model::Observation& left, const model::Observation& right) {
    return left.TimestampMs < right.TimestampMs;
  };
  if (std::is_sorted(out.begin(), out.end(), earlier)) return;
  std::vector<std::pair<std::int64_t, std::size_t>> keys(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys[i] = {out[i].TimestampMs, i};
  std::sort(keys.begin(), keys.end());
  // Position k takes the record now at keys[k].second; follow each cycle once.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].second == i) continue;
    model::Observation held = std::move(out[i]);
    std::size_t j = i;
    for (;;) {
      const std::size_t from = keys[j].second;
      keys[j].second = j;
      if (from == i) {
        out[j] = std::move(held);
        break;
      }
      out[j] = std::move(out[from]);
      j = from;
    }
  }
}

std::string batchesDir(const std::string& measurementDir) {
  return detail::join(measurementDir, "batches");
}

}  // namespace

namespace {

// Appends observations to the daily logs of one measurement. Lines go out on a
// descriptor opened with O_APPEND, whole lines per write: on a regular file the kernel
// writes one such write in one piece (it holds the file's lock for all of it), which is
// what keeps lines of concurrent appenders whole. A run of lines for the same day is
// gathered and goes out in writes of up to kRunBytes, so a large batch costs a few writes,
// not one per line, and reuses the open descriptor.
//
// A log may end in a torn line: a write cut short by a full disk, or a crash. A line
// glued onto it would be lost along with it, so a line that follows a torn end goes out
// with a line feed in front, in the same write. Looking at the end of the log and writing
// must not interleave with another appender in the process, so a run of lines holds the
// log's lock; the end is then looked at once per run (and after a failed write), since
// while the lock is held each whole write of ours leaves the log ending in a line feed.
//
// Lines are only gathered: nothing is written before flush() or sync().
class LogAppender {
 public:
  explicit LogAppender(std::string logDir) : dir_(std::move(logDir)) {}

  Status append(model::Observation& observation) {
    if (observation.TimestampMs == 0) observation.TimestampMs = nowUnixMs();
    const std::string day = utcDay(observation.TimestampMs);
    if (!current_ || day != day_) {
      if (auto st = flush(); !st) return st;
      if (auto st = openDay(day); !st) return st;
    }
    if (!endKnown_) {
      if (auto st = lookAtEnd(); !st) return st;
    }
    std::string& run = lines_.out();
    if (run.empty() && torn_) run += '\n';
    model::write(lines_, observation);
    run += '\n';
    return run.size() >= kRunBytes ? flush() : Status{};
  }

  // Writes the lines gathered so far.
  Status flush() {
    std::string& run = lines_.out();
    if (run.empty()) return {};
    // Whatever happens to this write, the end is unknown until it is known to be whole.
    endKnown_ = false;
    ssize_t n;
    do {
      n = ::write(current_->fd.get(), run.data(), run.size());
    } while (n < 0 && errno == EINTR);
    const std::size_t size = run.size();
    run.clear();
    if (n < 0) return std::unexpected(sysError("write", path_, errno));
    if (static_cast<std::size_t>(n) != size) return fail("write " + path_ + ": short write");
    torn_ = false;
    endKnown_ = true;
    return {};
  }

  // Puts every line appended so far on disk: each log written to is fsynced once, however
  // many lines it took, and the directory as well when a log may be new.
  Status sync() {
    if (auto st = flush(); !st) return st;
    leaveDay();
    bool fresh = false;
    for (const auto& [day, log] : logs_) {
      if (::fsync(log.fd.get()) != 0) {
        return std::unexpected(sysError("sync", detail::join(dir_, day + ".jsonl"), errno));
      }
      fresh = fresh || log.fresh;
    }
    logs_.clear();
    return fresh ? detail::syncDir(dir_) : Status{};
  }

 private:
  // Logs stay open until they are synced, so each is synced once even when a batch
  // goes back and forth between days; past this many they are synced and closed early.
  static constexpr std::size_t kMaxOpenLogs = 16;
  static constexpr std::size_t kRunBytes = 1024 * 1024;

  struct Log {
    explicit Log(int descriptor) : fd(descriptor) {}
    detail::Fd fd;
    bool fresh = false;  // seen empty: its entry in the directory may be new
  };

  void leaveDay() {
    // One log lock held at a time: two appenders can never wait on each other.
    lock_.reset();
    current_ = nullptr;
    endKnown_ = false;
  }

  Status openDay(const std::string& day) {
    leaveDay();
    if (!madeDir_) {
      if (auto st = detail::mkdirAll(dir_); !st) return st;
      madeDir_ = true;
    }
    path_ = detail::join(dir_, day + ".jsonl");
    auto it = logs_.find(day);
    if (it == logs_.end()) {
      if (logs_.size() >= kMaxOpenLogs) {
        if (auto st = sync(); !st) return st;
      }
      // Read access only to look at the last byte.
      const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return std::unexpected(sysError("open", path_, errno));
      it = logs_.try_emplace(day, fd).first;
    }
    lock_.emplace(path_);
    current_ = &it->second;
    day_ = day;
    return {};
  }

  Status lookAtEnd() {
    const int fd = current_->fd.get();
    struct stat attributes {};
    if (::fstat(fd, &attributes) != 0) return std::unexpected(sysError("stat", path_, errno));
    torn_ = false;
    if (attributes.st_size == 0) {
      current_->fresh = true;
    } else {
      char last = '\n';
      ssize_t n;
      do {
        n = ::pread(fd, &last, 1, attributes.st_size - 1);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::unexpected(sysError("read", path_, errno));
      torn_ = n == 1 && last != '\n';
    }
    endKnown_ = true;
    return {};
  }

  std::string dir_;
  bool madeDir_ = false;
  std::map<std::string, Log> logs_;  // by day: the logs written since the last sync
  std::string day_;                  // whose log current_ is
  std::string path_;
  Log* current_ = nullptr;
  std::optional<detail::PathLock> lock_;  // of path_, while lines go there
  bool endKnown_ = false;                 // torn_ tells how the log ends
  bool torn_ = false;
  json::Writer lines_;  // gathered lines of day_, not yet written
};

}  // namespace

// Probe results are not synced: no one is waiting on their durability, the next tick
// measures again, and a disk flush behind every probe of every measurement would cost
// far more than the last few lines before a crash are worth. Torn ends are still healed.
Status Store::AppendObservation(std::string_view owner, std::string_view id,
                                model::Observation observation) const {
  auto dir = measurementDir(owner, id);
  if (!dir) return std::unexpected(dir.error());
  LogAppender appender(detail::join(*dir, "observations"));
  if (auto st = appender.append(observation); !st) return st;
  return appender.flush();
}

// From this many observations on, a batch's lines are appended on a thread of their own
// while the batch file is written.
constexpr std::size_t kLinesBeside = 2048;

Status Store::PutBatch(std::string_view owner, std::string_view id, model::Batch& batch) const {
  auto dir = measurementDir(owner, id);
  if (!dir) return std::unexpected(dir.error());
  const std::int64_t timestampMs = batch.TimestampMs != 0 ? batch.TimestampMs : nowUnixMs();
  const std::string batchID = !batch.ID.empty() ? batch.ID : std::to_string(timestampMs);
  if (auto st = checkSegment(batchID, "batch id"); !st) return st;

  std::vector<model::Observation>* observations =
      batch.Observations ? &*batch.Observations : nullptr;
  if (observations) {
    for (auto& observation : *observations) {
      observation.BatchID = batchID;
      if (observation.Source.empty()) observation.Source = batch.Source;
      if (observation.TimestampMs == 0) observation.TimestampMs = timestampMs;
    }
  }
  // The lines go to the logs while the batch file is written, beside them for a large
  // batch. The batch file is the acknowledgement: it takes its name only once every line
  // is on disk, and not at all when a line could not be written.
  Status logged;
  const auto appendLines = [&] {
    if (!observations) return;
    LogAppender appender(detail::join(*dir, "observations"));
    for (auto& observation : *observations) {
      if (logged = appender.append(observation); !logged) return;
    }
    logged = appender.sync();
  };
  std::jthread beside;
  if (observations && observations->size() >= kLinesBeside) {
    try {
      beside = std::jthread(appendLines);
    } catch (const std::system_error&) {
      // No thread to be had: the lines go first, as for a small batch.
    }
  }
  if (!beside.joinable()) {
    appendLines();
    if (!logged) return logged;
  }
  const auto linesOnDisk = [&]() -> Status {
    if (beside.joinable()) beside.join();
    return logged;
  };

  // The defaults belong to the stored batch only; the caller keeps its own id and time.
  std::string callerID = std::exchange(batch.ID, batchID);
  const std::int64_t callerTimestampMs = std::exchange(batch.TimestampMs, timestampMs);
  auto st = writeJSONFile(
      detail::join(batchesDir(*dir), batchID + ".json"),
      [&](json::Writer& writer) { model::write(writer, batch); }, linesOnDisk);
  batch.ID = std::move(callerID);
  batch.TimestampMs = callerTimestampMs;
  // A line that could not be written is the failure to report, as when the lines went
  // first.
  if (auto lines = linesOnDisk(); !lines) return lines;
  return st;
}

Result<std::optional<model::Batch>> Store::LatestBatch(std::string_view owner, std::string_view id,
                                                       Instant to) const {
  auto dir = measurementDir(owner, id);
  if (!dir) return std::unexpected(dir.error());
  const std::string batches = batchesDir(*dir);
  auto entries = detail::listDir(batches);
  if (!entries) {
    if (entries.error().is(ErrorKind::NotExist)) return std::optional<model::Batch>{};
    return std::unexpected(entries.error());
  }
  const std::int64_t limit = floorMs(to);
  std::optional<model::Batch> best;
  for (const auto& entry : *entries) {
    if (entry.isDir || detail::extension(entry.name) != ".json") continue;
    model::Batch batch;
    // A batch file that cannot be read is as good as absent: reports still work from
    // the logs, which hold every observation of the batch anyway.
    if (!readJSON(detail::join(batches, entry.name), batch)) continue;
    if (batch.TimestampMs > limit) continue;
    if (!best || batch.TimestampMs > best->TimestampMs) best = std::move(batch);
  }
  return best;
}

namespace {

// Reads one log line and hands it to the sink when it is an observation inside [fromMs, toMs):
// sink.fields(members) for a line the fast reader decided, sink.record(observation) for one the
// strict reader decoded.
template <class Sink>
void readLine(std::string_view line, std::int64_t fromMs, std::int64_t toMs, LineDecoder& decoder,
              Sink& sink) {
  // Most lines of a long history lie outside a short window and are told apart by their
  // leading timestamp alone.
  if (logline::outsideAtSight(line, fromMs, toMs)) return;
  logline::Fields fields;
  if (logline::readWriterForm(line, fields)) {
    const std::int64_t timestamp = fields.ints[logline::kTimestampMs];
    if (timestamp >= fromMs && timestamp < toMs) sink.fields(fields);
    return;
  }
  model::Observation observation;
  // A line that does not decode is a torn append or stray text; the rest of the log is
  // still good.
  if (decoder.decode(line, fromMs, toMs, observation)) sink.record(std::move(observation));
}

struct LogFile {
  std::string path;
  std::uint64_t size = 0;
};

// The logs of a measurement in name order. A missing observations directory is an empty
// history.
Result<std::vector<LogFile>> listLogs(const std::string& logDir) {
  std::vector<LogFile> logs;
  auto entries = detail::listDir(logDir);
  if (!entries) {
    if (entries.error().is(ErrorKind::NotExist)) return logs;
    return std::unexpected(entries.error());
  }
  for (const auto& entry : *entries) {
    if (entry.isDir || detail::extension(entry.name) != ".jsonl") continue;
    LogFile log{detail::join(logDir, entry.name)};
    struct stat attributes {};
    if (::stat(log.path.c_str(), &attributes) == 0)
      log.size = static_cast<std::uint64_t>(attributes.st_size);
    logs.push_back(std::move(log));
  }
  return logs;
}

// Reads every line of the given logs with readLine. onFile(bytesRead, totalBytes) runs
// after each log.
template <class Sink, class OnFile>
Status readLogs(std::span<const LogFile> logs, const std::string& logDir, Instant from, Instant to,
                Sink& sink, OnFile&& onFile) {
  const std::int64_t fromMs = ceilMs(from);
  const std::int64_t toMs = ceilMs(to);
  std::uint64_t totalBytes = 0;
  for (const auto& log : logs) totalBytes += log.size;
  try {
    LineReader reader(kMaxLogLine);
    auto decoder = std::make_unique<LineDecoder>();
    std::uint64_t bytesRead = 0;
    for (const auto& log : logs) {
      auto st = reader.each(log.path, [&](std::string_view line) {
        bytesRead += line.size() + 1;
        readLine(line, fromMs, toMs, *decoder, sink);
      });
      if (!st) return std::unexpected(st.error());
      onFile(bytesRead, totalBytes);
    }
  } catch (const std::bad_alloc&) {
    return fail("read " + logDir + ": out of memory");
  }
  return {};
}

template <class Sink, class OnFile>
Status scanLogs(const std::string& logDir, Instant from, Instant to, Sink& sink, OnFile&& onFile) {
  auto logs = listLogs(logDir);
  if (!logs) return std::unexpected(logs.error());
  return readLogs(std::span<const LogFile>(*logs), logDir, from, to, sink, onFile);
}

// Hands on whole records, built from whichever reader decided the line.
template <class Consume>
struct RecordSink {
  Consume& consume;
  void fields(const logline::Fields& members) {
    model::Observation observation;
    logline::toObservation(members, observation);
    consume(std::move(observation));
  }
  void record(model::Observation&& observation) { consume(std::move(observation)); }
};

// Builds records where the result keeps them.
struct VectorSink {
  std::vector<model::Observation>& out;
  void fields(const logline::Fields& members) {
    logline::toObservation(members, out.emplace_back());
  }
  void record(model::Observation&& observation) { out.push_back(std::move(observation)); }
};

struct FactsSink {
  const std::function<void(const ObservationFacts&)>& onFacts;
  void fields(const logline::Fields& members) { onFacts(logline::factsOf(members)); }
  void record(model::Observation&& observation) { onFacts(factsOf(observation)); }
};

}  // namespace

std::optional<model::Observation> readLogLine(std::string_view line, std::int64_t fromMs,
                                              std::int64_t toMs) {
  std::optional<model::Observation> out;
  const auto keep = [&](model::Observation&& observation) { out = std::move(observation); };
  RecordSink<const decltype(keep)> sink{keep};
  LineDecoder decoder;
  readLine(line, fromMs, toMs, decoder, sink);
  return out;
}

std::optional<model::Observation> readLogLineStrictly(std::string_view line, std::int64_t fromMs,
                                                      std::int64_t toMs) {
  model::Observation observation;
  LineDecoder decoder;
  if (!decoder.decode(line, fromMs, toMs, observation)) return std::nullopt;
  return observation;
}

Status Store::EachObservation(
    std::string_view owner, std::string_view id, Instant from, Instant to,
    const std::function<void(model::Observation&&)>& onObservation) const {
  auto dir = measurementDir(owner, id);
  if (!dir) return std::unexpected(dir.error());
  RecordSink<const std::function<void(model::Observation &&)>> sink{onObservation};
  return scanLogs(detail::join(*dir, "observations"), from, to, sink,
                  [](std::uint64_t, std::uint64_t) {});
}

Status eachObservationFacts(const Store& store, std::string_view owner, std::string_view id,
                            Instant from, Instant to,
                            const std::function<void(const ObservationFacts&)>& onFacts) {
  auto dir = store.measurementDir(owner, id);
  if (!dir) return std::unexpected(dir.error());
  FactsSink sink{onFacts};
  return scanLogs(detail::join(*dir, "observations"), from, to, sink,
                  [](std::uint64_t, std::uint64_t) {});
}

namespace {

// Consecutive runs of logs of about equal size, at most `parts` of them (at least one).
std::vector<std::span<const LogFile>> splitRuns(const std::vector<LogFile>& logs,
                                                std::size_t parts) {
  std::uint64_t total = 0;
  for (const auto& log : logs) total += log.size;
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(logs.size(), 1));
  std::vector<std::span<const LogFile>> runs;
  std::size_t begin = 0;
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    taken += logs[i].size;
    const std::uint64_t share = total / parts * (runs.size() + 1);
    const std::size_t left = logs.size() - i - 1;
    if (runs.size() + 1 < parts && (taken >= share || left == parts - runs.size() - 1)) {
      runs.emplace_back(logs.data() + begin, i + 1 - begin);
      begin = i + 1;
    }
  }
  runs.emplace_back(logs.data() + begin, logs.size() - begin);
  return runs;
}

// Runs read(part) for every part at once: the caller reads part 0 itself, a thread of
// its own (which inherits the caller's priority) each other part. Returns the failure a
// single reader would have met first, since parts are in log order.
template <class Read>
Status readParts(std::size_t parts, Read&& read) {
  std::vector<Status> results(parts);
  {
    std::vector<std::jthread> helpers;
    try {
      for (std::size_t part = 1; part < parts; ++part) {
        helpers.emplace_back([&, part] { results[part] = read(part); });
      }
    } catch (const std::system_error&) {
      // No thread to be had: the caller reads the remaining parts too.
      for (std::size_t part = helpers.size() + 1; part < parts; ++part) results[part] = read(part);
    }
    results[0] = read(0);
  }
  for (auto& st : results) {
    if (!st) return st;
  }
  return {};
}

}  // namespace

Status eachObservationFacts(
    const Store& store, std::string_view owner, std::string_view id, Instant from, Instant to,
    std::size_t parts, const std::function<void(std::size_t, const ObservationFacts&)>& onFacts) {
  auto dir = store.measurementDir(owner, id);
  if (!dir) return std::unexpected(dir.error());
  const std::string logDir = detail::join(*dir, "observations");
  auto logs = listLogs(logDir);
  if (!logs) return std::unexpected(logs.error());
  const auto runs = splitRuns(*logs, parts);
  return readParts(runs.size(), [&](std::size_t part) {
    const std::function<void(const ObservationFacts&)> each = [&](const ObservationFacts& facts) {
      onFacts(part, facts);
    };
    FactsSink sink{each};
    return readLogs(runs[part], logDir, from, to, sink, [](std::uint64_t, std::uint64_t) {});
  });
}

// A long history is read in two parts at once, each building its own records; the second
// part's records are then moved behind the first's. The first part makes room for the
// whole result as it goes, so that move is the only one.
Result<std::vector<model::Observation>> Store::Observations(std::string_view owner,
                                                            std::string_view id, Instant from,
                                                            Instant to) const {
  constexpr std::size_t kParts = 2;
  // Below this a second thread costs more than it saves.
  constexpr std::uint64_t kSplitBytes = 8 * 1024 * 1024;
  auto dir = measurementDir(owner, id);
  if (!dir) return std::unexpected(dir.error());
  const std::string logDir = detail::join(*dir, "observations");
  auto logs = listLogs(logDir);
  if (!logs) return std::unexpected(logs.error());
  std::uint64_t totalBytes = 0;
  for (const auto& log : *logs) totalBytes += log.size;
  const auto runs = splitRuns(*logs, totalBytes < kSplitBytes ? 1 : kParts);

  std::vector<std::vector<model::Observation>> parts(runs.size());
  auto st = readParts(runs.size(), [&](std::size_t part) {
    auto& out = parts[part];
    VectorSink sink{out};
    std::uint64_t runBytes = 0;
    for (const auto& log : runs[part]) runBytes += log.size;
    const std::uint64_t expectedBytes = part == 0 ? totalBytes : runBytes;
    return readLogs(runs[part], logDir, from, to, sink,
                    [&](std::uint64_t bytesRead, std::uint64_t) {
                      reserveAhead(out, bytesRead, expectedBytes);
                    });
  });
  if (!st) return std::unexpected(st.error());

  std::vector<model::Observation> out = std::move(parts[0]);
  try {
    std::size_t count = out.size();
    for (std::size_t part = 1; part < parts.size(); ++part) count += parts[part].size();
    out.reserve(count);
  } catch (const std::bad_alloc&) {
    return fail("read " + logDir + ": out of memory");
  }
  for (std::size_t part = 1; part < parts.size(); ++part) {
    std::move(parts[part].begin(), parts[part].end(), std::back_inserter(out));
    parts[part] = {};
  }
  sortByTime(out);
  return out;
}

}  // namespace orvel::store
