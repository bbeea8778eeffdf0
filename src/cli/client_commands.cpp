// The client commands: measurement put, trust put, run, report and ingest seo. Each
// sends one request to a running server (report may first exchange a token) and prints
// the answer.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/remote.hpp"
#include "client/client.hpp"
#include "json/reader.hpp"
#include "json/pretty.hpp"
#include "json/writer.hpp"
#include "model/records.hpp"
#include "util/env.hpp"
#include "util/timefmt.hpp"

namespace orvel::cli {

client::Client remote() {
  return client::Client::New(envOr("ORVEL_URL", "http://127.0.0.1:8090"), env("ORVEL_ADMIN_TOKEN"));
}

int fail(const Error& err) {
  std::cerr << "orvel: " << err.message << std::endl;
  return 1;
}

Status printAnswer(std::string_view text) {
  auto st = json::printSorted(text, [](std::string_view piece) { std::cout << piece; });
  if (!st) return st;
  std::cout << '\n';
  std::cout.flush();
  return {};
}

namespace {

Result<std::string> readFileText(const std::string& name) {
  if (name.empty()) return orvel::fail("--file is required");
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", name, errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(sysError("read", name, e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Reads a file holding one JSON value into a record: what is sent is the record, so
// members the record lacks are dropped.
template <class T>
Result<T> readJSON(const std::string& name) {
  auto text = readFileText(name);
  if (!text) return std::unexpected(text.error());
  return model::decode<T>(*text);
}

// Sends a record to an admin route and prints the generic answer.
template <class T>
int sendAdmin(std::string_view method, const std::string& path, const std::optional<T>& record) {
  const client::Client c = remote();
  std::optional<std::string> body;
  if (record) body = model::encode(*record);
  auto st = c.DoText(std::stop_token{}, method, path, c.AdminToken, body, printAnswer);
  if (!st) return fail(st.error());
  return 0;
}

struct Common {
  std::string owner, measurement;
  std::int64_t days = 7;
};

// The flags of run and report. Exit status 2 on any problem, with the usual line.
std::optional<Common> common(const std::vector<std::string>& args) {
  FlagSet fs("common", std::cerr);
  Common c;
  fs.stringVar(c.owner, "owner", "", "");
  fs.stringVar(c.measurement, "measurement", "", "");
  fs.int64Var(c.days, "days", 7, "");
  const bool parsed = fs.parse(args).has_value();
  if (!parsed || c.owner.empty() || c.measurement.empty()) {
    std::cerr << "--owner and --measurement are required" << std::endl;
    return std::nullopt;
  }
  return c;
}

std::vector<std::string> rest(const std::vector<std::string>& args) {
  return args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
}

}  // namespace

int measurement(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "put") return fail(Error{"usage: orvel measurement put ..."});
  FlagSet fs("measurement put", std::cerr);
  auto& owner = fs.stringFlag("owner", "", "");
  auto& id = fs.stringFlag("id", "", "");
  auto& file = fs.stringFlag("file", "", "");
  if (!fs.parse(rest(args))) return 2;
  auto m = readJSON<model::Measurement>(file);
  if (!m) return fail(m.error());
  return sendAdmin<model::Measurement>("PUT", "/v1/admin/owners/" + owner + "/measurements/" + id, *m);
}

int trust(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "put") return fail(Error{"usage: orvel trust put ..."});
  FlagSet fs("trust put", std::cerr);
  auto& owner = fs.stringFlag("owner", "", "");
  auto& file = fs.stringFlag("file", "", "");
  if (!fs.parse(rest(args))) return 2;
  auto bindings = readJSON<model::List<model::TrustBinding>>(file);
  if (!bindings) return fail(bindings.error());
  return sendAdmin<model::List<model::TrustBinding>>("PUT", "/v1/admin/owners/" + owner + "/trust",
                                                     *bindings);
}

int runRemote(const std::vector<std::string>& args) {
  auto c = common(args);
  if (!c) return 2;
  return sendAdmin<model::Measurement>(
      "POST", "/v1/admin/owners/" + c->owner + "/measurements/" + c->measurement + "/run",
      std::nullopt);
}

int reportRemote(const std::vector<std::string>& args) {
  auto c = common(args);
  if (!c) return 2;
  const client::Client cl = remote();
  auto token = cl.WorkloadToken(std::stop_token{}, "orvel:reports:read");
  if (!token) return fail(token.error());

  using namespace std::chrono;
  const auto to = time_point_cast<nanoseconds>(system_clock::now());
  // A window of more than a few centuries is as good as all time; held there so the
  // arithmetic stays in range.
  const std::int64_t days = std::clamp<std::int64_t>(c->days, -100000, 100000);
  const auto from = to - hours(24) * days;
  const std::string path = "/v1/owners/" + c->owner + "/measurements/" + c->measurement +
                           "/report?from=" + formatRFC3339(from) + "&to=" + formatRFC3339(to);
  model::Report report;
  auto st = cl.DoJSON(std::stop_token{}, "GET", path, *token, std::nullopt,
                      [&](const boost::json::value& v) { return model::read(v, report); });
  if (!st) return fail(st.error());
  std::cout << model::encode(report, json::Style::Indented) << '\n';
  std::cout.flush();
  return 0;
}

}  // namespace orvel::cli
