// Parses fuzzer-made command lines (arguments separated by NUL bytes) and checks what any
// parse must satisfy: the left-over arguments are a suffix of the input that starts at a
// non-flag or right after "--"; a success writes nothing and re-parses to the same state
// from its canonical form; a failure writes its problem line and the summary; integers
// agree with a plain reference reader for decimal and hex.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"

namespace {

using orvel::cli::Flag;
using orvel::cli::FlagSet;

[[noreturn]] void violated(std::string_view what, const std::vector<std::string>& args) {
  std::cerr << "invariant violated: " << what << "\nargs:";
  for (const auto& a : args) std::cerr << " [" << a << "]";
  std::cerr << std::endl;
  std::abort();
}

struct Command {
  std::ostringstream out;
  FlagSet fs{"fuzz", out};
  std::string& addr = fs.stringFlag("addr", ":8090", "");
  std::string& data = fs.stringFlag("data", "", "data `dir`");
  std::int64_t& days = fs.int64Flag("days", 7, "");
  std::int64_t& expected = fs.int64Flag("expected", 0, "");
  bool& v = fs.boolFlag("v", false, "");
  bool& dry = fs.boolFlag("dry", true, "");

  std::string state() const {
    std::string s;
    fs.visitAll(
        [&](const Flag& f) { s += f.name() + (f.isSet() ? "*=" : "=") + f.valueText() + '\n'; });
    return s;
  }
};

// The summary depends on the definitions only, so a fresh set prints the same one.
const std::string& usageText() {
  static const std::string text = [] {
    Command fresh;
    fresh.fs.printUsage();
    return fresh.out.str();
  }();
  return text;
}

bool flagLike(std::string_view a) {
  return a.size() >= 2 && a[0] == '-';
}

// The value an integer literal must have when it is plain decimal (no leading zero) or
// "0x" hex without separators; nullopt for forms the reference does not cover. The bool
// says whether it fits in 64 bits.
std::optional<std::pair<std::int64_t, bool>> referenceInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.empty() || (s[0] == '0' && s.size() > 1)) {
    return std::nullopt;
  }
  constexpr std::uint64_t kMax = UINT64_MAX;
  std::uint64_t n = 0;
  bool overflow = false;
  for (const char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return std::nullopt;
    }
    overflow = overflow || n > (kMax - d) / base;
    if (!overflow) n = n * base + d;
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (overflow || (negative ? n > kLimit : n >= kLimit)) return std::pair{std::int64_t{0}, false};
  return std::pair{static_cast<std::int64_t>(negative ? ~n + 1 : n), true};
}

void checkParse(const std::vector<std::string>& args) {
  Command cmd;
  const auto r = cmd.fs.parse(args);
  if (!r) {
    const std::string& usage = usageText();
    const std::string want = r.error().isHelp() ? usage : r.error().message + "\n" + usage;
    if (cmd.out.str() != want) violated("failure output is not problem line + summary", args);
    return;
  }
  if (!cmd.out.str().empty()) violated("success wrote output", args);

  const auto& rest = cmd.fs.arguments();
  if (rest.size() > args.size()) violated("more left over than given", args);
  const std::size_t k = args.size() - rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != args[k + i]) violated("left-over arguments are not a suffix", args);
  }
  if (!rest.empty() && flagLike(rest[0]) && (k == 0 || args[k - 1] != "--")) {
    violated("parsing stopped before a flag without a \"--\"", args);
  }

  // The state must come back from its canonical form: every set flag as -name=value.
  std::vector<std::string> canonical;
  cmd.fs.visit([&](const Flag& f) { canonical.push_back("-" + f.name() + "=" + f.valueText()); });
  canonical.push_back("--");
  canonical.insert(canonical.end(), rest.begin(), rest.end());
  Command again;
  if (!again.fs.parse(canonical)) violated("canonical form does not parse", args);
  if (again.state() != cmd.state() || again.fs.arguments() != rest) {
    violated("canonical form parses to another state", args);
  }
}

void checkInt(const std::string& text) {
  Command cmd;
  const std::vector<std::string> args = {"-days", text};
  const auto r = cmd.fs.parse(args);
  if (r && text.find_first_not_of("0123456789abcdefABCDEFxXoO_+-") != std::string::npos) {
    violated("integer accepted with a foreign character", args);
  }
  const auto want = referenceInt(text);
  if (!want) return;
  if (want->second) {
    if (!r || cmd.days != want->first) violated("integer differs from the reference", args);
  } else {
    if (r || !r.error().message.ends_with(": value out of range")) {
      violated("too large an integer not refused as out of range", args);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = input.find('\0', start);
      args.emplace_back(input.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  checkParse(args);
  if (!args.empty()) checkInt(args[0]);
  return 0;
}
