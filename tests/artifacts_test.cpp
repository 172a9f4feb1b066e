/*
 * Checks how a job's file lists are read and how the files then move. parseArtifacts turns the
 * job's input text into "in" and "out" lists; JobFiles downloads the inputs into a folder with
 * fetchInputs and uploads the outputs with sendOutputs. The tests run it against local fake
 * servers, then compare the requests made, the files on disk and the exact error texts. Token and
 * address reach JobFiles as functions.
 */
#include "artifacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/util.h"
#include "fakes/fake_download_host.h"
#include "fakes/fake_service.h"
#include "testutil.h"

using namespace q;

namespace {

// Has the form of a lowercase sha256: 64 hex digits.
const std::string kHexA(64, 'a');

// One tick as the retry unit keeps the waits between tries short, while the retries themselves
// still run.
JobFilesOptions quick() {
  JobFilesOptions o;
  o.retryUnit = Duration(1);
  return o;
}

// Wraps both lists the way a job's input carries them; "out" is empty unless given.
json inputWith(const json& in, const json& out = json::array()) {
  return {{"artifacts", {{"in", in}, {"out", out}}}};
}

// Entries with a name and no digest.
json names(std::initializer_list<const char*> ns) {
  json a = json::array();
  for (auto n : ns) a.push_back({{"name", n}});
  return a;
}

}  // namespace

// Names are compared without regard to case and across both lists, so Data.bin as input clashes
// with data.BIN as output, and the second spelling is reported. The names INPUT.json and
// Progress.JSON are refused too. A digest prefix in capitals is refused even with 64 valid digits
// behind it.
TEST(JobFilesParse, Refusals) {
  struct Case {
    json input;
    std::string err;
  } cases[] = {
      {inputWith(names({"1", "2", "3", "4", "5", "6", "7", "8", "9"})), "job files: more than 8 files"},
      {inputWith(names({"Data.bin"}), names({"data.BIN"})), "job files: data.BIN is listed twice"},
      {inputWith(names({"INPUT.json"})), "job files: \"INPUT.json\" is not an allowed file name"},
      {inputWith(names({"Progress.JSON"})), "job files: \"Progress.JSON\" is not an allowed file name"},
      {inputWith(names({".."})), "job files: \"..\" is not an allowed file name"},
      {inputWith(names({""})), "job files: \"\" is not an allowed file name"},
      {inputWith(names({"../etc/passwd"})), "job files: \"../etc/passwd\" is not an allowed file name"},
      {inputWith(json::array({{{"name", std::string(65, 'x')}}})),
       "job files: \"" + std::string(65, 'x') + "\" is not an allowed file name"},
      {inputWith(json::array({{{"name", "a.bin"}, {"sha256", "SHA256:" + kHexA}}})),
       "job files: the sha256 given for a.bin is not a sha256"},
      {inputWith(json::array({{{"name", "a.bin"}, {"sha256", "abc"}}})),
       "job files: the sha256 given for a.bin is not a sha256"},
  };
  for (auto& c : cases) {
    auto r = parseArtifacts(c.input.dump());
    ASSERT_FALSE(r.ok()) << c.input.dump();
    EXPECT_EQ(r.error().msg, c.err);
  }
  // A long hostile name is shown by its last 80 bytes.
  auto r = parseArtifacts(inputWith(json::array({{{"name", std::string(100, 'y') + "/z"}}})).dump());
  // The name has 100 + 2 = 102 bytes; its last 80 are 78 times y and "/z", shown after an
  // ellipsis.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "job files: \"…" + std::string(78, 'y') + "/z\" is not an allowed file name");
}

