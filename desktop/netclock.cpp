/*
 * Turns the server's Date header into one process-wide clock offset and adds that offset to the
 * local clock. noteServerDate learns the offset, and netNow and netSince apply it. Parsing tries
 * three layouts in turn, each with a fresh Reader, and build range-checks the fields before it
 * makes a time point. The offset is the only shared state and is atomic, so no lock is needed.
 */
#include "netclock.h"

#include <array>
#include <atomic>
#include <cctype>
#include <string>

namespace q {

namespace {

// Positive when the local clock is behind the server's.
std::atomic<int64_t> offsetMs{0};

constexpr std::chrono::milliseconds kMaxOffset = std::chrono::years(100);

constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A strict left-to-right reader of one date form.
struct Reader {
  std::string_view s;
  size_t i = 0;
  // Once false it stays false and later steps match nothing, so a caller can run a whole form and
  // ask end() once.
  bool ok = true;

  void lit(std::string_view t) {
    // ok is tested first: a failed digits() may leave i one past the end, where substr would
    // throw.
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
    // The name only has to be a known one; it is not compared with the date.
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

// The whole years a SysTime holds (1678 to 2261 with nanosecond ticks): dates outside
// them are refused, so nothing after has to guard against overflow.
constexpr int yearOf(SysTime t) {
  return int(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t)).year());
}
constexpr int kFirstYear = yearOf(SysTime::min()) + 1;
constexpr int kLastYear = yearOf(SysTime::max()) - 1;

std::optional<SysTime> build(int y, int mon, int d, int h, int mi, int s) {
  static const int mdays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year, 1900 is not. The table gives February 29 days, so the 29th needs this
  // test.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < kFirstYear || y > kLastYear) return std::nullopt;
  if (mon < 1 || mon > 12 || d < 1 || d > mdays[mon - 1] || (mon == 2 && d == 29 && !leap))
    return std::nullopt;
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  using namespace std::chrono;
  sys_seconds t = sys_days{year(y) / month(unsigned(mon)) / day(unsigned(d))} + hours(h) + minutes(mi) + seconds(s);
  return SysTime(duration_cast<SysTime::duration>(t.time_since_epoch()));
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
    // A matching layout decides: 31 Feb gives nullopt here and no other form is tried.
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
    // 69 to 99 become 1969 to 1999, and 00 to 68 become 2000 to 2068.
    if (r.end()) return build(yy >= 69 ? 1900 + yy : 2000 + yy, mon, d, h, mi, sec);
  }
  {  // Mon Jan  2 15:04:05 2006
    Reader r{s};
    r.weekdayAbbr();
    r.lit(" ");
    int mon = r.month();
    r.lit(" ");
    int d = 0;
    // A day below 10 is padded with a space, so a second space means one digit follows; "Jan 12"
    // takes the other branch.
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
  // Without a readable date the earlier offset stays in force.
  if (!date) return;
  using std::chrono::milliseconds;
  // In milliseconds: a date centuries from now would overflow a difference in ticks.
  auto msOf = [](SysTime t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()); };
  // Takes the server's stamp as made halfway through the exchange. Both times must come from the
  // uncorrected local clock, or an offset already applied would drop out of the result. Sent at
  // 1000 ms and arrived at 1400, mid is 1200; a date of 10 s then gives 10000 + 500 - 1200 = 9300.
  auto mid = msOf(sent) + (msOf(arrived) - msOf(sent)) / 2;
  // The server's date is whole seconds: +500 ms centres it.
  milliseconds off = msOf(*date) + milliseconds(500) - mid;
  // A clock may be decades wrong (a flat battery sets it to 1970), but not centuries: such
  // an offset is no correction, and adding it to the time would overflow.
  if (off > kMaxOffset || off < -kMaxOffset) return;
  int64_t ms = off.count();
  // A difference under 3 s stores 0, which also clears an earlier offset: 2900 gives 0, 9300 is
  // kept.
  offsetMs.store(off >= std::chrono::seconds(3) || off <= -std::chrono::seconds(3) ? ms : 0);
}

}  // namespace q
