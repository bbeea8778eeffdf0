#include "util/timefmt.hpp"

#include <cstdio>

namespace orvel {

using namespace std::chrono;

std::int64_t nowUnixMs() {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string utcDay(std::int64_t unixMs) {
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(unixMs)));
  const year_month_day date(day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::string formatRFC3339(sys_time<nanoseconds> instant) {
  const auto wholeSeconds = floor<seconds>(instant);
  const sys_days day = floor<days>(wholeSeconds);
  const year_month_day date(day);
  const hh_mm_ss<seconds> timeOfDay(wholeSeconds - day);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(timeOfDay.hours().count()),
                static_cast<int>(timeOfDay.minutes().count()),
                static_cast<int>(timeOfDay.seconds().count()));
  return text;
}

namespace {

bool digits(std::string_view text, std::size_t start, std::size_t n, int& out) {
  if (start + n > text.size()) return false;
  int value = 0;
  for (std::size_t i = start; i < start + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::optional<sys_time<nanoseconds>> parseRFC3339(std::string_view text) {
  int yearNumber, monthNumber, dayNumber, hour, minute, second;
  if (!digits(text, 0, 4, yearNumber) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, monthNumber) || text[7] != '-' || !digits(text, 8, 2, dayNumber) ||
      (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const year_month_day date{year(yearNumber), month(static_cast<unsigned>(monthNumber)),
                            day(static_cast<unsigned>(dayNumber))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t position = 19;
  std::int64_t fraction = 0;
  if (position < text.size() && text[position] == '.') {
    ++position;
    std::size_t n = 0;
    std::int64_t scale = 100000000;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
      if (n < 9) {
        fraction += (text[position] - '0') * scale;
        scale /= 10;
      }
      ++position, ++n;
    }
    if (n == 0) return std::nullopt;
  }
  if (position >= text.size()) return std::nullopt;
  int offsetMinutes = 0;
  if (text[position] == 'Z' || text[position] == 'z') {
    ++position;
  } else if (text[position] == '+' || text[position] == '-') {
    int offsetHour, offsetMinute;
    if (!digits(text, position + 1, 2, offsetHour) || position + 3 >= text.size() ||
        text[position + 3] != ':' || !digits(text, position + 4, 2, offsetMinute) ||
        offsetHour > 23 || offsetMinute > 59) {
      return std::nullopt;
    }
    offsetMinutes = (offsetHour * 60 + offsetMinute) * (text[position] == '-' ? -1 : 1);
    position += 6;
  } else {
    return std::nullopt;
  }
  if (position != text.size()) return std::nullopt;
  const sys_seconds wholeSeconds =
      sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - minutes(offsetMinutes);
  // Instants are nanosecond counts (about 1678 to 2262); a valid text beyond that range
  // is held at the nearest representable instant rather than wrapping around.
  constexpr auto kMin = floor<seconds>(sys_time<nanoseconds>::min()) + seconds(1);
  constexpr auto kMax = floor<seconds>(sys_time<nanoseconds>::max()) - seconds(1);
  if (wholeSeconds < kMin) return time_point_cast<nanoseconds>(kMin);
  if (wholeSeconds > kMax) return time_point_cast<nanoseconds>(kMax);
  return time_point_cast<nanoseconds>(wholeSeconds) + nanoseconds(fraction);
}

}  // namespace orvel
