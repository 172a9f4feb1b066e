/*
 * Drives downloadVerified against a fake HTTP host and checks the returned Status, the requests
 * the host saw and what is left at the destination. The fixture serves one random body and knows
 * its SHA-256, so a test scripts the host's behaviour, names or seeds the destination, downloads
 * and compares. What the destination already holds decides the Range header of the next request,
 * so the tests that compare ranges call by call clear the recorded requests in between. A digest
 * mismatch has to remove the file, while a cut or stalled transfer may leave a partial that a
 * later call resumes.
 */
#include "download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/util.h"
#include "fakes/fake_download_host.h"
#include "fakes/test_archives.h"

namespace q {
namespace {
using namespace q::test;
using B = FakeDownloadHost::Behaviour;

class Download : public ::testing::Test {
 protected:
  // The body is 3145728 bytes, so cuts at 1 MiB and 2 MiB both fall inside it. Random content
  // means that a resume from a wrong offset shows up as a wrong digest. The retry unit is set to
  // the smallest step because the waits between attempts are multiples of it.
  void SetUp() override {
    body = randomBytes(3 << 20);
    sha = sha256Hex(body);
    host.put("/f/model.gguf", body);
    opts.retryUnit = Duration(1);
  }
  // sizeMB feeds the upper bound on the file, to which a slack of 64 MiB is added. Passing 0
  // therefore leaves a bound of 64 MiB, which the 3 MiB body still fits.
  Status get(const std::string& dest, int64_t sizeMB = 3) {
    return downloadVerified(Ctx::background(), host.url("/f/model.gguf"), sha, sizeMB, dest, opts);
  }
  // The result has one entry per request in order of arrival, so comparing it checks the number of
  // attempts as well as their offsets. A request without a Range header gives an empty entry.
  std::vector<std::string> ranges() {
    std::vector<std::string> r;
    for (auto& s : host.requests()) r.push_back(s.range);
    return r;
  }
  FakeDownloadHost host;
  TempDir t;
  std::string body, sha;
  DownloadOptions opts;
};

TEST_F(Download, FetchesAndProves) {
  std::vector<std::pair<int64_t, int64_t>> progress;
  opts.onProgress = [&](int64_t have, int64_t total) { progress.emplace_back(have, total); };
  std::string dest = t / "model.gguf.part";
  Status st = get(dest);
  ASSERT_TRUE(st.ok()) << st.error().msg;
  EXPECT_EQ(readFile(dest).valueOr(""), body);
  auto seen = host.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].range, "");
  EXPECT_EQ(seen[0].userAgent, "QuorlinDesktop/0.6.43");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(body.size()), int64_t(body.size())));
}

TEST_F(Download, OverTLSWithTheTestCA) {
  FakeDownloadHost tls(true);
  tls.put("/m.bin", body);
  ClientOptions co;
  co.caFile = tls.caFile();
  HttpClient client(co);
  // opts keeps a bare pointer, so client has to stay alive for as long as downloads use it.
  opts.client = &client;
  std::string dest = t / "m.bin.part";
  Status st = downloadVerified(Ctx::background(), tls.url("/m.bin"), sha, 3, dest, opts);
  ASSERT_TRUE(st.ok()) << st.error().msg;
  EXPECT_EQ(fileSize(dest), int64_t(body.size()));

  // Without the test CA the host is not trusted and nothing is kept in its place.
  opts.client = nullptr;
  // A single attempt is enough here, as repeating a failed certificate check would not change the
  // outcome.
  opts.attempts = 1;
  st = downloadVerified(Ctx::background(), tls.url("/m.bin"), sha, 3, t / "m.download", opts);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(fileExists(t / "m.download"));
}

