#include "netclock.h"

#include <array>
#include <atomic>
#include <cctype>
#include <ctime>
#include <string>

namespace q {

namespace {

std::atomic<int64_t> offsetMs{0};

constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A strict left-to-right reader of one date form.
struct Reader {
  std::string_view s;
  size_t i = 0;
  bool ok = true;

  void lit(std::string_view t) {
    if (ok && s.substr(i, t.size()) == t)
      i += t.size();
    else
      ok = false;
  }
  int digits(int n) {
    int v = 0;
    for (int k = 0; k < n && ok; k++, i++) {
      if (i >= s.size() || !std::isdigit((unsigned char)s[i]))
        ok = false;
      else
        v = v * 10 + (s[i] - '0');
    }
    return v;
  }
  void weekdayAbbr() {
    for (auto d : kDays)
      if (ok && s.substr(i, 3) == std::string_view(d, 3)) {
        i += 3;
        return;
      }
    ok = false;
  }
  void weekdayFull() {
    for (auto d : kDays) {
      std::string_view w(d);
      if (ok && s.substr(i, w.size()) == w) {
        i += w.size();
        return;
      }
    }
    ok = false;
  }
  int month() {
    for (int m = 0; m < 12; m++)
      if (ok && s.substr(i, 3) == kMonths[m]) {
        i += 3;
        return m + 1;
      }
    ok = false;
    return 0;
  }
  void clock(int& h, int& m, int& sec) {
    h = digits(2);
    lit(":");
    m = digits(2);
    lit(":");
    sec = digits(2);
  }
  bool end() const { return ok && i == s.size(); }
};

std::optional<SysTime> build(int y, int mon, int d, int h, int mi, int s) {
  static const int mdays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mon < 1 || mon > 12 || d < 1 || d > mdays[mon - 1] || (mon == 2 && d == 29 && !leap))
    return std::nullopt;
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::optional<SysTime> parseHTTPDate(std::string_view s) {
  int h = 0, mi = 0, sec = 0;
  {  // Mon, 02 Jan 2006 15:04:05 GMT
    Reader r{s};
    r.weekdayAbbr();
    r.lit(", ");
    int d = r.digits(2);
    r.lit(" ");
    int mon = r.month();
    r.lit(" ");
    int y = r.digits(4);
    r.lit(" ");
    r.clock(h, mi, sec);
    r.lit(" GMT");
    if (r.end()) return build(y, mon, d, h, mi, sec);
  }
  {  // Monday, 02-Jan-06 15:04:05 GMT
    Reader r{s};
    r.weekdayFull();
    r.lit(", ");
    int d = r.digits(2);
    r.lit("-");
    int mon = r.month();
    r.lit("-");
    int yy = r.digits(2);
    r.lit(" ");
    r.clock(h, mi, sec);
    r.lit(" GMT");
    if (r.end()) return build(yy >= 69 ? 1900 + yy : 2000 + yy, mon, d, h, mi, sec);
  }
  {  // Mon Jan  2 15:04:05 2006
    Reader r{s};
    r.weekdayAbbr();
    r.lit(" ");
    int mon = r.month();
    r.lit(" ");
    int d = 0;
    if (r.ok && r.i < s.size() && s[r.i] == ' ') {
      r.i++;
      d = r.digits(1);
    } else {
      d = r.digits(2);
    }
    r.lit(" ");
    r.clock(h, mi, sec);
    r.lit(" ");
    int y = r.digits(4);
    if (r.end()) return build(y, mon, d, h, mi, sec);
  }
  return std::nullopt;
}

SysTime netNow() { return std::chrono::system_clock::now() + std::chrono::milliseconds(offsetMs.load()); }

Duration netSince(SysTime t) { return std::chrono::duration_cast<Duration>(netNow() - t); }

int64_t clockOffsetMs() { return offsetMs.load(); }
void setClockOffsetMs(int64_t ms) { offsetMs.store(ms); }

void noteServerDate(const Headers& h, SysTime sent, SysTime arrived) {
  auto date = parseHTTPDate(h.get("Date"));
  if (!date) return;
  auto mid = sent + (arrived - sent) / 2;
  // The server's date is whole seconds: +500 ms centres it.
  auto off = (*date + std::chrono::milliseconds(500)) - mid;
  // duration_cast truncates toward zero.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(off).count();
  offsetMs.store(off >= std::chrono::seconds(3) || off <= -std::chrono::seconds(3) ? ms : 0);
}

}  // namespace q
