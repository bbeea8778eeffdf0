#pragma once

// Command-line flags for every orvel command. A FlagSet is defined once per command,
// parses that command's arguments and, on failure, reports the problem and a summary of
// its flags on its output stream. It never ends the process: the caller decides the exit
// status.
//
//   FlagSet flags("serve");
//   std::string& address = flags.stringFlag("addr", ":8090", "");
//   std::int64_t& days = flags.int64Flag("days", 7, "how many `days` to cover");
//   if (!flags.parse(arguments)) return 2;
//   // address and days now hold their values; flags.arguments() holds what followed the flags.
//
// Syntax: "-name" or "--name"; the value after "=" or as the next argument ("-name value").
// A bool flag takes a value only after "=" ("-v=false"); "-v" alone sets it to true.
// Parsing stops before the first argument that is not a flag (one that does not start with
// "-", or is "-" alone) and after a "--", which is consumed. A flag may be repeated; the
// last value wins. Integers take an optional sign and then decimal digits, "0x" hex,
// "0o" or leading-"0" octal, or "0b" binary, with single "_" separators allowed between
// digits and after a base prefix ("1_000", "0x_ff"); they must fit in 64 bits. Floats take
// an optional sign, then decimal digits with an optional fraction and exponent ("99.5",
// ".5", "1e3"), a hexadecimal mantissa with a binary exponent ("0x1p-2"), or "inf",
// "infinity" and "nan" in any case; underscores as for integers; a magnitude beyond the
// largest double is out of range.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel::cli {

// Why parse failed: the user asked for help ("-h", "-help" or "--help" while no flag of
// that name is defined), or the arguments are wrong.
struct ParseError {
  enum class Kind { Help, Invalid };
  Kind kind = Kind::Invalid;
  // For Invalid the problem line that was written ("flag provided but not defined: -x");
  // for Help "flag: help requested".
  std::string message;

  bool isHelp() const { return kind == Kind::Help; }
};

// One defined flag as visit() and lookup() show it.
class Flag {
 public:
  // Where the value lives: the set's own storage or a variable of the caller.
  using Target = std::variant<std::string*, std::int64_t*, double*, bool*>;

  const std::string& name() const { return name_; }
  const std::string& usage() const { return usage_; }
  // The default in text form: "7", "true", ":8090".
  const std::string& defaultText() const { return defaultText_; }
  // The current value in the same text form.
  std::string valueText() const;
  // Whether an argument set this flag during parsing.
  bool isSet() const { return set_; }

 private:
  friend class FlagSet;

  std::string name_;
  std::string usage_;
  std::string defaultText_;
  Target target_;
  bool set_ = false;
};

class FlagSet {
 public:
  // `name` heads the flag summary ("Usage of <name>:"); problems and the summary go to `out`.
  explicit FlagSet(std::string name, std::ostream& out);
  explicit FlagSet(std::string name);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Define a flag whose value lives in the flag set; the reference stays valid for the
  // life of the set (moves included). A back-quoted word in `usage` names the value in
  // the summary ("-days int" becomes "-days days" for "how many `days` to cover").
  // Defining a name twice, or a name that starts with "-" or contains "=", is a
  // programming error and aborts.
  std::string& stringFlag(std::string_view name, std::string defaultValue, std::string_view usage);
  std::int64_t& int64Flag(std::string_view name, std::int64_t defaultValue, std::string_view usage);
  double& float64Flag(std::string_view name, double defaultValue, std::string_view usage);
  bool& boolFlag(std::string_view name, bool defaultValue, std::string_view usage);

  // The same, storing into a variable of the caller, which is set to `defaultValue` at once and
  // must outlive the set.
  void stringVar(std::string& target, std::string_view name, std::string defaultValue,
                 std::string_view usage);
  void int64Var(std::int64_t& target, std::string_view name, std::int64_t defaultValue,
                std::string_view usage);
  void float64Var(double& target, std::string_view name, double defaultValue,
                  std::string_view usage);
  void boolVar(bool& target, std::string_view name, bool defaultValue, std::string_view usage);

  // Parses the arguments (without the command words in front of them). Nothing is written
  // on success. On failure the problem line (none for a help request) and then the flag
  // summary are written to the output stream; flags before the failing one keep their new
  // values, and a refused number or bool leaves its variable at the nearest limit (out of
  // range) or at zero/false (bad syntax).
  std::expected<void, ParseError> parse(std::span<const std::string> arguments);

  // The arguments left after the flags.
  const std::vector<std::string>& arguments() const { return rest_; }

  // Whether `name` was set by an argument.
  bool isSet(std::string_view name) const;
  // Calls onFlag for each flag set by an argument, in name order.
  void visit(const std::function<void(const Flag&)>& onFlag) const;
  // Calls onFlag for every defined flag, in name order.
  void visitAll(const std::function<void(const Flag&)>& onFlag) const;
  // The defined flag of that name, or nullptr.
  const Flag* lookup(std::string_view name) const;

  const std::string& name() const { return name_; }
  void setOutput(std::ostream& out) { out_ = &out; }

  // "Usage of <name>:" and one entry per flag, in name order.
  void printUsage() const;
  // One entry per flag in name order: "  -addr string\n    \tusage (default \":8090\")\n".
  void printDefaults() const;

 private:
  enum class Step { Parsed, Done };
  std::expected<Step, ParseError> parseOne();
  std::unexpected<ParseError> parseFailure(std::string message) const;
  void define(std::string_view name, std::string defaultText, std::string_view usage,
              Flag::Target target);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag, std::less<>> flags_;
  // Storage of the flags defined without a caller's variable; a deque keeps element
  // addresses stable as it grows.
  std::deque<std::variant<std::string, std::int64_t, double, bool>> owned_;
  // During parse: the arguments not consumed yet.
  std::span<const std::string> pending_;
  std::vector<std::string> rest_;
};

}  // namespace orvel::cli
