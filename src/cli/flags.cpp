/*
 * Parses command-line flags: a FlagSet keeps its flags by name, each bound through a Target to a
 * string, int64, double or bool variable of the caller or of the set itself. Defining a flag
 * writes its default into that variable at once, and parse then walks the arguments with parseOne,
 * converting each value text with the read functions below and marking the flag as set. Parsing
 * stops at the first argument that is not a flag, after "--", or at the first problem, and the
 * arguments left over are kept. Problems and help print a line and the usage, with each flag's
 * default, to the set's stream.
 */
#include "cli/flags.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <ostream>

#include "util/quote.hpp"

namespace orvel::cli {

namespace {

// Why a value text was refused; the words are the ones the problem line shows.
constexpr std::string_view kParseError = "parse error";
// readInt64 tells the two reasons apart: a parse error ends at once, while an out-of-range
// magnitude still reaches its own limit check.
constexpr std::string_view kOutOfRange = "value out of range";

// Sets the 0x20 bit. Only A to Z land in a to z, so comparing the result with a lowercase letter
// is a case-insensitive letter test.
unsigned char lower(char letter) {
  return static_cast<unsigned char>(letter | ('x' - 'X'));
}

bool isDigit(char byte) {
  return byte >= '0' && byte <= '9';
}

// Underscores may only separate digits, or a base prefix from a digit ("0x_1f", "1_000").
bool underscoresOK(std::string_view text) {
  // One sign is allowed before the digits and does not count as an underscore neighbour.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  // What came last: '^' the start, '0' a digit or a base prefix, '_' an underscore,
  // '!' anything else.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  // A two-letter base prefix counts as a digit, so "0x_1f" passes while "_1", "1__0" and "1_" do
  // not.
  if (text.size() >= 2 && text[0] == '0' &&
      (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    // Hex letters count as digits only after a 0x prefix. In a float, '.', 'e' and 'p' fall to the
    // last branch, so "1_.5" is refused.
    if (isDigit(text[i]) || (hex && lower(text[i]) >= 'a' && lower(text[i]) <= 'f')) {
      saw = '0';
    } else if (text[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// A number read from text together with the reason it was refused, if it was. A refused
// number still has a value, and the flag's variable receives it: the nearest limit when
// the number is out of range, zero (false) for bad syntax.
template <class T>
struct Reading {
  T value = 0;
  std::optional<std::string_view> problem;
};

// An unsigned literal without sign; the base comes from the prefix.
Reading<std::uint64_t> readUnsigned(std::string_view text) {
  // An empty text is bad syntax, and the variable then reads 0.
  if (text.empty()) return {0, kParseError};
  const std::string_view whole = text;
  unsigned base = 10;
  if (text[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone is read as octal "x" and refused.
    const unsigned char marker = text.size() >= 3 ? lower(text[1]) : 0;
    if (marker == 'b' || marker == 'o' || marker == 'x') {
      base = marker == 'b' ? 2 : marker == 'o' ? 8 : 16;
      text.remove_prefix(2);
    } else {
      // A leading 0 without a letter means octal: "010" is 8, "09" is refused, and "0" alone
      // leaves no digits and reads 0.
      base = 8;
      text.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n for which n * base no longer fits.
  const std::uint64_t cutoff = kMax / base + 1;
  // Underscores are skipped while reading and judged on the whole literal at the end.
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char character : text) {
    unsigned digit = 0;
    if (character == '_') {
      underscores = true;
      continue;
    } else if (isDigit(character)) {
      digit = static_cast<unsigned>(character - '0');
    } else if (lower(character) >= 'a' && lower(character) <= 'z') {
      digit = static_cast<unsigned>(lower(character) - 'a') + 10;
    } else {
      return {0, kParseError};
    }
    if (digit >= base) return {0, kParseError};
    // In base 10 the cutoff is 1844674407370955162. In "18446744073709551616", n before the last
    // digit is 1844674407370955161, which passes here. Times 10 it is 18446744073709551610, and
    // adding 6 wraps, which the check after the addition catches.
    if (n >= cutoff) return {kMax, kOutOfRange};
    n *= base;
    const std::uint64_t next = n + digit;
    if (next < n) return {kMax, kOutOfRange};
    n = next;
  }
  // For example, "0x_1f" reads 31, and "1__0" is refused even though its digits were read.
  if (underscores && !underscoresOK(whole)) return {0, kParseError};
  return {n, std::nullopt};
}

Reading<std::int64_t> readInt64(std::string_view text) {
  if (text.empty()) return {0, kParseError};
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
  const Reading<std::uint64_t> magnitude = readUnsigned(text);
  // An out-of-range magnitude arrives as the largest uint64, so it becomes the maximum or the
  // minimum below.
  if (magnitude.problem == kParseError) return {0, kParseError};
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // 2^63 fits only when negative: "9223372036854775808" is out of range and reads as the maximum,
  // while "-9223372036854775808" is the minimum itself.
  if (!negative && magnitude.value >= kLimit) {
    return {std::numeric_limits<std::int64_t>::max(), kOutOfRange};
  }
  if (negative && magnitude.value > kLimit) {
    return {std::numeric_limits<std::int64_t>::min(), kOutOfRange};
  }
  // Two's complement negation in unsigned arithmetic also covers -2^63.
  const std::uint64_t bits = negative ? ~magnitude.value + 1 : magnitude.value;
  return {static_cast<std::int64_t>(bits), std::nullopt};
}

bool isHexDigit(char byte) {
  return isDigit(byte) || (lower(byte) >= 'a' && lower(byte) <= 'f');
}

// "inf", "infinity" (with a sign or none) and "nan" (without), in any case.
std::optional<double> specialFloat(std::string_view text) {
  // word must be lowercase; only the candidate is folded.
  const auto equalsFolded = [](std::string_view candidate, std::string_view word) {
    if (candidate.size() != word.size()) return false;
    for (std::size_t i = 0; i < candidate.size(); ++i) {
      if (lower(candidate[i]) != static_cast<unsigned char>(word[i])) return false;
    }
    return true;
  };
  // Checked before the sign is taken off, so "-nan" and "+nan" are not special and are refused
  // later as bad syntax.
  if (equalsFolded(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  double sign = 1;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  if (equalsFolded(text, "inf") || equalsFolded(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// Whether text (sign and underscores already gone) is a decimal float ("1", ".5", "1.",
// "2e-3") or a hexadecimal one, which needs its binary exponent ("0x1.8p1").
bool floatSyntaxOK(std::string_view text) {
  const bool hex = text.size() >= 2 && text[0] == '0' && lower(text[1]) == 'x';
  if (hex) text.remove_prefix(2);
  std::size_t i = 0, digits = 0;
  const auto mantissaDigit = [hex](char byte) { return hex ? isHexDigit(byte) : isDigit(byte); };
  // "0x1.8p1" counts the mantissa digits 1 and 8, then finds 'p' and its exponent 1. "." alone has
  // no digit and fails.
  for (; i < text.size() && mantissaDigit(text[i]); ++i) ++digits;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && mantissaDigit(text[i]); ++i) ++digits;
  }
  if (digits == 0) return false;
  // Ending right after the mantissa is fine for a decimal float, but a hexadecimal one without 'p'
  // fails.
  if (i == text.size()) return !hex;
  if (lower(text[i]) != (hex ? 'p' : 'e')) return false;
  // An exponent may carry one sign but must have at least one decimal digit: "1e" and "1e+" fail.
  if (++i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i])) return false;
  }
  return true;
}

// A float as Go reads one: decimal or hexadecimal, underscores between digits, the
// special values. Too large a magnitude is out of range (and reads as an infinity); too
// small a one simply reads as zero or a subnormal number.
Reading<double> readFloat(std::string_view input) {
  // Checked on the raw text, so "in_f" is not special and fails the syntax check instead.
  if (const auto special = specialFloat(input)) return {*special, std::nullopt};
  // Underscores must stand between digits: "1_000.5" reads as 1000.5.
  if (input.find('_') != std::string_view::npos && !underscoresOK(input)) return {0, kParseError};
  std::string text;
  for (const char character : input) {
    if (character != '_') text += character;
  }
  std::string_view body = text;
  // The sign is taken off so the 0x prefix can be cut for from_chars, which reads a hexadecimal
  // float without one. It is put back on the result.
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (!floatSyntaxOK(body)) return {0, kParseError};
  // After the syntax check body starts with a digit or '.', so 'x' at index 1 can only follow a
  // leading 0.
  const bool hex = body.size() >= 2 && lower(body[1]) == 'x';
  const std::string_view digits = hex ? body.substr(2) : body;
  double value = 0;
  // The whole digit text must be consumed, or it is bad syntax.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Either beyond the largest double or below the smallest; strtod tells which.
    value = std::strtod(std::string(body).c_str(), nullptr);
    // "1e400" reads as +infinity and "-1e400" as -infinity, both out of range. "1e-400" is not
    // infinite, so it falls through and reads as zero with no problem.
    if (std::isinf(value)) return {negative ? -value : value, kOutOfRange};
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return {0, kParseError};
  }
  return {negative ? -value : value, std::nullopt};
}

std::string floatText(double value) {
  char buffer[64];
  // The shortest text that reads back as the same double, so 0.0 gives "0" and matches zeroText.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// Only these exact spellings are accepted: "yes" and "tRUE" are refused.
Reading<bool> readBool(std::string_view text) {
  for (const std::string_view trueWord : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == trueWord) return {true, std::nullopt};
  }
  for (const std::string_view falseWord : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == falseWord) return {false, std::nullopt};
  }
  return {false, kParseError};
}

// Builds one visitor from several lambdas, one for each alternative of a Target.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

bool isBool(const Flag::Target& target) {
  return std::holds_alternative<bool*>(target);
}

// Stores the value text into the flag's variable; the problem, if any, is what the
// problem line shows after the value. A refused integer or bool still changes the
// variable (see Reading).
std::optional<std::string_view> store(const Flag::Target& target, std::string_view text) {
  // Each branch writes its reading into the variable whether or not it was refused, and returns
  // the reason.
  return std::visit(Overloaded{
                        [&](std::string* variable) -> std::optional<std::string_view> {
                          *variable = text;
                          return std::nullopt;
                        },
                        [&](std::int64_t* variable) {
                          const auto reading = readInt64(text);
                          *variable = reading.value;
                          return reading.problem;
                        },
                        [&](double* variable) {
                          const auto reading = readFloat(text);
                          *variable = reading.value;
                          return reading.problem;
                        },
                        [&](bool* variable) {
                          const auto reading = readBool(text);
                          *variable = reading.value;
                          return reading.problem;
                        },
                    },
                    target);
}

// A bool flag has no value name, so its usage line shows just the flag.
std::string_view typeWord(const Flag::Target& target) {
  return std::visit(Overloaded{
                        [](std::string*) { return std::string_view("string"); },
                        [](std::int64_t*) { return std::string_view("int"); },
                        [](double*) { return std::string_view("float"); },
                        [](bool*) { return std::string_view(); },
                    },
                    target);
}

// The default texts that printDefaults leaves out, matching the text the define calls produce for
// a zero default.
std::string_view zeroText(const Flag::Target& target) {
  return std::visit(Overloaded{
                        [](std::string*) { return std::string_view(); },
                        [](std::int64_t*) { return std::string_view("0"); },
                        [](double*) { return std::string_view("0"); },
                        [](bool*) { return std::string_view("false"); },
                    },
                    target);
}

std::string boolText(bool value) {
  return value ? "true" : "false";
}

// The value's name for the summary and the usage text to print: a back-quoted word in the
// usage names the value (and loses its quotes); otherwise the type names it.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage,
                                                 const Flag::Target& target) {
  // Only the first back-quoted pair counts. "below this `percent`" gives the value name "percent"
  // and the usage "below this percent".
  const auto open = usage.find('`');
  if (open != std::string::npos) {
    const auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {std::string(typeWord(target)), usage};
}

// Used to indent each continuation line of a multi-line usage text.
std::string replaceAll(std::string_view text, char from, std::string_view to) {
  std::string out;
  for (const char character : text) {
    if (character == from) {
      out += to;
    } else {
      out += character;
    }
  }
  return out;
}

}  // namespace

// Renders the variable's current value, not its default.
std::string Flag::valueText() const {
  return std::visit(Overloaded{
                        [](const std::string* variable) { return *variable; },
                        [](const std::int64_t* variable) { return std::to_string(*variable); },
                        [](const double* variable) { return floatText(*variable); },
                        [](const bool* variable) { return boolText(*variable); },
                    },
                    target_);
}

// Problem lines and usage go to out. The stream must outlive the set, which keeps only its
// address.
FlagSet::FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out) {}

FlagSet::FlagSet(std::string name) : FlagSet(std::move(name), std::cerr) {}

void FlagSet::define(std::string_view name, std::string defaultText, std::string_view usage,
                     Flag::Target target) {
  std::string problem;
  // Each of these cases aborts the process rather than returning.
  if (name.starts_with('-')) {
    problem = "flag " + quote(name) + " begins with -";
  } else if (name.find('=') != std::string_view::npos) {
    problem = "flag " + quote(name) + " contains =";
  } else if (flags_.contains(name)) {
    problem = name_ + " flag redefined: " + std::string(name);
  }
  if (!problem.empty()) {
    // A command defining its flags wrongly is a bug in orvel, not a user error.
    std::cerr << problem << std::endl;
    std::abort();
  }
  Flag flag;
  flag.name_ = name;
  flag.usage_ = usage;
  flag.defaultText_ = std::move(defaultText);
  flag.target_ = target;
  flags_.emplace(flag.name_, std::move(flag));
}

// The variable lives in the set's own storage and is defined like the Var forms. The caller reads
// the result through the returned reference after parse.
std::string& FlagSet::stringFlag(std::string_view name, std::string defaultValue,
                                 std::string_view usage) {
  auto& storage = std::get<std::string>(owned_.emplace_back(std::string()));
  stringVar(storage, name, std::move(defaultValue), usage);
  return storage;
}

std::int64_t& FlagSet::int64Flag(std::string_view name, std::int64_t defaultValue,
                                 std::string_view usage) {
  auto& storage = std::get<std::int64_t>(owned_.emplace_back(std::int64_t{0}));
  int64Var(storage, name, defaultValue, usage);
  return storage;
}

double& FlagSet::float64Flag(std::string_view name, double defaultValue, std::string_view usage) {
  auto& storage = std::get<double>(owned_.emplace_back(0.0));
  float64Var(storage, name, defaultValue, usage);
  return storage;
}

bool& FlagSet::boolFlag(std::string_view name, bool defaultValue, std::string_view usage) {
  auto& storage = std::get<bool>(owned_.emplace_back(false));
  boolVar(storage, name, defaultValue, usage);
  return storage;
}

void FlagSet::stringVar(std::string& target, std::string_view name, std::string defaultValue,
                        std::string_view usage) {
  // define receives a copy of the default before it is moved into the variable, so the usage text
  // keeps the default.
  define(name, defaultValue, usage, &target);
  target = std::move(defaultValue);
}

void FlagSet::int64Var(std::int64_t& target, std::string_view name, std::int64_t defaultValue,
                       std::string_view usage) {
  define(name, std::to_string(defaultValue), usage, &target);
  target = defaultValue;
}

void FlagSet::float64Var(double& target, std::string_view name, double defaultValue,
                         std::string_view usage) {
  define(name, floatText(defaultValue), usage, &target);
  target = defaultValue;
}

void FlagSet::boolVar(bool& target, std::string_view name, bool defaultValue,
                      std::string_view usage) {
  define(name, boolText(defaultValue), usage, &target);
  target = defaultValue;
}

// A failed parse has already printed its line and the usage, and rest_ still receives whatever was
// left unread.
std::expected<void, ParseError> FlagSet::parse(std::span<const std::string> arguments) {
  pending_ = arguments;
  std::expected<Step, ParseError> step;
  do {
    step = parseOne();
  } while (step && *step == Step::Parsed);
  // Copied before assigning: arguments may be this set's own arguments().
  std::vector<std::string> rest(pending_.begin(), pending_.end());
  rest_ = std::move(rest);
  // Cleared so no view of the caller's arguments outlives the call.
  pending_ = {};
  if (!step) return std::unexpected(std::move(step.error()));
  return {};
}

std::expected<FlagSet::Step, ParseError> FlagSet::parseOne() {
  // A lone "-" or any argument that does not begin with '-' ends parsing without being consumed,
  // so it starts the rest.
  if (pending_.empty()) return Step::Done;
  const std::string& argument = pending_.front();
  if (argument.size() < 2 || argument[0] != '-') return Step::Done;
  std::size_t dashes = 1;
  if (argument[1] == '-') {
    dashes = 2;
    // "--" is consumed, and the rest begins after it.
    if (argument.size() == 2) {
      pending_ = pending_.subspan(1);
      return Step::Done;
    }
  }
  std::string_view name = std::string_view(argument).substr(dashes);
  // "---x", "-=x" and "--=x" are refused without being consumed.
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return parseFailure("bad flag syntax: " + argument);
  pending_ = pending_.subspan(1);

  std::optional<std::string_view> value;
  // Split at the first '=': "-days=3" gives the name "days" and the value "3", and "-owner=" gives
  // an empty value.
  if (const auto equals = name.find('='); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // help and h are handled only when no flag by that name was defined. The Help kind lets
    // callers tell a request from a mistake.
    if (name == "help" || name == "h") {
      printUsage();
      return std::unexpected(ParseError{ParseError::Kind::Help, "flag: help requested"});
    }
    return parseFailure("flag provided but not defined: -" + std::string(name));
  }
  Flag& flag = it->second;

  if (isBool(flag.target_)) {
    // A bool flag never takes the next argument: "-v false" sets v and stops at "false".
    if (const auto problem = store(flag.target_, value.value_or("true"))) {
      return parseFailure("invalid boolean value " + quote(value.value_or("true")) + " for -" +
                          flag.name_ + ": " + std::string(*problem));
    }
  } else {
    // The next argument is taken even when it begins with '-': "-owner -x" sets owner to "-x".
    if (!value && !pending_.empty()) {
      value = pending_.front();
      pending_ = pending_.subspan(1);
    }
    if (!value) return parseFailure("flag needs an argument: -" + flag.name_);
    if (const auto problem = store(flag.target_, *value)) {
      return parseFailure("invalid value " + quote(*value) + " for flag -" + flag.name_ + ": " +
                          std::string(*problem));
    }
  }
  // Marked only after the value was stored, which is what isSet and visit report.
  flag.set_ = true;
  return Step::Parsed;
}

// Prints the message and the usage, then returns the message as an Invalid error.
std::unexpected<ParseError> FlagSet::parseFailure(std::string message) const {
  *out_ << message << '\n';
  printUsage();
  return std::unexpected(ParseError{ParseError::Kind::Invalid, std::move(message)});
}

// An unknown name is simply not set.
bool FlagSet::isSet(std::string_view name) const {
  const Flag* flag = lookup(name);
  return flag != nullptr && flag->isSet();
}

// Visits only the flags given on the command line.
void FlagSet::visit(const std::function<void(const Flag&)>& onFlag) const {
  for (const auto& [name, flag] : flags_) {
    if (flag.isSet()) onFlag(flag);
  }
}

void FlagSet::visitAll(const std::function<void(const Flag&)>& onFlag) const {
  for (const auto& [name, flag] : flags_) onFlag(flag);
}

const Flag* FlagSet::lookup(std::string_view name) const {
  const auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

void FlagSet::printUsage() const {
  // A set without a name prints a bare heading.
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  printDefaults();
}

void FlagSet::printDefaults() const {
  for (const auto& [name, flag] : flags_) {
    const auto [valueName, usage] = unquoteUsage(flag.usage(), flag.target_);
    std::string line = "  -" + name;
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter bool flag keeps its usage on the same line; the four spaces before the
    // tab align the rest for both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(usage, '\n', "\n    \t");
    // A default equal to the zero text is left out. The days flag shows "(default 7)", and a
    // string default is shown quoted.
    if (flag.defaultText() != zeroText(flag.target_)) {
      const bool isText = std::holds_alternative<std::string*>(flag.target_);
      line += " (default " + (isText ? quote(flag.defaultText()) : flag.defaultText()) + ")";
    }
    *out_ << line << '\n';
  }
}

}  // namespace orvel::cli
