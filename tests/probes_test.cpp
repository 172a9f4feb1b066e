/*
 * Checks what the node reads from its surroundings: the time in a server's Date header, disk
 * space, live processes, held locks and user idleness. Locks, processes and X input are tried
 * against real ones, made with forked children, kernel file locks and an Xvfb server. The clock
 * offset is shared by the whole process, so the steps of its test build on one another and the
 * last one sets it back to zero.
 */
#include "probes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/proc.h"
#include "disk.h"
#include "netclock.h"
#include "testutil.h"

using namespace q;

TEST(NetClock, HTTPDateForms) {
  auto want = std::chrono::system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05 UTC
  for (const char* s :
       {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"}) {
    auto t = parseHTTPDate(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(*t, want) << s;
  }
  // Near misses: a one-digit day, a zone other than GMT, a day February lacks, hour 25.
  for (const char* s : {"", "Mon, 2 Jan 2006 15:04:05 GMT", "Mon, 02 Jan 2006 15:04:05 UTC",
                        "Mon, 31 Feb 2006 15:04:05 GMT", "Mon, 02 Jan 2006 25:04:05 GMT", "yesterday",
                        // years the clock cannot hold
                        "Fri, 31 Dec 1677 23:59:59 GMT", "Sat, 01 Jan 2262 00:00:00 GMT",
                        "Fri, 31 Dec 9999 23:59:59 GMT", "Sat Jan  1 00:00:00 0000"})
    EXPECT_FALSE(parseHTTPDate(s).has_value()) << s;
  // The first and last years it holds whole.
  EXPECT_EQ(parseHTTPDate("Sat, 01 Jan 1678 00:00:00 GMT"), std::chrono::system_clock::from_time_t(-9214560000));
  EXPECT_EQ(parseHTTPDate("Tue, 31 Dec 2261 23:59:59 GMT"), std::chrono::system_clock::from_time_t(9214646399));
}

TEST(NetClock, OffsetFromTheServerDate) {
  using namespace std::chrono;
  auto server = system_clock::from_time_t(1700000000);
  auto at = [&](milliseconds localMinusServer) {
    Headers h;
    h.set("Date", "Tue, 14 Nov 2023 22:13:20 GMT");  // == server
    // Offset = server + 500 ms - midpoint; choose the midpoint so the offset comes out as asked.
    auto mid = server + 500ms + localMinusServer;
    // The two times lie 100 ms either side of mid, so their midpoint is mid itself. For
    // at(-3200ms), mid is server - 2700 ms and the offset is 500 + 2700 = 3200.
    noteServerDate(h, mid - 100ms, mid + 100ms);
    return clockOffsetMs();
  };
  // Under 3 s the difference is taken as no offset at all.
  EXPECT_EQ(at(-2900ms), 0);
  EXPECT_EQ(at(-3200ms), 3200);
  EXPECT_EQ(at(10000ms), -10000);
  EXPECT_EQ(at(-3000ms), 3000) << "3 s exactly counts";
  // A clock decades off is corrected; a date centuries off is no correction.
  Headers old;
  old.set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
  noteServerDate(old, server, server);
  EXPECT_EQ(clockOffsetMs(), -1700000000LL * 1000 + 500);
  old.set("Date", "Sat, 01 Jan 1678 00:00:00 GMT");
  noteServerDate(old, server, server);
  // The value left by the 1970 date stands; the 1678 date neither replaces nor clears it.
  EXPECT_EQ(clockOffsetMs(), -1700000000LL * 1000 + 500);

  // A nonzero start tells "unchanged" apart from "reset to 0".
  setClockOffsetMs(5000);
  Headers none;
  noteServerDate(none, system_clock::now(), system_clock::now());
  EXPECT_EQ(clockOffsetMs(), 5000) << "no Date header changes nothing";
  auto before = system_clock::now();
  auto n = netNow();
  EXPECT_GE(n - before, 4900ms);
  EXPECT_LT(netSince(n), 1000ms);
  setClockOffsetMs(0);
}

TEST(Disk, PathsAndSpace) {
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(cleanPath("/../x"), "/x");
  // The first ".." cancels "a"; the second has nothing left to cancel and stays. After a leading
  // slash it is dropped, as in "/../x".
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
  TempDir d;
  std::string deep = d.path + "/one/two/three";
  EXPECT_EQ(existingDir(deep), d.path);
  EXPECT_EQ(existingDir("/no-such-root-folder/x"), "/");
  EXPECT_GT(diskTotalGB(deep), 0);
  EXPECT_EQ(diskFreeGB(deep), diskFreeGB(d.path));
  EXPECT_LE(diskFreeGB(deep), diskTotalGB(deep));
}

TEST(Probes, PidAndLocks) {
  EXPECT_TRUE(pidAlive(::getpid()));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The child must be reaped first, since a zombie still occupies its pid.
  EXPECT_FALSE(pidAlive(child));

  TempDir d;
  std::string f = d.path + "/repo.lock";
  EXPECT_FALSE(lockHeld(f)) << "a missing file is not held";
  ASSERT_TRUE(writeFile(f, "", 0600).ok());
  EXPECT_FALSE(lockHeld(f));
  int fd = ::open(f.c_str(), O_RDWR);
  // flock belongs to the open file description, so a second open of the file conflicts with this
  // lock even within one process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(lockHeld(f));
  ::close(fd);
  EXPECT_FALSE(lockHeld(f));

  // A record lock held by another process counts too.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Record locks never conflict within the process that owns them, so another process has to hold
  // this one.
  pid_t holder = ::fork();
  if (holder == 0) {
    int h = ::open(f.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(h, F_SETLK, &fl);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // Blocks until the child has made its F_SETLK call; probing earlier would race with it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_TRUE(lockHeld(f));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The kernel drops a process's record locks when it ends, and waitpid has confirmed that end.
  EXPECT_FALSE(lockHeld(f));
  ::close(ready[0]);
  ::close(ready[1]);

  ASSERT_EQ(::chmod(f.c_str(), 0), 0);
  // Root passes the permission bits, so mode 0 would refuse it nothing.
  if (::geteuid() != 0) {
    EXPECT_TRUE(lockHeld(f)) << "access refused counts as held";
  }
}

TEST(Probes, IdleAcrossTheTickWrap) {
  // The arguments are now and the last input, in milliseconds. Exactly 120000 is not yet idle;
  // 120001 is.
  EXPECT_FALSE(idleSince(1000000, 1000000 - 120000));
  EXPECT_TRUE(idleSince(1000000, 1000000 - 120001));
  // The counter wrapped between the last input and now.
  EXPECT_FALSE(idleSince(5000, 0xffffffffu - 10000));
  // Unsigned subtraction carries across the wrap: 10001 ticks up to zero plus 200000 make 210001,
  // past the limit. With 5000 the sum is 15001, which is not.
  EXPECT_TRUE(idleSince(200000, 0xffffffffu - 10000));
  ScopedEnv noX("DISPLAY", std::nullopt);
  EXPECT_TRUE(userIdle()) << "without an X server the idle time cannot be read";
}

TEST(Probes, IdleFromTheXServer) {
  if (lookPath("Xvfb").empty()) GTEST_SKIP() << "no Xvfb";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t x = ::fork();
  if (x == 0) {
    ::close(fds[0]);
    // Xvfb picks a free display and writes its number to this descriptor, which stays open across
    // exec because pipe sets no close-on-exec flag.
    std::string fd = std::to_string(fds[1]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "64x64x16", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, a failed exec ends the read loop at end of file and leaves
  // num empty instead of hanging.
  std::string num;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
  ::close(fds[0]);
  ASSERT_FALSE(num.empty()) << "Xvfb did not start";
  {
    ScopedEnv display("DISPLAY", ":" + num);
    EXPECT_FALSE(userIdle()) << "a server that just started saw input a moment ago";
  }
  ::kill(x, SIGTERM);
  ::waitpid(x, nullptr, 0);
}
