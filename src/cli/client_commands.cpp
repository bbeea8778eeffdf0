// The client commands: measurement put, trust put, run, report and ingest seo. Each
// sends one request to a running server (report may first exchange a token) and prints
// the answer.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/remote.hpp"
#include "client/client.hpp"
#include "json/pretty.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/records.hpp"
#include "util/env.hpp"
#include "util/fd.hpp"
#include "util/timefmt.hpp"

namespace orvel::cli {

client::Client remote() {
  return client::Client::New(envOr("ORVEL_URL", "http://127.0.0.1:8090"), env("ORVEL_ADMIN_TOKEN"));
}

int fail(const Error& error) {
  std::cerr << "orvel: " << error.message << std::endl;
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
  const Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(sysError("open", name, errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("read", name, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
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
  const client::Client client = remote();
  std::optional<std::string> body;
  if (record) body = model::encode(*record);
  auto st = client.DoText(std::stop_token{}, method, path, client.AdminToken, body, printAnswer);
  if (!st) return fail(st.error());
  return 0;
}

struct Common {
  std::string owner, measurement;
  std::int64_t days = 7;
};

// The flags of run and report, on a set where a command may define more.
void defineCommon(FlagSet& flags, Common& common) {
  flags.stringVar(common.owner, "owner", "", "");
  flags.stringVar(common.measurement, "measurement", "", "");
  flags.int64Var(common.days, "days", 7, "");
}

// False on any problem, after the usual line: the command exits with status 2.
bool parseCommon(FlagSet& flags, const Common& common, const std::vector<std::string>& arguments) {
  const bool parsed = flags.parse(arguments).has_value();
  if (!parsed || common.owner.empty() || common.measurement.empty()) {
    std::cerr << "--owner and --measurement are required" << std::endl;
    return false;
  }
  return true;
}

// The thresholds of `report`; a flag that was not given checks nothing.
struct Gate {
  std::optional<double> minAvailability;   // percent
  std::optional<std::int64_t> maxTTFBP90;  // milliseconds
  std::optional<std::int64_t> minCertDays;
};

std::string twoDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// One line for each threshold the report breaks. A window without samples breaks the
// availability and first-byte thresholds (nothing was measured), and so does one where no
// sample got a first byte for the latter: its p90 of 0 measured nothing either.
std::vector<std::string> breaches(const model::Report& report, const Gate& gate) {
  std::vector<std::string> lines;
  if (gate.minAvailability) {
    if (report.Samples == 0) {
      lines.push_back("availability: no samples in the window");
    } else if (report.AvailabilityPct < *gate.minAvailability) {
      lines.push_back("availability " + twoDecimals(report.AvailabilityPct) + "% is below " +
                      twoDecimals(*gate.minAvailability) + "%");
    }
  }
  if (gate.maxTTFBP90) {
    if (report.Samples == 0) {
      lines.push_back("ttfb p90: no samples in the window");
    } else if (report.TTFBP90Ms <= 0) {
      lines.push_back("ttfb p90: no sample in the window has a first byte");
    } else if (report.TTFBP90Ms > *gate.maxTTFBP90) {
      lines.push_back("ttfb p90 " + std::to_string(report.TTFBP90Ms) + " ms is above " +
                      std::to_string(*gate.maxTTFBP90) + " ms");
    }
  }
  if (gate.minCertDays) {
    for (const auto& certificate : report.Certificates) {
      if (certificate.DaysLeft >= *gate.minCertDays) continue;
      const std::string below = ", below " + std::to_string(*gate.minCertDays);
      if (certificate.DaysLeft >= 0) {
        lines.push_back("certificate of " + certificate.URL + " expires in " +
                        std::to_string(certificate.DaysLeft) + " days" + below);
      } else {
        lines.push_back("certificate of " + certificate.URL + " expired at " +
                        certificate.NotAfter + below + " days");
      }
    }
  }
  return lines;
}

std::vector<std::string> rest(const std::vector<std::string>& arguments) {
  return arguments.empty() ? arguments
                           : std::vector<std::string>(arguments.begin() + 1, arguments.end());
}

}  // namespace

int measurement(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments[0] != "put")
    return fail(Error{"usage: orvel measurement put ..."});
  FlagSet flags("measurement put", std::cerr);
  auto& owner = flags.stringFlag("owner", "", "");
  auto& id = flags.stringFlag("id", "", "");
  auto& file = flags.stringFlag("file", "", "");
  if (!flags.parse(rest(arguments))) return 2;
  auto definition = readJSON<model::Measurement>(file);
  if (!definition) return fail(definition.error());
  return sendAdmin<model::Measurement>("PUT", "/v1/admin/owners/" + owner + "/measurements/" + id,
                                       *definition);
}

int trust(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments[0] != "put") return fail(Error{"usage: orvel trust put ..."});
  FlagSet flags("trust put", std::cerr);
  auto& owner = flags.stringFlag("owner", "", "");
  auto& file = flags.stringFlag("file", "", "");
  if (!flags.parse(rest(arguments))) return 2;
  auto bindings = readJSON<model::List<model::TrustBinding>>(file);
  if (!bindings) return fail(bindings.error());
  return sendAdmin<model::List<model::TrustBinding>>("PUT", "/v1/admin/owners/" + owner + "/trust",
                                                     *bindings);
}

int runRemote(const std::vector<std::string>& arguments) {
  FlagSet flags("common", std::cerr);
  Common common;
  defineCommon(flags, common);
  if (!parseCommon(flags, common, arguments)) return 2;
  return sendAdmin<model::Measurement>(
      "POST", "/v1/admin/owners/" + common.owner + "/measurements/" + common.measurement + "/run",
      std::nullopt);
}

int reportRemote(const std::vector<std::string>& arguments) {
  FlagSet flags("common", std::cerr);
  Common common;
  defineCommon(flags, common);
  double minAvailability = 0;
  std::int64_t maxTTFBP90 = 0, minCertDays = 0;
  flags.float64Var(minAvailability, "min-availability", 0,
                   "exit 3 when availability is below this `percent`");
  flags.int64Var(maxTTFBP90, "max-ttfb-p90", 0,
                 "exit 3 when the p90 time to first byte is above these `milliseconds`");
  flags.int64Var(minCertDays, "min-cert-days", 0,
                 "exit 3 when a certificate expires in fewer than these `days`");
  if (!parseCommon(flags, common, arguments)) return 2;
  Gate gate;
  if (flags.isSet("min-availability")) {
    // NaN would compare as never below: a gate that silently passes everything.
    if (!(minAvailability >= 0 && minAvailability <= 100)) {
      std::cerr << "--min-availability must be a percentage from 0 to 100" << std::endl;
      return 2;
    }
    gate.minAvailability = minAvailability;
  }
  if (flags.isSet("max-ttfb-p90")) gate.maxTTFBP90 = maxTTFBP90;
  if (flags.isSet("min-cert-days")) gate.minCertDays = minCertDays;
  const client::Client client = remote();
  auto token = client.WorkloadToken(std::stop_token{}, "orvel:reports:read");
  if (!token) return fail(token.error());

  using namespace std::chrono;
  const auto to = time_point_cast<nanoseconds>(system_clock::now());
  // A window of more than a few centuries is as good as all time; held there so the
  // arithmetic stays in range.
  const std::int64_t days = std::clamp<std::int64_t>(common.days, -100000, 100000);
  const auto from = to - hours(24) * days;
  const std::string path = "/v1/owners/" + common.owner + "/measurements/" + common.measurement +
                           "/report?from=" + formatRFC3339(from) + "&to=" + formatRFC3339(to);
  model::Report report;
  auto st =
      client.DoJSON(std::stop_token{}, "GET", path, *token, std::nullopt,
                    [&](const boost::json::value& value) { return model::read(value, report); });
  if (!st) return fail(st.error());
  std::cout << model::encode(report, json::Style::Indented) << '\n';
  std::cout.flush();
  const auto broken = breaches(report, gate);
  for (const auto& line : broken) std::cerr << "orvel: " << line << '\n';
  std::cerr.flush();
  return broken.empty() ? 0 : 3;
}

}  // namespace orvel::cli
