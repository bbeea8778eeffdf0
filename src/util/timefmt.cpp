#include "util/timefmt.hpp"

#include <cstdio>

namespace orvel {

using namespace std::chrono;

std::int64_t nowUnixMs() {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string utcDay(std::int64_t unixMs) {
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(unixMs)));
  const year_month_day ymd(day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string formatRFC3339(sys_time<nanoseconds> t) {
  const auto secs = floor<seconds>(t);
  const sys_days day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> tod(secs - day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<sys_time<nanoseconds>> parseRFC3339(std::string_view s) {
  int yy, mo, dd, hh, mi, ss;
  if (!digits(s, 0, 4, yy) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, dd) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hh) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, ss)) {
    return std::nullopt;
  }
  const year_month_day ymd{year(yy), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(dd))};
  if (!ymd.ok() || hh > 23 || mi > 59 || ss > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos, ++n;
    }
    if (n == 0) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offsetMin = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const sys_seconds secs =
      sys_days(ymd) + hours(hh) + minutes(mi) + seconds(ss) - minutes(offsetMin);
  // Instants are nanosecond counts (about 1678 to 2262); a valid text beyond that range
  // is held at the nearest representable instant rather than wrapping around.
  constexpr auto kMin = floor<seconds>(sys_time<nanoseconds>::min()) + seconds(1);
  constexpr auto kMax = floor<seconds>(sys_time<nanoseconds>::max()) - seconds(1);
  if (secs < kMin) return time_point_cast<nanoseconds>(kMin);
  if (secs > kMax) return time_point_cast<nanoseconds>(kMax);
  return time_point_cast<nanoseconds>(secs) + nanoseconds(frac);
}

}  // namespace orvel
