#include "cli/run.hpp"

#include <cstdio>
#include <iostream>

#include "cli/commands.hpp"

namespace orvel::cli {

namespace {

constexpr std::string_view kUsage =
    "orvel \xE2\x80\x94 owner-scoped active measurements\n"
    "\n"
    "Commands:\n"
    "  orvel serve\n"
    "  orvel measurement put --owner OWNER --id ID --file measurement.json\n"
    "  orvel trust put --owner OWNER --file trust.json\n"
    "  orvel run --owner OWNER --measurement ID\n"
    "  orvel report --owner OWNER --measurement ID [--days 7]\n"
    "  orvel ingest seo --owner OWNER --measurement ID --file pages.jsonl --expected N\n";

void usage() {
  std::cout << kUsage;
  std::cout.flush();
}

std::vector<std::string> rest(const std::vector<std::string>& args) {
  return {args.begin() + 1, args.end()};
}

}  // namespace

int Run(const std::vector<std::string>& args, std::string_view version) {
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    usage();
    return 0;
  }
  const std::string& cmd = args[0];
  if (cmd == "-v" || cmd == "version" || cmd == "--version") {
    std::cout << "orvel " << version << '\n';
    std::cout.flush();
    return 0;
  }
  if (cmd == "serve") return serve(rest(args), version);
  if (cmd == "measurement") return measurement(rest(args));
  if (cmd == "trust") return trust(rest(args));
  if (cmd == "run") return runRemote(rest(args));
  if (cmd == "report") return reportRemote(rest(args));
  if (cmd == "ingest") return ingest(rest(args));
  std::cerr << "unknown command " << cmd << '\n';
  std::cerr.flush();
  usage();
  return 2;
}

}  // namespace orvel::cli