// How a partial or complete destination is taken up again.
TEST_F(Download, ResumesWithARange) {
  struct Case {
    const char* what;
    std::string prefix;  // what dest holds before the call
    B behaviour;
    bool ok;
    std::vector<std::string> ranges;
  };
  // A destination that is already complete is not known to be so before the host is asked. The
  // request starts at byte 3145728, just past the end, and the 416 answer leaves the digest to
  // decide.
  std::string sizeRange = "bytes=" + std::to_string(body.size()) + "-";
  // When the host ignores the range it sends the whole body, so the 1000 bytes on disk must be
  // replaced, not appended to. In the last case the host sends the correct bytes from 1000
  // onwards, and the 1000 z characters in front of them spoil the digest.
  std::vector<Case> cases = {
      {"partial resumes", body.substr(0, 1 << 20), {}, true, {"bytes=1048576-"}},
      {"complete: 416 then proof only", body, {}, true, {sizeRange}},
      {"range ignored: rewritten", body.substr(0, 1000), B{.ignoreRange = true}, true, {"bytes=1000-"}},
      {"stale and longer: 416, mismatch", body + "junk", {}, false, {"bytes=" + std::to_string(body.size() + 4) + "-"}},
      {"wrong prefix: mismatch", std::string(1000, 'z'), {}, false, {"bytes=1000-"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.setBehaviour("/f/model.gguf", c.behaviour);
    host.clearRequests();
    std::string dest = t / "model.gguf.part";
    ASSERT_TRUE(writeFile(dest, c.prefix, 0644).ok());
    Status st = get(dest);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().msg);
    EXPECT_EQ(ranges(), c.ranges);
    if (c.ok) {
      EXPECT_EQ(readFile(dest).valueOr(""), body);
    } else {
      EXPECT_TRUE(isChecksumError(st.error()));
      EXPECT_EQ(st.error().msg, "model.gguf: checksum mismatch; not installing");
      EXPECT_FALSE(fileExists(dest));
    }
  }
}

// A part kept from a plan with a larger size bound: past the new bound it goes and the file is
// fetched whole; at the bound it is still taken up with a range.
TEST_F(Download, APartPastTheBoundStartsOver) {
  // The bound is 67108864 bytes. A part of exactly that size asks for a range, and one of 67108865
  // bytes is dropped first, so the comparison is strict.
  const int64_t limit = int64_t(64) << 20;  // sizeMB 0: the slack alone
  struct Case {
    const char* what;
    int64_t kept;
    bool ok;
    std::vector<std::string> ranges;
  } cases[] = {
      {"one byte past the bound", limit + 1, true, {""}},
      {"far past the bound", limit * 4, true, {""}},
      {"at the bound: resumed, 416, mismatch", limit, false, {"bytes=" + std::to_string(limit) + "-"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.clearRequests();
    std::string dest = t / "model.gguf.part";
    ASSERT_TRUE(writeFile(dest, "", 0644).ok());
    // truncate needs an existing file, hence the empty write before it. The grown file reads as
    // zeros, so keeping it at the bound can only end in a checksum mismatch.
    ASSERT_EQ(::truncate(dest.c_str(), c.kept), 0);  // sparse: no disk needed
    Status st = get(dest, 0);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().msg);
    EXPECT_EQ(ranges(), c.ranges);
    if (c.ok) {
      EXPECT_TRUE(readFile(dest).valueOr("") == body);  // no dump of 3 MiB on a failure
    } else {
      EXPECT_TRUE(isChecksumError(st.error())) << st.error().msg;
      EXPECT_FALSE(fileExists(dest));
    }
  }
}

TEST_F(Download, RetriesInterruptedBodiesAndResumes) {
  // Two cuts of 1 MiB leave the last third of the body for the third request, which is not cut.
  host.setBehaviour("/f/model.gguf", B{.dropAfter = 1 << 20, .dropTimes = 2});
  auto start = Clock::now();
  opts.retryUnit = Duration(20);
  std::string dest = t / "model.gguf.part";
  Status st = get(dest);
  ASSERT_TRUE(st.ok()) << st.error().msg;
  EXPECT_EQ(readFile(dest).valueOr(""), body);
  // The first answer was cut at 1 MiB, the second (from 1 MiB) at 2 MiB: waits 1 and 4 units.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=1048576-", "bytes=2097152-"}));
  EXPECT_GE(Clock::now() - start, Duration(100));
}

TEST_F(Download, FailuresAndWhatTheyLeave) {
  struct Case {
    const char* what;
    B behaviour;
    std::string dest;
    std::string want;
    size_t requests;
    bool kept;
  };
  // The oversized answers come to 73 MiB against a bound of 64 MiB, and must fail alike with or
  // without a declared length. Refusals by status and wrong digests are final after one request,
  // whereas a cut body uses up six attempts. What then remains depends on the name: the .part file
  // stays and the .download file goes.
  std::vector<Case> cases = {
      {"wrong bytes", B{.wrongBytes = true}, "a.part", "model.gguf: checksum mismatch; not installing", 1, false},
      {"more than the bound", B{.extraBytes = 70 << 20}, "b.part", "model.gguf: checksum mismatch; not installing", 1, false},
      {"no length, too long", B{.extraBytes = 70 << 20, .noLength = true}, "c.part", "model.gguf: checksum mismatch; not installing", 1, false},
      {"not found", B{.status = 404}, "d.download", "download refused: 404 Not Found", 1, false},
      {"server error", B{.status = 503}, "e.download", "download refused: 503 Service Unavailable", 1, false},
      {"always cut, .part kept", B{.dropAfter = 4096}, "f.part", "download model.gguf: ", 6, true},
      {"always cut, .download removed", B{.dropAfter = 4096}, "g.download", "download model.gguf: ", 6, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.setBehaviour("/f/model.gguf", c.behaviour);
    host.clearRequests();
    std::string dest = t / c.dest;
    Status st = get(dest, 0);  // a bound of 64 MiB
    ASSERT_FALSE(st.ok());
    // Only the start is compared, since the text after "download model.gguf: " depends on how the
    // connection broke. The name in the message comes from the URL, not from destinations such as
    // a.part.
    EXPECT_TRUE(startsWith(st.error().msg, c.want)) << st.error().msg;
    EXPECT_EQ(host.requests().size(), c.requests);
    EXPECT_EQ(fileExists(dest), c.kept);
  }
  // A partial kept from the cut answers resumes once the host behaves.
  host.setBehaviour("/f/model.gguf", {});
  host.clearRequests();
  ASSERT_TRUE(get(t / "f.part").ok());
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=24576-"});  // six cut answers of 4 KiB
}

TEST_F(Download, DigestsAreComparedExactly) {
  // An upper-case digest names the same hash but is still a mismatch, because the comparison is by
  // exact text and callers must pass lower-case hex.
  std::string upper = sha;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  Status st = downloadVerified(Ctx::background(), host.url("/f/model.gguf"), upper, 3, t / "x.part", opts);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isChecksumError(st.error()));
  // A foreign scheme, a missing host, no scheme and a space in the path are each reported as a
  // refusal, a different kind of error from a mismatch.
  for (std::string bad : {"ftp://127.0.0.1/x", "https://", "not a url", "https://h/a b"}) {
    st = downloadVerified(Ctx::background(), bad, sha, 3, t / "y.part", opts);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(isRefusedError(st.error())) << bad << ": " << st.error().msg;
  }
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST_F(Download, CancellationEndsAStalledBodyAndAWait) {
  host.setBehaviour("/f/model.gguf", B{.stallAfter = 1 << 20});
  Ctx ctx = Ctx::withCancel(Ctx::background());
  std::string dest = t / "s.part";
  // Cancelled once the stalled body's bytes are on disk, however slow the machine is.
  std::thread canceller([&] {
    // The loop gives up after 2000 rounds and cancels anyway, so a host that sends too little
    // fails the test instead of hanging it.
    for (int i = 0; i < 2000 && fileSize(dest) < (1 << 20); i++) std::this_thread::sleep_for(Duration(5));
    ctx.cancel();
  });
  auto start = Clock::now();
  Status st = downloadVerified(ctx, host.url("/f/model.gguf"), sha, 3, dest, opts);
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, "canceled") << st.error().msg;
  EXPECT_LT(Clock::now() - start, Duration(5000));
  EXPECT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(fileSize(dest), 1 << 20);  // kept for the next call

  // Cancelled during the wait between attempts: dest is left as it was.
  host.setBehaviour("/f/model.gguf", B{.dropAfter = 1000});
  // The wait after the first cut is now far longer than the 5000 allowed below, so passing that
  // check requires the cancel to interrupt the wait itself.
  opts.retryUnit = Duration(60000);
  Ctx ctx2 = Ctx::withCancel(Ctx::background());
  std::thread c2([&] {
    std::this_thread::sleep_for(Duration(300));
    ctx2.cancel();
  });
  start = Clock::now();
  std::string dest2 = t / "w.download";
  st = downloadVerified(ctx2, host.url("/f/model.gguf"), sha, 3, dest2, opts);
  c2.join();
  EXPECT_EQ(st.error().kind, "canceled");
  EXPECT_LT(Clock::now() - start, Duration(5000));
  EXPECT_EQ(fileSize(dest2), 1000);
}

TEST_F(Download, AFullDiskIsAnErrorAndNothingPartialPasses) {
  // A file-size limit makes writes fail the way a full disk does.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ kills the process. With the signal ignored, a write past the limit returns
  // an error that the download can report.
  auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Only the soft limit is lowered, so it can be raised again afterwards. The old limit and
  // handler are put back before the first assertion on the result, since a failing ASSERT returns
  // from the test and would leave them in force for later tests.
  lim.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  opts.attempts = 2;
  std::string dest = t / "full.part";
  Status st = get(dest);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSig);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().msg.find("write " + dest), std::string::npos) << st.error().msg;
  EXPECT_EQ(fileSize(dest), 1 << 20);
  // With room again the partial is resumed and proved.
  ASSERT_TRUE(get(dest).ok());
  EXPECT_EQ(readFile(dest).valueOr(""), body);
}

}  // namespace
}  // namespace q