// A digest is trimmed, loses its "sha256:" prefix and is lowercased, so the padded capitals come
// out as kHexA.
TEST(JobFilesParse, DigestsAndDataset) {
  std::string upper(64, 'A');
  json in = inputWith(json::array({{{"name", "a.bin"}, {"sha256", "  sha256:" + upper + " "}},
                                   {{"name", "data.enc"}},
                                   {{"name", "free.txt"}}}),
                      names({"result.bin"}));
  // The dataset object lends its digest to the input it names, here data.enc, which has none of
  // its own. Its keys are found in any capitalisation. free.txt gets no digest and keeps an empty
  // one.
  in["dataset"] = {{"FILE", "data.enc"}, {"Sha256", "sha256:" + std::string(64, 'B')}};
  auto r = parseArtifacts(in.dump());
  ASSERT_TRUE(r.ok()) << r.error().msg;
  ASSERT_EQ(r->in.size(), 3u);
  EXPECT_EQ(r->in[0].sha256, kHexA);
  EXPECT_EQ(r->in[1].sha256, std::string(64, 'b'));
  EXPECT_EQ(r->in[2].sha256, "");
  ASSERT_EQ(r->out.size(), 1u);
  EXPECT_EQ(r->out[0].name, "result.bin");

  // Input without usable lists means a job without files, not an error; even text that isn't JSON
  // parses to an empty result.
  for (const char* none : {"", "null", "[1,2]", "{\"x\":1}", "not json", "{\"artifacts\":{\"in\":5}}"}) {
    auto e = parseArtifacts(none);
    ASSERT_TRUE(e.ok()) << none;
    EXPECT_FALSE(e->any()) << none;
  }
}

TEST(JobFilesMove, DownloadsProvedAndRetried) {
  FakeService svc;
  TempDir dir;
  std::string body = "input bytes";
  std::string sha = sha256Hex(body);
  svc.on("GET /v1/node/jobs/j1/files/a.bin", FakeReply{200, body});
  svc.on("GET /v1/node/jobs/j1/files/gone.bin", FakeReply{404, "  no such file  "});
  svc.on("GET /v1/node/jobs/j1/files/busy.bin", FakeReply{503, "later"});
  svc.on("GET /v1/node/jobs/j1/files/bad.bin", FakeReply{200, "other bytes"});
  // The address ends in a slash here, and the request must still reach the same path as without
  // one.
  JobFiles files([] { return std::string("node-tok"); }, [&] { return svc.url() + "/"; }, quick());
  std::vector<json> stages;
  // Keeps each report, so the test can check that the first one names the file being downloaded.
  ProgressFn pf = [&](const json& p) {
    stages.push_back(p);
    return 200;
  };

  jobArtifacts a;
  a.in = {{"a.bin", sha}};
  ASSERT_TRUE(files.fetchInputs(Ctx(), "j1", a, dir.path, pf).ok());
  EXPECT_EQ(readFile(joinPath(dir.path, "a.bin")).valueOr(""), body);
  EXPECT_EQ(svc.last("GET /v1/node/jobs/j1/files/a.bin")->headers.get("Authorization"), "Bearer node-tok");
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages[0], json({{"stage", "downloading a.bin"}}));

  // The tries are totals: a 503 is asked once and repeated three times, while a 404 or a wrong
  // digest ends after one request. The answer's text is trimmed before it joins the message.
  struct Case {
    std::string name, sha, err;
    size_t tries;
  } cases[] = {
      {"gone.bin", "", "download gone.bin: the network answered 404 no such file", 1},
      {"busy.bin", "", "download busy.bin: the network answered 503 later", 4},
      {"bad.bin", sha,
       "download bad.bin: sha256 mismatch (the file is " + sha256Hex("other bytes") + ", the job says " + sha + ")",
       1},
  };
  for (auto& c : cases) {
    jobArtifacts b;
    b.in = {{c.name, c.sha}};
    Status st = files.fetchInputs(Ctx(), "j1", b, dir.path, pf);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().msg, c.err);
    EXPECT_EQ(svc.count("GET /v1/node/jobs/j1/files/" + c.name), c.tries) << c.name;
  }

  // A cancelled job ends the retries with "stopped".
  Ctx done;
  // Cancelled before the call, so the error is "stopped" and not the 503 that busy.bin would
  // otherwise end with.
  done.cancel();
  jobArtifacts c;
  c.in = {{"busy.bin", ""}};
  EXPECT_EQ(files.fetchInputs(done, "j1", c, dir.path, pf).error().msg, "stopped");
}

