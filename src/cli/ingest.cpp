// orvel ingest seo: one JSON object per line of an SEO result file becomes one
// observation of a batch, posted in one request.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/remote.hpp"
#include "client/client.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/records.hpp"
#include "util/env.hpp"
#include "util/line_reader.hpp"
#include "util/memory.hpp"
#include "util/timefmt.hpp"

namespace orvel::cli {

namespace {

constexpr std::size_t kMaxLine = 8u << 20;

// The fields an input line may carry, matched by name without regard to case.
constexpr std::string_view kLineKeys[] = {"URL",    "FinalURL", "Cache", "Error",
                                          "Status", "TTFBMs",   "Bytes"};

// One input line as an observation of the batch; false when the line does not decode.
bool decodeLine(std::string_view line, std::int64_t timestampMs, model::Observation& out) {
  auto document = json::parseOne(line);
  if (!document) return false;
  model::Observation observation;
  auto st = json::readObject(
      *document, kLineKeys, "seo line", [&](int i, const boost::json::value& value) -> Status {
        switch (i) {
          case 0: return json::readText(value, observation.URL, "seo line.URL");
          case 1: return json::readText(value, observation.FinalURL, "seo line.FinalURL");
          case 2: return json::readText(value, observation.Cache, "seo line.Cache");
          case 3: return json::readText(value, observation.Error, "seo line.Error");
          case 4: return json::readInt(value, observation.Status, "seo line.Status");
          case 5: return json::readInt(value, observation.TTFBMs, "seo line.TTFBMs");
          default: return json::readInt(value, observation.Bytes, "seo line.Bytes");
        }
      });
  if (!st) return false;
  observation.TimestampMs = timestampMs;
  observation.Source = "seo-scan";
  observation.TargetID = observation.URL;
  out = std::move(observation);
  return true;
}

// "20250301T120000Z"
std::string compactUTC(std::chrono::system_clock::time_point instant) {
  std::string stamp =
      formatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(instant));
  std::string out;
  for (char character : stamp) {
    if (character != '-' && character != ':') out += character;
  }
  return out;
}

// A progress line on a terminal while a large file is read; nothing when standard error
// is a file or a pipe.
class Progress {
 public:
  explicit Progress(std::uint64_t totalBytes)
      : total_(totalBytes), on_(::isatty(STDERR_FILENO) == 1 && totalBytes > (8u << 20)) {}

  void update(std::uint64_t bytes, std::size_t lines) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    std::fprintf(stderr, "\rreading: %zu lines, %.1f of %.1f MB", lines,
                 static_cast<double>(bytes) / 1e6, static_cast<double>(total_) / 1e6);
    std::fflush(stderr);
    shown_ = true;
  }
  void done() {
    if (shown_) std::fputs("\n", stderr);
  }

 private:
  std::uint64_t total_;
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int ingest(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments[0] != "seo") return fail(Error{"usage: orvel ingest seo ..."});
  FlagSet flags("ingest seo", std::cerr);
  auto& owner = flags.stringFlag("owner", "", "");
  auto& measurementID = flags.stringFlag("measurement", "", "");
  auto& file = flags.stringFlag("file", "", "");
  auto& expected = flags.int64Flag("expected", 0, "");
  if (!flags.parse(std::vector<std::string>(arguments.begin() + 1, arguments.end()))) return 2;

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", file, errno));
  struct stat attributes {};
  const std::uint64_t size =
      ::fstat(fd, &attributes) == 0 ? static_cast<std::uint64_t>(attributes.st_size) : 0;

  const auto now = std::chrono::system_clock::now();
  const std::string batchID = compactUTC(now);
  const std::int64_t timestampMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

  // The observations are encoded as they are read, straight into the request body: no
  // list of records is held beside it. The batch's own members go in front at the end,
  // when the count is known, into room kept free for them.
  constexpr std::size_t kHeadRoom = 256;
  json::Writer encoder;
  std::string& body = encoder.out();
  body.assign(kHeadRoom, ' ');
  // Untouched reserved pages cost no memory; this only spares the doubling copies.
  reserveLarge(body, static_cast<std::size_t>(size) * 2 + kHeadRoom + 64);
  std::int64_t count = 0;
  Progress progress(size);
  std::uint64_t bytes = 0;
  LineReader reader(kMaxLine);
  auto read = reader.each(fd, file, [&](std::string_view line) {
    bytes += line.size() + 1;
    model::Observation observation;
    if (decodeLine(line, timestampMs, observation)) {
      if (count++ > 0) body += ',';
      model::write(encoder, observation);  // each a value of its own, straight into the body
    }
    progress.update(bytes, static_cast<std::size_t>(count));
  });
  progress.done();
  if (!read) return fail(read.error());
  body += "]}";

  model::Batch head;
  head.ID = batchID;
  head.Source = "seo-scan";
  head.TimestampMs = timestampMs;
  head.ExpectedCount = expected != 0 ? expected : count;
  head.Observations = std::vector<model::Observation>{};
  std::string front = model::encode(head);  // ...,"observations":[]}
  front.resize(front.size() - 2);           // ...,"observations":[
  body.replace(0, kHeadRoom, front);

  const client::Client client = remote();
  auto sent =
      client.DoText(std::stop_token{}, "POST",
                    "/v1/admin/owners/" + owner + "/measurements/" + measurementID + "/batches",
                    client.AdminToken, encoder.take(), printAnswer);
  if (!sent) return fail(sent.error());
  return 0;
}

}  // namespace orvel::cli
