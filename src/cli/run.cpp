/*
 * Run picks a command by its first argument and hands the remaining arguments to that command's
 * function, returning its exit status. An empty line or a help word prints the command list and
 * gives 0, and a version word prints the version and gives 0. An unknown word gives a message on
 * standard error, the list on standard output and status 2.
 */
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

// Drops the command word. Run calls this only after checking that arguments is not empty, so
// begin() + 1 is in range.
std::vector<std::string> rest(const std::vector<std::string>& arguments) {
  return {arguments.begin() + 1, arguments.end()};
}

}  // namespace

int Run(const std::vector<std::string>& arguments, std::string_view version) {
  if (arguments.empty() || arguments[0] == "help" || arguments[0] == "--help") {
    usage();
    return 0;
  }
  const std::string& command = arguments[0];
  if (command == "-v" || command == "version" || command == "--version") {
    std::cout << "orvel " << version << '\n';
    std::cout.flush();
    return 0;
  }
  if (command == "serve") return serve(rest(arguments), version);
  if (command == "measurement") return measurement(rest(arguments));
  if (command == "trust") return trust(rest(arguments));
  if (command == "run") return runRemote(rest(arguments));
  if (command == "report") return reportRemote(rest(arguments));
  if (command == "ingest") return ingest(rest(arguments));
  std::cerr << "unknown command " << command << '\n';
  std::cerr.flush();
  usage();
  return 2;
}

}  // namespace orvel::cli