// The host drops the connection once, after 1000 of 100000 bytes. A body cut short counts as a
// failure worth repeating, unlike a wrong digest on a complete one. The empty progress function
// shows that reporting is optional.
TEST(JobFilesMove, ShortBodyIsRetried) {
  test::FakeDownloadHost host;
  TempDir dir;
  std::string body(100000, 'q');
  test::HostBehaviour b;
  b.dropAfter = 1000;
  b.dropTimes = 1;
  host.put("/v1/node/jobs/j2/files/big.bin", body, b);
  JobFiles files([] { return std::string("t"); }, [&] { return host.base(); }, quick());
  jobArtifacts a;
  a.in = {{"big.bin", sha256Hex(body)}};
  Status st = files.fetchInputs(Ctx(), "j2", a, dir.path, {});
  ASSERT_TRUE(st.ok()) << st.error().msg;
  // One request that broke off and one that finished.
  EXPECT_EQ(host.requests().size(), 2u);
  EXPECT_EQ(fileSize(joinPath(dir.path, "big.bin")), int64_t(body.size()));
}

TEST(JobFilesMove, UploadsOutputsInOrder) {
  FakeService svc;
  TempDir task, out;
  (void)writeFile(joinPath(task.path, "r1.bin"), "result one", 0644);
  (void)writeFile(joinPath(task.path, "r3.bin"), "result three", 0644);
  svc.on("PUT /v1/node/jobs/j3/files/r1.bin", FakeReply{201, ""});
  svc.on("PUT /v1/node/jobs/j3/files/r3.bin", FakeReply{200, ""});
  JobFiles files([] { return std::string("node-tok"); }, [&] { return svc.url(); }, quick());
  // Plays the part of fetching a file out of the task; sendOutputs chooses the local path it is
  // written to.
  auto copy = [&](const std::string& name, const std::string& local) -> Status {
    auto b = readFile(joinPath(task.path, name));
    if (!b.ok()) return b.error();
    return writeFile(local, *b, 0644);
  };
  jobArtifacts a;
  a.out = {{"r1.bin", ""}};
  auto r = files.sendOutputs(Ctx(), "j3", a, joinPath(out.path, "out"), copy, {});
  ASSERT_TRUE(r.ok()) << r.error().msg;
  // The returned list describes what was sent: "result one" is 10 bytes long, and its digest is
  // the one in the upload's header.
  EXPECT_EQ(*r, json::array({{{"name", "r1.bin"}, {"size", 10}, {"sha256", sha256Hex("result one")}}}));
  auto put = svc.last("PUT /v1/node/jobs/j3/files/r1.bin");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "result one");
  EXPECT_EQ(put->headers.get("X-Content-Sha256"), sha256Hex("result one"));
  EXPECT_EQ(put->headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(put->headers.get("Authorization"), "Bearer node-tok");
  EXPECT_FALSE(fileExists(joinPath(joinPath(out.path, "out"), "r1.bin")));  // removed once sent

  // A missing output stops the walk before later files move.
  a.out = {{"r2.bin", ""}, {"r3.bin", ""}};
  // r2.bin was never written, so the copy fails. The message names the path as the task sees it,
  // not the local one, and r3.bin, though present, is not sent.
  r = files.sendOutputs(Ctx(), "j3", a, joinPath(out.path, "out"), copy, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "the task did not write its output file /job/r2.bin");
  EXPECT_EQ(svc.count("PUT /v1/node/jobs/j3/files/r3.bin"), 0u);

  // A rejected upload is not retried; a link is never read as an output.
  svc.on("PUT /v1/node/jobs/j3/files/r3.bin", FakeReply{403, "no"});
  a.out = {{"r3.bin", ""}};
  r = files.sendOutputs(Ctx(), "j3", a, joinPath(out.path, "out"), copy, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "upload r3.bin: the network answered 403 no");
  EXPECT_EQ(svc.count("PUT /v1/node/jobs/j3/files/r3.bin"), 1u);
  // Reports success but leaves a link at the local path, so sendOutputs has to check the file type
  // itself. symlink fails on an existing name, which is why r3.bin is removed before this copy is
  // used.
  auto linkCopy = [&](const std::string&, const std::string& local) -> Status {
    ::symlink("/etc/passwd", local.c_str());
    return okStatus();
  };
  (void)removeAll(joinPath(joinPath(out.path, "out"), "r3.bin"));
  r = files.sendOutputs(Ctx(), "j3", a, joinPath(out.path, "out"), linkCopy, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "output file /job/r3.bin: not a regular file");
}
