#include <filesystem>
#include <gtest/gtest.h>

#include <climits>

#include "plan.h"
#include "splitblocks.h"

namespace q {
namespace {

// A held text is a stack name, "=", comma-separated ranges with both ends included, and an
// optional "@" format. The parsed ranges exclude their end, so 0-3 becomes {0, 4}. Empty text and
// "all" mean every block, while a bare stack name means none.
TEST(HeldBlocks, ParseTable) {
  struct Case {
    const char* s;
    bool all;
    std::vector<blockRange> ranges;
  };
  // Bad ranges are dropped one at a time and the good ones stay: in "dit=0-3,5-2,x-7,8-9" the
  // reversed and the non-numeric range go, leaving {0, 4} and {8, 10}. A space after a comma is
  // accepted, one inside a range is not. After a ";" nothing more is read, so "dit=2-4;dit=7-9"
  // gives {2, 5}.
  std::vector<Case> cases = {
      {"", true, {}},
      {"all", true, {}},
      {"  all  ", true, {}},
      {"@q8", true, {}},
      {"all@q8", true, {}},
      {"none=", false, {}},
      {"dit", false, {}},
      {"dit=0-3,5-2,x-7,8-9", false, {{0, 4}, {8, 10}}},
      {"dit=0-1, 3-4", false, {{0, 2}, {3, 5}}},
      {"dit=2-4;dit=7-9", false, {{2, 5}}},
      {"dit=-1-3,+2-3", false, {{2, 4}}},
      {"dit=1 -3", false, {}},
      {"dit=0-9223372036854775807", false, {}},  // its end + 1 is past any number
      {"dit=0-9223372036854775806", false, {{0, LLONG_MAX}}},
  };
  for (const auto& c : cases) {
    auto h = parseHeld(c.s);
    EXPECT_EQ(h.all, c.all) << c.s;
    EXPECT_EQ(h.ranges, c.ranges) << c.s;
  }
  EXPECT_EQ(parseHeld("dit=2-4").stack, "dit");
}

TEST(HeldBlocks, CountsCoversAndRuns) {
  EXPECT_FALSE(heldCovers("none=", 0, 1));
  EXPECT_FALSE(heldCovers("none=", 3, 3));  // no range: even an empty interval is not covered
  // Once some range is held, an empty interval counts as covered, even though block 9 is nowhere
  // near 3.
  EXPECT_TRUE(heldCovers("dit=9-9", 3, 3));
  // Neighbouring ranges join: {0, 4} and {4, 7} leave no gap in 0 to 7. In the next line block 4
  // is missing, which is enough to fail.
  EXPECT_TRUE(heldCovers("dit=0-3,4-6", 0, 7));
  EXPECT_FALSE(heldCovers("dit=0-3,5-6", 0, 7));
  EXPECT_EQ(heldCount("none=", 0, 10), 0);
  EXPECT_EQ(heldCount("all", 3, 10), 7);
  EXPECT_EQ(heldCount("dit=0-3,2-5", 0, 10), 6);  // overlaps count once
  // Values that no answer below can have, so the checks show that servedRange wrote both outputs.
  long long s = -1, e = -1;
  // Two runs of equal length, {0, 2} and {3, 5}: the earlier one wins.
  EXPECT_TRUE(servedRange("dit=0-1,3-4", 0, 5, &s, &e));
  EXPECT_EQ(s, 0);
  EXPECT_EQ(e, 2);
  // The run 3-6 is cut to the asked interval before it is returned, so {3, 7} becomes {3, 5}; at
  // two blocks it still beats the single block 0.
  EXPECT_TRUE(servedRange("dit=0-0,3-6", 0, 5, &s, &e));
  EXPECT_EQ(s, 3);
  EXPECT_EQ(e, 5);
  EXPECT_FALSE(servedRange("none=", 0, 5, &s, &e));
  // The gaps around block 2 are {0, 2} and {3, 11}. Gaps longer than the last argument are cut up,
  // so with 4 the second becomes {3, 7} and {7, 11}.
  EXPECT_EQ(missingChunks("dit=2-2", 0, 11, 4), (std::vector<blockRange>{{0, 2}, {3, 7}, {7, 11}}));
  EXPECT_EQ(missingChunks("none=", 0, 2, 4), (std::vector<blockRange>{{0, 2}}));
  EXPECT_TRUE(missingChunks("all", 0, 9, 4).empty());
}

// Ranges as wide as the numbers go are answered range by range, at once and without overflow.
TEST(HeldBlocks, WideRangesAreAnsweredByInterval) {
  // The largest last block whose exclusive end, last + 1, still fits a long long.
  const std::string wide = "dit=0-9223372036854775806";
  const long long lo = INT32_MIN, hi = INT32_MAX;
  struct Case {
    const char* name;
    // The covers rows compare a bool as 0 or 1. A count too large for the type stops at LLONG_MAX,
    // and a reversed interval counts 0. In the split row 0-3 and 2-5 make 6 blocks and
    // 100-2000000000 adds 1999999901. In the chunks row only -8 to -1 is missing, eight blocks,
    // hence two chunks of 4.
    long long got, want;
  } cases[] = {
      {"count, plan-wide range", heldCount(wide, lo, hi), hi},
      {"count, all of everything", heldCount("all", LLONG_MIN, LLONG_MAX), LLONG_MAX},
      {"count, reversed", heldCount("all", 5, 3), 0},
      {"count, split ranges", heldCount("dit=0-3,2-5,100-2000000000", lo, hi), 6 + 1999999901},
      {"covers", heldCovers(wide, 0, LLONG_MAX), true},
      {"covers not below 0", heldCovers(wide, -1, hi), false},
      {"chunks", (long long)missingChunks(wide, -8, hi, 4).size(), 2},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  long long s = 0, e = 0;
  EXPECT_TRUE(servedRange("dit=0-1,5-9223372036854775806", lo, hi, &s, &e));
  // The run from 5 is far longer than {0, 2}, and its end is cut to the upper limit of the
  // question.
  EXPECT_EQ(s, 5);
  EXPECT_EQ(e, hi);
  PlanItem it;
  it.model = "m";
  it.blockEnd = INT32_MAX;
  it.parts = true;
  EXPECT_EQ(nodeRangeEnv(true, true, "", it).blocks, "0:2147483647");
}

// The format is what follows "@", trimmed. withFormat replaces it, removes it when given an empty
// one, and leaves "all" without any.
TEST(HeldBlocks, FormatsAndHave) {
  EXPECT_EQ(heldFormat("dit=0-3@ q8 "), "q8");
  EXPECT_EQ(heldFormat("dit=0-3"), "");
  EXPECT_EQ(withFormat("dit=0-3@q4", "q8"), "dit=0-3@q8");
  EXPECT_EQ(withFormat("dit=0-3@q4", ""), "dit=0-3");
  EXPECT_EQ(withFormat("all", "q8"), "all");
  // With no range list to write, "none=" and "all" both give the plain form, so this text cannot
  // tell the two apart.
  EXPECT_EQ(haveBlocks("m", "none="), "m:blocks");
  EXPECT_EQ(haveBlocks("m", "all"), "m:blocks");
  // The ranges go in as they were written, with included ends and the format, but without the
  // stack name.
  EXPECT_EQ(haveBlocks("m", "dit=0-3,8-9@q8"), "m:blocks=0-3,8-9@q8");
}

TEST(HeldBlocks, NodeRangeEnv) {
  // The planned range excludes its end: 10:20 is the ten blocks 10 to 19.
  PlanItem it;
  it.model = "m";
  it.blockStart = 10;
  it.blockEnd = 20;
  it.parts = true;
  // A lead with parts and the whole model on disk serves its planned range.
  auto r = nodeRangeEnv(true, true, "", it);
  EXPECT_EQ(r.shards, "auto");
  EXPECT_EQ(r.blocks, "10:20");
  // A part serves the longest held run inside its range.
  r = nodeRangeEnv(false, false, "dit=12-14,16-19", it);
  // 12-14 is three blocks and 16-19 is four, so the second run wins.
  EXPECT_EQ(r.blocks, "16:20");
  // The same run in the other notation: the shards text includes its last block, 19, where the
  // blocks text gives the exclusive end, 20. Mixing them up shifts the range by one block.
  EXPECT_EQ(shardsEnv(false, "dit=12-14,16-19", it), "m/dit:16-19");
  // Nothing held, or a lead without parts: the node chooses.
  EXPECT_EQ(nodeRangeEnv(false, false, "none=", it).blocks, "");
  // Without parts the range stays empty even though blocks 10 to 19 are all on disk.
  it.parts = false;
  EXPECT_EQ(nodeRangeEnv(true, false, "dit=10-19", it).blocks, "");
  it.model = "ltx-video-13b-098";  // a model that needs a newer node leads like a part
  EXPECT_EQ(nodeRangeEnv(true, false, "all", it).blocks, "10:20");
}

TEST(HeldBlocks, WorkerOutputLines) {
  // The last "held:" line of the output counts, and blanks around it are ignored.
  EXPECT_EQ(heldFromPull("pulling\n  held: dit=0-3 \nmore\nheld: dit=0-7@q8\n"), "dit=0-7@q8");
  EXPECT_EQ(heldFromPull("no share line"), "");
  // A progress line counts when it is a JSON object with numeric fields and a total above 0 that
  // fits the type. Fractions are cut off, so 3.9 blocks read as 3. Text in place of a number, a
  // total of 1e300 and broken JSON are refused.
  struct Progress {
    const char* line;
    bool ok;
    long long blocks, total;
  } progress[] = {
      {R"( {"blocks": 3.9, "blocks_total": 12} )", true, 3, 12},
      {R"({"blocks": 3, "blocks_total": 0})", false, 0, 0},
      {R"({"blocks": "3", "blocks_total": 12})", false, 0, 0},
      {R"({"blocks": 3, "blocks_total": 1e300})", false, 0, 0},
      {"held: dit=0-3", false, 0, 0},
      {"{broken", false, 0, 0},
  };
  for (const auto& c : progress) {
    long long b = 0, t = 0;
    EXPECT_EQ(pullProgress(c.line, &b, &t), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(std::make_pair(b, t), std::make_pair(c.blocks, c.total)) << c.line;
    }
  }
  // The worker's JSON ranges exclude their end and the held text includes it, so [0,4] becomes 0-3
  // and the empty [6,6] disappears. An entry under "stacks" takes the place of "blocks" and gives
  // the stack its name. The "checkpoint" format adds no suffix, while "q8" does. Pairs that are
  // negative, reversed, not numeric or of the wrong length are dropped, which leaves "none=".
  struct Have {
    std::string output;
    std::string held;
    // False when the output gives no usable answer. The held text may still be filled then, as for
    // "some", so callers have to look at this flag first.
    bool ok;
  } haves[] = {
      {R"({"blocks":[[0,4],[6,6]],"format":"checkpoint"})", "dit=0-3", true},
      {R"({"blocks":[[0,4]],"stacks":{"transformer":[[2,5]]},"format":"q8"})", "transformer=2-4@q8", true},
      {R"({"blocks":"all"})", "all", true},
      {R"({"blocks":"some"})", "all", false},
      {R"({"blocks":[[6,6]]})", "none=", true},
      {R"({"blocks":[[-1,3],[5,2],["a",1],[1,2,3]]})", "none=", true},
      {R"({"blocks":7})", "", false},
      {"INFO no have line\n{not json", "", false},
      {"{\"blocks\":[[0,2]]}\n{\"blocks\":[[4,6]]}", "dit=4-5", true},  // the last have line counts
  };
  for (const auto& c : haves) {
    auto [held, ok] = heldFromHave(c.output);
    EXPECT_EQ(held, c.held) << c.output;
    EXPECT_EQ(ok, c.ok) << c.output;
  }
  // A size is either one number for every device or a table by device, whose keys may carry a
  // format after a colon.
  auto have = parseHave(R"({"blocks":"all","blockMB":{"a":120.5,"b":{"cuda:fp8":90,"cpu":300},"c":{"cuda":80,"cuda:fp8":70},"d":0,"e":"x","f":{"xpu":5}}})");
  ASSERT_TRUE(have);
  // The plain "cuda" entry wins over "cuda:fp8", so c is 80; b has only the fp8 entry and takes
  // 90. The zero size of d, the text of e and the xpu-only f are left out.
  EXPECT_EQ(blockMBFor("cuda", *have), json({{"a", 120.5}, {"b", 90}, {"c", 80}}));
  EXPECT_EQ(blockMBFor("rocm", *have), json({{"a", 120.5}, {"b", 90}, {"c", 80}}));  // ROCm runs CUDA's blocks
  EXPECT_EQ(blockMBFor("cpu", *have), json({{"a", 120.5}, {"b", 300}}));
  EXPECT_TRUE(blockMBFor("mps", *parseHave(R"({"blocks":"all","blockMB":{"f":{"xpu":5}}})")).empty());
  // A huge malformed string is read without a crash and holds nothing.
  std::string huge = "dit=" + std::string(1 << 16, '7') + "-x," + std::string(1 << 16, ',');
  // The digits before "-x" are a number 65536 places long, and the commas add as many empty
  // ranges.
  EXPECT_FALSE(heldCovers(huge, 0, 1));
  EXPECT_EQ(heldCount(huge, 0, 100), 0);
}

}  // namespace
}  // namespace q

// ---- the controller against the stand-ins ------------------------------------------

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "fakes/fake_service.h"
#include "split.h"
#include "split_rig.h"
#include "testutil.h"

namespace q {
namespace {

// Builds a gzip-compressed tar in memory. What an entry becomes follows from its fields: a link
// target makes a symlink, a trailing "/" a folder, anything else a regular file. The given mode is
// used for regular files only.
std::string makeTgz(const std::vector<std::tuple<std::string, std::string, int, std::string>>& entries) {
  // (name, content, mode, link target)
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive hands the finished bytes to the write callback, which appends them to the string
  // passed as its client data. That string has to live until the archive is closed.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        // The count returned tells libarchive how much was taken; fewer than n would make it offer
        // the rest again, and a negative value means failure.
        return la_ssize_t(n);
      },
      nullptr);
  for (const auto& [name, content, mode, link] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    if (!link.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, link.c_str());
      archive_entry_set_perm(e, 0777);
    } else if (endsWith(name, "/")) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, mode);
      // The size is part of the tar header, so it has to be set before the header is written.
      archive_entry_set_size(e, la_int64_t(content.size()));
    }
    archive_write_header(a, e);
    if (link.empty() && !endsWith(name, "/")) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing flushes the end of the tar and of the gzip stream into out, so it comes before out is
  // returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Lines that do not parse are skipped, which matters because tests poll this file while engines
// may be in the middle of writing a line. A file that does not exist yet gives an empty list.
std::vector<json> readRecords(const std::string& path) {
  std::vector<json> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    auto j = parseJSON(line);
    if (j.ok()) out.push_back(*j);
  }
  return out;
}

// Keeps the order of the file, so element n - 1 is the n-th matching event. A record without a
// role or event reads as null there and does not match.
std::vector<json> recordsOf(const std::string& path, const std::string& role, const std::string& event) {
  std::vector<json> out;
  for (auto& r : readRecords(path))
    if (r["role"] == role && r["event"] == event) out.push_back(r);
  return out;
}

// Takes lower-case digits only; 32 of them are 16 bytes.
bool isHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A data folder, a fake service that answers the split peers call and serves the chain
// node and the worker archive, and a Split wired to a scripted plan.
struct Stage {
  // Declared first and so destroyed last: the store, the engines and the log live in this folder.
  TempDir dir;
  FakeService svc;
  std::string record;
  // The constructor's initialisers replace these defaults. They read dir and svc, which have to be
  // declared above for that to work.
  ScopedEnv api{"QUORLIN_API", std::nullopt};
  ScopedEnv rec{"STANDIN_RECORD", std::nullopt};
  // The hooks keep plain pointers to the store and the engines, so both are declared before split
  // and outlive it.
  std::unique_ptr<Store> store;
  std::unique_ptr<Engines> engines;
  AtomicText gameReason;
  std::unique_ptr<Split> split;
  // The hooks read this at the moment of the call. A test changes the plan by assigning to its
  // fields and then calling Reload or one of the finer calls.
  PlanItem item;
  // Empty unless a test sets it, which means a plan without a second item.
  std::optional<PlanItem> co;
  std::vector<std::string> peerIds = {"peer-a", "peer-b"};
  std::string nodeBinary;

  // Leaves everything ready to start, but no engine runs until a test calls Reload. A long settle
  // time keeps the periodic checks out of a test that calls them itself, and tune can change any
  // option just before the Split is built.
  explicit Stage(Duration settle = 100ms, const std::function<void(SplitOptions&)>& tune = {})
      : api("QUORLIN_API", svc.url()), rec("STANDIN_RECORD", dir.path + "/record.jsonl") {
    record = dir.path + "/record.jsonl";
    auto st = Store::open(dir.path + "/data");
    EXPECT_TRUE(st.ok());
    (*st)->Update([](Settings& s) {
      // A session and the gpu setting are both needed for a stage to run; ReloadWordsAndItems
      // clears them in turn and gets "off".
      s.session = "sess";
      s.enabled = true;
      s.gpu = true;
      s.nodeId = "node-self";
      s.nodeToken = "node-token-1";
    });
    store = std::move(st.value());
    engines = std::make_unique<Engines>(dir.path + "/data");
    std::string standin = std::string(QUORLIN_STANDINS) + "/engine_standin";
    // Reads at most 64 MiB.
    auto bin = readFile(standin, 64u << 20);
    EXPECT_TRUE(bin.ok());
    nodeBinary = *bin;
    std::string worker = *readFile(std::string(QUORLIN_SOURCE_DIR) + "/standins/vidloom_worker.py");
    // The worker is packed read-only, mode 0444, so that a test can see the installer give it its
    // own mode, 0644.
    std::string tgz = makeTgz({{"worker/", "", 0755, ""}, {"worker/vidloom_worker.py", worker, 0444, ""}});
    // Serves the member as it is when the request comes, while the digest below is fixed here in
    // the constructor. Changing nodeBinary later therefore gives a download that fails its
    // checksum.
    svc.on("GET /download/vidloom/vidloom-48-linux-amd64", [this](const FakeRequest&) {
      FakeReply r;
      r.body = nodeBinary;
      return r;
    });
    svc.on("GET /download/vidloom/vidloom-34-worker.tgz", [tgz](const FakeRequest&) {
      FakeReply r;
      r.body = tgz;
      return r;
    });
    svc.on("GET /v1/node/split/peers", [this](const FakeRequest&) {
      return FakeReply::json({{"networkKey", "net-key-1"}, {"peers", peerIds}, {"members", json::array()}});
    });

    SplitOptions o;
    // Short waits, so that retries and supervision happen within a test. Twenty probe steps of 50
    // ms come to about one second, forty node steps to about two.
    o.retryWait = 300ms;
    o.enginePause = 50ms;
    o.tick = 200ms;
    o.probeStep = 50ms;
    o.probeTries = 20;
    o.nodeStep = 50ms;
    o.nodeTries = 40;
    o.settle = settle;
    o.nodeBuilds = {{"linux/amd64", {svc.url() + "/download/vidloom/vidloom-48-linux-amd64", sha256Hex(nodeBinary), 8}}};
    o.workerArchive = {svc.url() + "/download/vidloom/vidloom-34-worker.tgz", sha256Hex(tgz), 1};
    // One tick of Duration, so repeated downloads lose next to no time between tries.
    o.download.retryUnit = Duration(1);
    if (tune) tune(o);
    // The options and the gamePaused hook are complete before the Split takes them over; the plan
    // hooks are added to its own copy further down.
    SplitHooks h = rigHooks(*store, engines.get());
    h.gamePaused = [this] { return gameReason.get(); };
    split = std::make_unique<Split>(std::move(h), o);

    // The kelpd bundle as an install leaves it, the engine being the stand-in.
    std::string files = dir.path + "/data/engines/kelpd-39-bundle/files";
    EXPECT_TRUE(makeDirs(files, 0755).ok());
    // A link rather than a copy, so this bundle and the downloaded node are the same program under
    // two names.
    EXPECT_EQ(::symlink(standin.c_str(), (files + "/kelpd").c_str()), 0);
    EXPECT_TRUE(writeFile(dir.path + "/data/engines/kelpd-39-bundle/.ok", "", 0644).ok());

    // Blocks 0 to 7 of 28, led by this machine.
    item.model = "qwen-7b";
    item.role = "head";
    item.engine = "kelpd";
    item.blockStart = 0;
    item.blockEnd = 8;
    item.blocks = 28;
    item.packURL = "https://files.example/qwen-7b-0-8.gguf";
    item.packSHA = std::string(64, 'a');
    item.packMB = 10;
    // The slice as an earlier download left it.
    ModelFile mf{"", item.packURL, item.packSHA, item.packMB};
    std::string pack = engines->filePath(mf);
    EXPECT_TRUE(makeDirs(dirName(pack), 0755).ok());
    EXPECT_TRUE(writeFile(pack, "weights", 0644).ok());
    // The word "weights" does not hash to packSHA, yet the stage starts with it: the .ok marker
    // beside the file is what makes an earlier download count.
    EXPECT_TRUE(writeFile(pack + ".ok", "", 0644).ok());

    split->hooks.items = [this]() -> std::pair<std::vector<PlanItem>, bool> { return {{item}, true}; };
    split->hooks.splitItem = [this] { return std::optional<PlanItem>(item); };
    split->hooks.coItem = [this] { return co; };
  }
  // Members declared after split, such as item and peerIds, would otherwise be destroyed before
  // it, while its tasks may still call hooks that read them.
  ~Stage() { split.reset(); }

  // Matches a prefix, so "error: " waits for any failure. It gives up after d and returns false,
  // and the caller then prints the status it is stuck on.
  bool waitStatus(const std::string& prefix, Duration d = 60000ms) {
    return eventually([&] { return startsWith(split->Status(), prefix); }, d);
  }
  // Process ids of every engine started so far, of both kinds. Tests collect them before stopping
  // the stage, to see afterwards that none is left.
  std::vector<int> pids() {
    std::vector<int> out;
    for (auto& r : readRecords(record))
      if (r["event"] == "start") out.push_back(r["pid"].get<int>());
    return out;
  }
};

// Follows one stage through its whole life: install, both engines started, the range loaded, a
// chat answered, then everything ended by a setting.
TEST(Split, RunsAKelpdStageAndAnswersChat) {
  Stage s;
  s.split->Reload();
  // The run task may already be installing by the time we look.
  std::string first = s.split->Status();
  EXPECT_TRUE(first == "starting" || startsWith(first, "installing: ")) << first;
  ASSERT_TRUE(s.waitStatus("running")) << s.split->Status();

  // The chain node was installed from the download host and proved.
  EXPECT_TRUE(s.split->nodeFilesReady());
  EXPECT_TRUE(fileExists(s.dir.path + "/data/split/worker/vidloom_worker.py"));
  struct stat st{};
  ASSERT_EQ(::stat((s.dir.path + "/data/split/worker/vidloom_worker.py").c_str(), &st), 0);
  // The archive carried mode 0444, so the installer sets the mode itself. The log below is
  // readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((s.dir.path + "/data/split/split.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto kelpd = recordsOf(s.record, "kelpd", "start");
  auto node = recordsOf(s.record, "vidloom", "start");
  ASSERT_EQ(kelpd.size(), 1u);
  ASSERT_EQ(node.size(), 1u);
  auto argv = kelpd[0]["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 10u);
  EXPECT_EQ(argv[0], "-addr");
  EXPECT_TRUE(startsWith(argv[1], "127.0.0.1:"));
  EXPECT_EQ(argv[2], "-model");
  EXPECT_EQ(argv[3], s.engines->filePath(ModelFile{"", s.item.packURL, s.item.packSHA, 10}));
  EXPECT_EQ(argv[4], "-ctx");
  EXPECT_EQ(argv[5], "4096");
  EXPECT_EQ(argv[8], "-device");
  EXPECT_EQ(argv[9], "cpu");
  // Made for each start. The worker gets it here and the node below as VL_WORKER_TOKEN, so that
  // the node can call the worker; the key for the node's own interface is a different one.
  std::string token = kelpd[0]["env"]["QUORLIN_KELPD_TOKEN"];
  EXPECT_TRUE(isHex32(token));
  EXPECT_EQ(kelpd[0]["env"]["QUORLIN_MODEL_DIR"], dirName(argv[3]));

  json env = node[0]["env"];
  std::string key = env["VL_API_KEYS"];
  EXPECT_TRUE(isHex32(key));
  EXPECT_NE(key, token);
  EXPECT_EQ(env["VL_WORKER_TOKEN"], token);
  EXPECT_EQ(env["VL_NETWORK_KEY"], "net-key-1");
  // Peers are reached through this machine's own relay, on the port the rig's uiPort gives, and
  // not directly.
  EXPECT_EQ(env["VL_PEERS"], "http://127.0.0.1:47999/relay/peer-a,http://127.0.0.1:47999/relay/peer-b");
  EXPECT_EQ(env["VL_PUBLIC_URL"], "http://127.0.0.1:47999/relay/node-self");
  // The node starts with no blocks. Its range is sent afterwards in a request to /api/shards,
  // which is checked further down.
  EXPECT_EQ(env["VL_SHARDS"], "none");
  EXPECT_EQ(env["VL_BLOCKS"], "");
  EXPECT_EQ(env["VL_DEVICE"], "cpu");  // the probed device replaces "kelpd"
  EXPECT_EQ(env["VL_MODELS"], "qwen-7b");
  EXPECT_EQ(env["VL_BUDGET_GB"], "1.0");
  EXPECT_EQ(env["VL_WORKER_URL"], "http://127.0.0.1:" + argv[1].substr(10));
  EXPECT_EQ(env["VL_HEAD_JOBS"], "1");
  EXPECT_EQ(env["PYTHONNOUSERSITE"], "1");
  EXPECT_EQ(env["PIP_USER"], "0");
  EXPECT_EQ(env["VL_NODE_NAME"], "node-self");
  EXPECT_EQ(s.split->RelayTarget(), "http://127.0.0.1:" + std::string(env["VL_LISTEN"]).substr(10));
  EXPECT_EQ(s.split->TEServer().second, token);
  auto peersCall = s.svc.last("GET /v1/node/split/peers");
  ASSERT_TRUE(peersCall);
  EXPECT_EQ(peersCall->headers.get("Authorization"), "Bearer node-token-1");

  // The block range reached the node with the per-start key.
  bool loaded = false;
  for (auto& r : recordsOf(s.record, "vidloom", "request"))
    if (r["path"] == "/api/shards") {
      EXPECT_EQ(r["body"], R"({"end":8,"model":"qwen-7b","stack":"transformer","start":0})");
      EXPECT_EQ(r["headers"]["authorization"], "Bearer " + key);
      loaded = true;
    }
  EXPECT_TRUE(loaded);
  // This can turn true a little after the status says "running", so it is waited for.
  EXPECT_TRUE(eventually([&] { return s.split->runnable.load(); }));
  EXPECT_TRUE(s.split->CanHead());
  EXPECT_EQ(s.split->Progress(), 1);
  json rep = s.split->Report();
  EXPECT_EQ(rep["status"], "running");
  // The dash here joins the start and the exclusive end: 0-8 is blocks 0 to 7. Held texts use the
  // same sign with an included end.
  EXPECT_EQ(rep["active"], "qwen-7b@0-8");
  EXPECT_EQ(rep["kelpdDevice"], "cpu");

  // Chat goes to the node with only the keys that belong there.
  ASSERT_TRUE(s.split->servesModel("qwen-7b"));
  // "secret" is no field the node should see, and "stream" asks for something this path does not
  // do; both are followed into the request below.
  json in = {{"messages", json::array({{{"role", "user"}, {"content", "hello"}}})},
             {"max_tokens", 12},
             {"temperature", 0.5},
             {"stream", true},
             {"secret", "x"}};
  auto r = s.split->Chat(Ctx(), "qwen-7b", in);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->units, 12);
  EXPECT_EQ(r->answer["choices"][0]["message"]["content"], "echo: hello");
  // The loop keeps the last chat request of the record.
  json sent;
  for (auto& q : recordsOf(s.record, "vidloom", "request"))
    if (q["path"] == "/v1/chat/completions") sent = *parseJSON(q["body"].get<std::string>());
  // The unknown key is gone, the stream flag is forced to false and the model is filled in, while
  // the other fields pass unchanged.
  EXPECT_EQ(sent, json({{"model", "qwen-7b"},
                        {"messages", in["messages"]},
                        {"stream", false},
                        {"max_tokens", 12},
                        {"temperature", 0.5}}));

  // Turning GPU sharing off ends the stage: processes gone, no port, "off".
  auto pids = s.pids();
  s.store->Update([](Settings& x) { x.gpu = false; });
  // Reload ends the running stage before it returns, so the status, the relay target and the chat
  // error can be checked without waiting. The processes get up to three seconds to go.
  s.split->Reload();
  EXPECT_EQ(s.split->Status(), "off");
  EXPECT_EQ(s.split->RelayTarget(), "");
  auto c = s.split->Chat(Ctx(), "qwen-7b", in);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().msg, "this member's node is not running");
  for (int pid : pids) EXPECT_TRUE(eventually([&] { return !pidAlive(pid); }, 3000ms)) << pid;
}

// A text max_tokens must not break the job, an error from the node is passed on in its own words,
// and an answer that is no JSON fails although the node said 200.
TEST(Split, ChatAnswersOfTheNode) {
  struct Case {
    const char* fail;
    json input;
    bool ok;
    int64_t units;
    std::string err;
  };
  std::vector<Case> cases = {
      {"", {{"max_tokens", "64"}}, true, 7, ""},  // a text max_tokens is passed on as it came
      {"vidloom:chat", {{"messages", json::array()}}, false, 0, "out of memory"},
      {"vidloom:garbage", json::object(), false, 0, "node answered 200 OK: "},
  };
  for (const auto& c : cases) {
    // Set before the Stage exists and restored after it is gone, so it holds for every engine that
    // this round starts.
    ScopedEnv f("STANDIN_FAIL", std::string(c.fail));
    Stage s;
    s.split->Reload();
    ASSERT_TRUE(s.waitStatus("running")) << c.fail << ": " << s.split->Status();
    auto r = s.split->Chat(Ctx(), "qwen-7b", c.input);
    EXPECT_EQ(r.ok(), c.ok) << c.fail;
    if (r.ok()) {
      EXPECT_EQ(r->units, c.units);
    } else {
      EXPECT_TRUE(startsWith(r.error().msg, c.err)) << r.error().msg;
    }
    if (std::string(c.fail).empty()) {
      for (auto& q : recordsOf(s.record, "vidloom", "request"))
        if (q["path"] == "/v1/chat/completions") {
          json b = *parseJSON(q["body"].get<std::string>());
          EXPECT_EQ(b["max_tokens"], "64");
          // The input had no messages. Reading an absent key of a non-const json also gives null,
          // so this passes whether the key was left out or sent as null.
          EXPECT_TRUE(b["messages"].is_null());
        }
    }
  }
}

// The units of a good answer: its completion tokens when the node counted them as a number,
// else nothing; only a number that is no count of tokens fails the job.
TEST(Split, ChatUnitsOfTheAnswer) {
  // The line runs between "not counted" and "counted wrongly". A missing field, text, true or null
  // gives 0 units and the answer stands. A number must be whole and from 0 to 2147483647: 7.0 is
  // taken as 7, while 7.5, -1 and 2147483648 refuse the job.
  struct Case {
    const char* answer;
    int64_t units;  // -1: refused
  } cases[] = {
      {R"({"usage":{"completion_tokens":7}})", 7},
      {R"({"usage":{"completion_tokens":7.0}})", 7},
      {R"({"usage":{"completion_tokens":"7"}})", 0},
      {R"({"usage":{"completion_tokens":true}})", 0},
      {R"({"usage":{"completion_tokens":null}})", 0},
      {R"({"usage":{"completion_tokens":{"n":7}}})", 0},
      {R"({"usage":{}})", 0},
      {R"({"usage":"7"})", 0},
      {R"({})", 0},
      {R"({"usage":{"completion_tokens":-1}})", -1},
      {R"({"usage":{"completion_tokens":7.5}})", -1},
      {R"({"usage":{"completion_tokens":2147483648}})", -1},
      {R"({"usage":{"completion_tokens":1e300}})", -1},
  };
  for (const auto& c : cases) {
    auto u = chatUnits(json::parse(c.answer));
    if (c.units < 0) {
      ASSERT_FALSE(u.ok()) << c.answer;
      EXPECT_EQ(u.error().msg, "usage.completion_tokens is not a count of tokens");
    } else {
      ASSERT_TRUE(u.ok()) << c.answer << ": " << u.error().msg;
      EXPECT_EQ(*u, c.units) << c.answer;
    }
  }
}

// Covers engines that refuse, that exit at once and that stop after running for a while. The
// status names the part that failed and its exit status, followed by the last lines of the log.
TEST(Split, FailedStartsReportTheErrorAndTryAgain) {
  struct Case {
    const char* fail;
    std::string status;  // prefix
    std::string contains;
  };
  std::vector<Case> cases = {
      {"vidloom:shards", "error: loading blocks 0:8 on the node: node answered 500: shard load failed: xxx", ""},
      {"vidloom:exit", "error: loading blocks 0:8 on the node: ", ""},
      {"kelpd:exit", "error: worker stopped: exit status 3 — Fatal Python error: stand-in told to exit at once", ""},
      {"kelpd:exitafter=400", "error: worker stopped: exit status 4 — ", "told to stop | second line of the crash"},
      {"vidloom:exitafter=400", "error: node stopped: exit status 4 — ", "vidloom stand-in: told to stop"},
      // An exit code above 128 is the engine's own, not a signal.
      {"vidloom:exitafter=400,vidloom:exitcode=134", "error: node stopped: exit status 134 — ", "told to stop"},
  };
  for (const auto& c : cases) {
    ScopedEnv f("STANDIN_FAIL", std::string(c.fail));
    Stage s;
    s.split->Reload();
    ASSERT_TRUE(s.waitStatus("error: ")) << c.fail << ": " << s.split->Status();
    std::string st = s.split->Status();
    EXPECT_TRUE(startsWith(st, c.status)) << st;
    // An empty text is found at position 0, so rows without one pass here.
    EXPECT_NE(st.find(c.contains), std::string::npos) << st;
    if (std::string(c.fail) == "vidloom:shards") {
      // At most 400 bytes of the refusal, white space trimmed.
      EXPECT_LE(st.size(), std::string("error: loading blocks 0:8 on the node: node answered 500: ").size() + 400);
    }
    EXPECT_EQ(s.split->RelayTarget(), "");
    // The next attempt follows the retry wait and starts the engines afresh.
    EXPECT_TRUE(eventually([&] { return recordsOf(s.record, "kelpd", "start").size() >= 2; })) << c.fail;
    json rep = s.split->Report();
    EXPECT_TRUE(rep.contains("log")) << c.fail;
    // Collected before Stop, so that the engines of the failed attempts are checked as well as
    // those of the latest.
    auto pids = s.pids();
    s.split->Stop();
    for (int pid : pids) EXPECT_TRUE(eventually([&] { return !pidAlive(pid); }, 3000ms)) << c.fail << " " << pid;
  }
}

// These states are decided inside Reload itself, so the word is there as soon as it returns and no
// engine is started.
TEST(Split, ReloadWordsAndItems) {
  Stage s;
  struct Case {
    std::function<void(Stage&)> setup;
    std::string status;
  };
  // In the second row the split setting is on and gpu is off, and gpu decides. An item for
  // "vidloom" gives standby just like an item with no engine or no item at all.
  std::vector<Case> cases = {
      {[](Stage& x) { x.store->Update([](Settings& v) { v.session = ""; }); }, "off"},
      {[](Stage& x) { x.store->Update([](Settings& v) { v.gpu = false; v.split = true; }); }, "off"},
      {[](Stage& x) { x.gameReason.set("game running"); }, "paused: game running"},
      {[](Stage& x) { x.split->hooks.vidLoomHeld = [] { return std::string("removed by security software: /x"); }; },
       "error: removed by security software: /x"},
      {[](Stage& x) { x.item.engine = ""; }, "standby"},
      {[](Stage& x) { x.item.engine = "vidloom"; }, "standby"},
      {[](Stage& x) { x.split->hooks.splitItem = [] { return std::optional<PlanItem>(); }; }, "standby"},
  };
  // A fresh Stage for each row, since the setups change settings and hooks that would carry over.
  for (auto& c : cases) {
    Stage t;
    c.setup(t);
    t.split->Reload();
    EXPECT_EQ(t.split->Status(), c.status);
    EXPECT_EQ(t.split->RelayTarget(), "");
  }
  // "repairing" keeps the earlier word and starts nothing.
  s.split->hooks.vidLoomHeld = [] { return std::string("repairing"); };
  s.split->Reload();
  // This stage was not reloaded before, so the earlier word is the initial "off".
  EXPECT_EQ(s.split->Status(), "off");
  // Gives a start made by mistake time to reach the record before it is found empty.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(recordsOf(s.record, "kelpd", "start").empty());
}

// No stage is started: servesModel answers from the plan alone. The model must match, the role
// must be head or whole, and the engine must be exactly "kelpd".
TEST(Split, PlanChecksOfChat) {
  Stage s;
  std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"head", "kelpd", true}, {"whole", "kelpd", true}, {"part", "kelpd", false}, {"head", "kelpd-img", false}};
  for (auto& [role, engine, want] : cases) {
    s.item.role = role;
    s.item.engine = engine;
    EXPECT_EQ(s.split->servesModel("qwen-7b"), want) << role << " " << engine;
    EXPECT_FALSE(s.split->servesModel("other"));
  }
  s.split->hooks.items = []() -> std::pair<std::vector<PlanItem>, bool> { return {{}, false}; };
  EXPECT_FALSE(s.split->servesModel("qwen-7b"));
}

TEST(Split, NoBlockRangeAndMissingFiles) {
  {
    Stage s;
    s.item.blockStart = 0;
    s.item.blockEnd = 0;
    s.item.blocks = 0;
    s.split->Reload();
    ASSERT_TRUE(s.waitStatus("error: ")) << s.split->Status();
    EXPECT_EQ(s.split->Status(), "error: kelpd item has no block range (blocks 0, range 0:0)");
  }
  {
    Stage s;
    // One digit short of a SHA-256 in hex, so the plan counts as naming no slice. The message
    // writes the range with its last block included, 0-7 for 0:8.
    s.item.packSHA = std::string(63, 'a');
    s.split->Reload();
    ASSERT_TRUE(s.waitStatus("error: ")) << s.split->Status();
    EXPECT_EQ(s.split->Status(), "error: the plan names no slice of qwen-7b for blocks 0-7");
    EXPECT_TRUE(s.split->nodeFilesReady());  // the bundle and node came first
  }
  {
    // A chain node whose bytes do not match the pinned digest is not installed.
    Stage s;
    // The expected digest was taken in the constructor, before these bytes were added.
    s.nodeBinary += "tampered";
    s.split->Reload();
    ASSERT_TRUE(s.waitStatus("error: ")) << s.split->Status();
    EXPECT_EQ(s.split->Status(), "error: installing the node: vidloom-48-linux-amd64: checksum mismatch; not installing");
    EXPECT_FALSE(fileExists(s.dir.path + "/data/split/vidloom"));
  }
}

// The run loop and the guard's repair may install the node at the same time; a cancelled
// install never removes what an earlier one put in place, and leaves nothing half-written.
TEST(Split, NodeInstallsOneAtATimeAndACancelledOneKeepsWhatWasThere) {
  Stage s;
  std::string dir = s.dir.path + "/data/split";
  ASSERT_TRUE(makeDirs(dir + "/worker", 0755).ok());
  ASSERT_TRUE(writeFile(dir + "/vidloom", "earlier program", 0755).ok());
  ASSERT_TRUE(writeFile(dir + "/worker/old.py", "earlier worker", 0644).ok());
  // The handlers hold their own copy: the server's thread may still be in one when the stage goes.
  s.svc.on("GET /download/vidloom/vidloom-48-linux-amd64", [body = s.nodeBinary](const FakeRequest&) {
    FakeReply r;
    r.body = body;
    r.delay = 60s;  // ends early when the client leaves
    return r;
  });
  Ctx cancelled = Ctx::withCancel(Ctx::background());
  // Waits until the download request has arrived, so the cancel lands in the middle of the
  // transfer. Cancelling earlier could end ensureNode before it had touched anything.
  std::thread canceller([&] {
    EXPECT_TRUE(s.svc.waitFor("GET /download/vidloom/vidloom-48-linux-amd64", 1, 30s));
    cancelled.cancel();
  });
  EXPECT_FALSE(s.split->ensureNode(cancelled).ok());
  canceller.join();
  EXPECT_EQ(readFile(dir + "/vidloom").valueOr(""), "earlier program");
  EXPECT_EQ(readFile(dir + "/worker/old.py").valueOr(""), "earlier worker");
  EXPECT_FALSE(fileExists(dir + "/.vidloom-48"));

  s.svc.on("GET /download/vidloom/vidloom-48-linux-amd64", [body = s.nodeBinary](const FakeRequest&) {
    FakeReply r;
    r.body = body;
    return r;
  });
  // The cancelled install already made requests for this file, so the check below counts from
  // here.
  size_t before = s.svc.count("GET /download/vidloom/vidloom-48-linux-amd64");
  // One slot for each thread, so the two results need no lock.
  std::vector<Status> got(2);
  std::thread a([&] { got[0] = s.split->ensureNode(Ctx::background()); });
  std::thread b([&] { got[1] = s.split->ensureNode(Ctx::background()); });
  a.join();
  b.join();
  for (auto& g : got) EXPECT_TRUE(g.ok()) << g.error().msg;
  EXPECT_EQ(s.svc.count("GET /download/vidloom/vidloom-48-linux-amd64"), before + 1) << "one install, the other saw it";
  EXPECT_EQ(readFile(dir + "/vidloom").valueOr(""), s.nodeBinary);
  EXPECT_TRUE(fileExists(dir + "/worker/vidloom_worker.py"));
  EXPECT_TRUE(s.split->nodeFilesReady());
  // No temporary install folder is left, neither from the cancelled attempt nor from the one that
  // succeeded.
  for (auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(startsWith(e.path().filename().string(), ".install-")) << e.path();
}

// One malformed id does not spoil the answer, since "../x" is left out of the list. An answer of
// the wrong shape, or one refused by the service, fails the whole call.
TEST(Split, PeersAnswers) {
  Stage s;
  // 100,000 arrays inside one another. The text is well-formed JSON, so a limit on depth has to
  // refuse it, not the syntax.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    FakeReply reply;
    std::string err;  // empty: the answer is read
  } cases[] = {
      {"good", FakeReply::json({{"networkKey", "k"}, {"peers", {"a", "../x", "b"}}, {"members", {{{"id", "a"}}}}}), ""},
      {"nested too deeply", {200, R"({"peers":["a"],"members":)" + deep + "}"}, "nested too deeply"},
      {"not an object", FakeReply::json({1}), "split peers: answer is not an object"},
      {"refused", FakeReply::json({{"error", "no"}}, 503), "split peers: 503 Service Unavailable"},
  };
  for (auto& c : cases) {
    s.svc.on("GET /v1/node/split/peers", c.reply);
    auto sp = s.split->peers();
    if (!c.err.empty()) {
      ASSERT_FALSE(sp.ok()) << c.name;
      EXPECT_NE(sp.error().msg.find(c.err), std::string::npos) << c.name << ": " << sp.error().msg;
      continue;
    }
    ASSERT_TRUE(sp.ok()) << c.name << ": " << sp.error().msg;
    EXPECT_EQ(sp->networkKey, "k");
    EXPECT_EQ(sp->peers, (std::vector<std::string>{"a", "b"}));  // ids become URL path segments
    EXPECT_EQ(sp->members, json::array({{{"id", "a"}}}));
  }
  auto call = s.svc.last("GET /v1/node/split/peers");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->headers.get("Authorization"), "Bearer node-token-1");
}

// Builds the command without starting it. Without a GPU bundle the device is "cpu" and the backend
// variable is not set. With one, both are "auto" unless the member chose a backend. The forced CPU
// beats that choice in both places.
TEST(Split, KelpdDeviceChoice) {
  struct Case {
    std::string gpu;
    std::optional<std::string> userBackend;
    bool forceCPU;
    std::string device;
    std::optional<std::string> backendEnv;
  };
  std::vector<Case> cases = {
      {"", std::nullopt, false, "cpu", std::nullopt},
      {"cpu", std::nullopt, false, "cpu", std::nullopt},
      {"cuda", std::nullopt, false, "auto", "auto"},
      {"cuda", "vulkan", false, "auto", "vulkan"},  // the member's own choice reaches the engine
      {"cuda", "vulkan", true, "cpu", "cpu"},
  };
  for (const auto& c : cases) {
    Stage s;
    // Set after the Stage but before kelpdWorker, which is early enough because the environment is
    // read when the command is built.
    ScopedEnv be("QUORLIN_KELPD_BACKEND", c.userBackend);
    ScopedEnv th("QUORLIN_KELPD_THREADS", std::string("12"));
    s.split->hooks.bundleGPU = [&](const std::string&) { return c.gpu; };
    s.split->kelpdForceCPU = c.forceCPU;
    auto cmd = s.split->kelpdWorker(4242, s.item);
    ASSERT_TRUE(cmd.ok()) << cmd.error().msg;
    EXPECT_EQ(cmd->argv.back(), c.device) << c.gpu;
    // The thread count. Positions are one higher here than in the engine's own record, where index
    // 8 is already "-device".
    EXPECT_EQ(cmd->argv[8], "12");
    EXPECT_EQ(cmd->env->get("QUORLIN_KELPD_BACKEND"), c.backendEnv) << c.gpu;
  }
  Stage s;
  // Without a slice to name there is no model file, so no command is built.
  s.item.packURL.clear();
  auto cmd = s.split->kelpdWorker(4242, s.item);
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().msg, "model qwen-7b is not downloaded");
}

// The argument is how long the engine ran. 60 s counts as an early exit and 130 s does not; two
// early ones in a row switch to the CPU. The first 60 s is cancelled by the 130 s, so it takes two
// more after that.
TEST(Split, EarlyExitsFallBackToTheCPU) {
  Stage s;
  s.split->hooks.bundleGPU = [](const std::string&) { return std::string("cuda"); };
  ScopedEnv be("QUORLIN_KELPD_BACKEND", std::nullopt);
  s.split->noteKelpdExit(60s);
  EXPECT_FALSE(s.split->kelpdForceCPU);
  s.split->noteKelpdExit(130s);  // a late exit resets the count
  s.split->noteKelpdExit(60s);
  EXPECT_FALSE(s.split->kelpdForceCPU);
  s.split->noteKelpdExit(60s);
  EXPECT_TRUE(s.split->kelpdForceCPU);
}

TEST(Split, CrashTail) {
  TempDir d;
  std::string p = d.path + "/split.log";
  // The progress bar, the INFO line and the blank line are dropped, and the last four of the
  // remaining lines are kept, so "line one" falls out.
  ASSERT_TRUE(writeFile(p, "INFO start\nline one\n100%|###| 5it/s]\nline two\nline three\n\nline four\nline five\n", 0600).ok());
  EXPECT_EQ(crashTail(p), " — line two | line three | line four | line five");
  // The tail starts at the line that reports the fatal exception. "noise" is left out although it
  // would still fit into four lines. The user's folder name is masked as well.
  ASSERT_TRUE(writeFile(p, "noise\nWindows fatal exception: access violation\n  at /home/alice/x.py\n\nnext\n", 0600).ok());
  EXPECT_EQ(crashTail(p), " — Windows fatal exception: access violation | at /home/…/x.py | next");
  EXPECT_EQ(crashTail(d.path + "/missing"), "");
}

TEST(Split, PyIsolatedEnv) {
  // In lower case, to show that the names are matched without regard to case.
  ScopedEnv a("pythonpath", std::string("/x"));
  ScopedEnv b("PYTHONHOME", std::string("/y"));
  auto env = pyIsolatedEnv();
  for (auto& kv : env) {
    EXPECT_FALSE(startsWith(kv, "pythonpath=")) << kv;
    EXPECT_FALSE(startsWith(kv, "PYTHONHOME=")) << kv;
  }
  ASSERT_GE(env.size(), 2u);
  // The two settings stand at the end, after everything taken over from the process.
  EXPECT_EQ(env[env.size() - 2], "PYTHONNOUSERSITE=1");
  EXPECT_EQ(env.back(), "PIP_USER=0");
}

// Two steps: backendFor picks how the machine computes, and torchKeyFor picks the package for it.
// Both can give an empty text, which means no split work on this machine.
TEST(SplitBackend, ChoiceByMachine) {
  struct Case {
    const char* platform;
    const char* vendor;
    const char* name;
    bool rocm;
    const char* arch;
    int64_t ramMB;
    int mac;
    const char* backend;
    const char* key;
  };
  // Neighbouring rows mostly differ in one fact. The RTX 5090 and 4090 share the cuda backend but
  // need different packages. On Linux an AMD card needs the right architecture for its name:
  // gfx1201 gives rocm with the RX 9070 but onnx with the RX 6800. An Apple GPU needs macOS 14 or
  // later.
  std::vector<Case> cases = {
      {"windows/amd64", "AMD", "AMD Radeon RX 7600", false, "", 16000, 0, "onnx", "onnx-windows"},
      {"windows/amd64", "AMD", "AMD Radeon RX 7900 XTX", false, "", 16000, 0, "rocm", "rocm-windows"},
      {"windows/amd64", "AMD", "AMD Radeon 890M Graphics", false, "", 16000, 0, "rocm", "rocm-windows"},
      {"linux/amd64", "Intel", "Intel(R) Arc(TM) A770 Graphics", false, "", 16000, 0, "xpu", "xpu"},
      {"linux/amd64", "Intel", "Intel(R) Iris(R) Xe Graphics", false, "", 16000, 0, "onnx", "onnx-linux"},
      {"linux/amd64", "NVIDIA", "NVIDIA GeForce RTX 5090", false, "", 16000, 0, "cuda", "cuda-blackwell"},
      {"linux/amd64", "NVIDIA", "NVIDIA GeForce RTX 4090", false, "", 16000, 0, "cuda", "cuda"},
      {"linux/amd64", "Nvidia", "NVIDIA GeForce RTX 4090", false, "", 16000, 0, "", ""},  // vendor as reported
      {"linux/amd64", "AMD", "AMD Radeon RX 6800", true, "gfx1030", 16000, 0, "rocm", "rocm-linux"},
      {"linux/amd64", "AMD", "AMD Radeon RX 9070", true, "gfx1201", 16000, 0, "rocm", "rocm-linux"},
      {"linux/amd64", "AMD", "AMD Radeon RX 6800", true, "gfx1201", 16000, 0, "onnx", "onnx-linux"},
      {"linux/arm64", "AMD", "AMD Radeon RX 6800", true, "gfx1030", 16000, 0, "onnx", "onnx-linux"},
      {"linux/amd64", "", "", false, "", 16000, 0, "", ""},
      {"darwin/arm64", "Apple", "Apple M3", false, "", 16000, 13, "", ""},
      {"darwin/arm64", "Apple", "Apple M3", false, "", 16000, 14, "mps", "mps"},
      {"darwin/arm64", "", "", false, "", 8000, 15, "", ""},
  };
  for (const auto& c : cases) {
    backendFacts f;
    f.platform = c.platform;
    f.ramMB = c.ramMB;
    // A row without a vendor is a machine without a GPU.
    f.hasGPU = *c.vendor != 0;
    f.gpuVendor = c.vendor;
    f.gpuName = c.name;
    f.rocmOK = c.rocm;
    f.rocmArch = c.arch;
    int mac = c.mac;
    f.macMajor = [mac] { return mac; };
    std::string b = backendFor(f);
    EXPECT_EQ(b, c.backend) << c.platform << " " << c.name;
    // The part of the platform before the "/", as in "linux" from "linux/amd64".
    std::string os = std::string(c.platform).substr(0, std::string(c.platform).find('/'));
    EXPECT_EQ(torchKeyFor(b, os, c.name), c.key) << c.name;
  }
  EXPECT_TRUE(pythonBuilds().count("linux/amd64"));
  EXPECT_FALSE(pythonBuilds().count("darwin/amd64"));
}

TEST(SplitBackend, SupportedAndTheEngineEnvironment) {
  Stage s;
  backendFacts f;
  f.platform = "linux/amd64";
  f.hasGPU = true;
  f.gpuVendor = "AMD";
  f.gpuName = "AMD Radeon RX 6800";
  f.rocmOK = true;
  f.rocmArch = "gfx1030";
  // Captures f by reference, so each change to f below counts from the next call on.
  s.split->hooks.facts = [&] { return f; };
  EXPECT_TRUE(s.split->Supported());
  EXPECT_EQ(s.split->backend(), "rocm");
  auto env = s.split->engineEnv();
  // ROCm builds of PyTorch answer to the name "cuda", so the engine is told that name while the
  // backend is still reported as rocm.
  EXPECT_NE(std::find(env.begin(), env.end(), "VL_BACKEND=cuda"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "HIP_VISIBLE_DEVICES=0"), env.end());
  f.rocmArch = "gfx1201";  // too new for ROCm here: the DirectML-style path, no ROCm entries
  env = s.split->engineEnv();
  EXPECT_NE(std::find(env.begin(), env.end(), "VL_BACKEND=cpu"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "VL_EXECUTOR=onnx"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "HIP_VISIBLE_DEVICES=0"), env.end());
  // A failed self-test, a held engine, a platform without a Python build or no GPU stack: no split work.
  ASSERT_TRUE(makeDirs(s.split->splitDir(), 0755).ok());
  ASSERT_TRUE(writeFile(s.split->selftestFile(), R"({"ok":false,"rev":2,"kind":"checks"})", 0644).ok());
  EXPECT_FALSE(s.split->Supported());
  // The result is removed again so that the next refusal has one cause. The hook and the platform
  // below are put back for the same reason.
  ASSERT_TRUE(removeAll(s.split->selftestFile()).ok());
  s.split->hooks.vidLoomHeld = [] { return std::string("blocked"); };
  EXPECT_FALSE(s.split->Supported());
  s.split->hooks.vidLoomHeld = [] { return std::string(); };
  f.platform = "darwin/amd64";
  EXPECT_FALSE(s.split->Supported());
  f.platform = "linux/amd64";
  f.hasGPU = false;
  EXPECT_FALSE(s.split->Supported());
}

// A row whose digest is not known carries none, so its download is refused; an all-zero
// stand-in digest would read as a pin.
TEST(SplitBackend, DownloadRowsCarryARealDigestOrNone) {
  // Looks at the length and for a character other than "0", not at whether every character is a
  // hex digit.
  auto pinnedOrNone = [](const splitArtifact& a) {
    return a.sha256.empty() || (a.sha256.size() == 64 && a.sha256.find_first_not_of('0') != std::string::npos);
  };
  for (auto& [platform, a] : defaultNodeBuilds()) EXPECT_TRUE(pinnedOrNone(a)) << platform << " " << a.sha256;
  for (auto& [platform, a] : pythonBuilds()) EXPECT_TRUE(pinnedOrNone(a)) << platform << " " << a.sha256;
  EXPECT_TRUE(pinnedOrNone(defaultWorkerArchive())) << defaultWorkerArchive().sha256;
}

// Loaded ranges are written "start:end" with the end excluded. An empty interval such as 5 to 5 is
// not covered here, unlike in heldCovers, and text that is not exactly two numbers covers nothing.
TEST(SplitMoves, RangeTextsAndIdentity) {
  struct Cover {
    const char* loaded;
    int64_t a, b;
    bool want;
  } covers[] = {{"0:10", 2, 8, true}, {"0:10", 0, 10, true}, {"0:10", 5, 11, false}, {"0:10", 5, 5, false},
                {"none", 0, 1, false}, {"", 0, 1, false},     {"x:10", 0, 1, false},  {"0:10:3", 0, 1, false},
                {"-1:10", 0, 1, false}};
  for (auto& c : covers) EXPECT_EQ(loadedCovers(c.loaded, c.a, c.b), c.want) << c.loaded << " " << c.a;
  int64_t x = -1, y = -1;
  EXPECT_TRUE(parseBlocksEnv("8:16", &x, &y));
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(int64_t(8), int64_t(16)));
  // Reversed, empty or half-written ranges are refused, and so is an end too large for an int64_t.
  for (const char* bad : {"16:8", "8:8", "", "8", "a:9", "1:99999999999999999999"})
    EXPECT_FALSE(parseBlocksEnv(bad, &x, &y)) << bad;

  PlanItem a;
  a.model = "m";
  a.role = "part";
  a.format = "q8";
  // True marks the changes a running stage can take over: the blocks, the engine and the slice's
  // address. Any other change in this table makes it a different stage, which needs a restart.
  std::vector<std::pair<std::function<void(PlanItem&)>, bool>> changes = {
      {[](PlanItem& i) { i.blockStart = 4, i.blockEnd = 9, i.blocks = 40; }, true},
      {[](PlanItem& i) { i.engine = "vidloom"; }, true},
      {[](PlanItem& i) { i.packURL = "https://x/y"; }, true},
      {[](PlanItem& i) { i.teFiles = {ModelFile{}}; }, false},
      {[](PlanItem& i) { i.format = "q4"; }, false},
      {[](PlanItem& i) { i.role = "head"; }, false},
      {[](PlanItem& i) { i.parts = true; }, false},
      {[](PlanItem& i) { i.task = TaskSpec{}; }, false},
  };
  for (size_t i = 0; i < changes.size(); i++) {
    PlanItem b = a;
    changes[i].first(b);
    EXPECT_EQ(sameButRange(a, b), changes[i].second) << i;
  }

  json shards = json::parse(R"([{"model":"m","start":0,"end":10},{"model":"o","start":0,"end":90},
                                {"model":"m","start":20,"end":30},{"model":"m","start":5,"end":2}])");
  // Two ranges of m are equally long and the first is taken; the entry of another model and the
  // reversed one do not count.
  EXPECT_EQ(loadedRange("m", shards), "0:10");
  EXPECT_EQ(loadedRange("x", shards), "none");
  EXPECT_EQ(loadedRange("m", json("garbage")), "none");
  EXPECT_EQ(preparingText("m", json::parse(R"([{"model":"m","done":3,"total":12}])")),
            "Preparing blocks for this GPU (3 of 12)");
  // Without both numbers the text leaves out the count.
  EXPECT_EQ(preparingText("m", json::parse(R"([{"model":"m"}])")), "Preparing blocks for this GPU");
  EXPECT_EQ(preparingText("m", json::parse(R"([{"model":"o","total":2}])")), "");
}

}  // namespace
}  // namespace q

namespace q {
namespace {

// The bodies in the order they were sent, over all node processes of this record, so a restart
// adds to the list.
std::vector<std::string> shardBodies(const std::string& record) {
  std::vector<std::string> out;
  for (auto& r : recordsOf(record, "vidloom", "request"))
    if (r["path"] == "/api/shards") out.push_back(r["body"]);
  return out;
}

// Compared as text, so the keys have to stand in the order the controller writes them, which is
// alphabetical. The doubled braces are fmt's way to print one.
std::string shardBody(int start, int end) {
  return fmt::format(R"({{"end":{},"model":"qwen-7b","stack":"transformer","start":{}}})", end, start);
}

TEST(Split, AStaleStartLeavesTheNewRunAlone) {
  Stage s;
  // The first start's partner call hangs; the reload that follows replaces that run.
  std::atomic<int> calls{0};
  s.svc.on("GET /v1/node/split/peers", [&](const FakeRequest&) {
    FakeReply r = FakeReply::json({{"networkKey", "k"}, {"peers", s.peerIds}, {"members", json::array()}});
    if (calls++ == 0) r.delay = 3000ms;
    return r;
  });
  s.split->Reload();
  // Makes sure the first start is already inside its peers call; otherwise the reload might
  // replace it before it had anything to resume.
  ASSERT_TRUE(s.svc.waitFor("GET /v1/node/split/peers", 1, scaled(10000ms)));
  s.split->Reload();
  ASSERT_TRUE(s.waitStatus("running")) << s.split->Status();
  std::string target = s.split->RelayTarget();
  auto te = s.split->TEServer();
  // Past the hanging answer: a stale start that went on would have started its own stage.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(recordsOf(s.record, "vidloom", "start").size(), 1u);
  EXPECT_EQ(recordsOf(s.record, "kelpd", "start").size(), 1u);
  EXPECT_EQ(s.split->RelayTarget(), target);
  EXPECT_EQ(s.split->TEServer(), te);
  EXPECT_EQ(s.split->Status(), "running");
  auto r = s.split->Chat(Ctx(), "qwen-7b", {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
  EXPECT_TRUE(r.ok()) << r.error().msg;
}

// Walks through the three ways to follow a new range without a restart: load it in the running
// node, take it over when it is already loaded, or wait while a job runs.
TEST(SplitMoves, InPlaceAdoptedAndWaiting) {
  Stage s;
  s.split->Reload();
  ASSERT_TRUE(s.waitStatus("running")) << s.split->Status();
  std::string target = s.split->RelayTarget();
  EXPECT_EQ(s.split->serving.get(), "0:8");

  // A new range under the same identity is loaded by the running node itself.
  s.item.blockStart = 8;
  s.item.blockEnd = 16;
  s.split->ReloadWhenIdle();
  ASSERT_TRUE(eventually([&] { return s.split->loaded.get() == "8:16"; })) << s.split->loaded.get();
  EXPECT_EQ(s.split->serving.get(), "8:16");
  EXPECT_EQ(shardBodies(s.record), (std::vector<std::string>{shardBody(0, 8), shardBody(8, 16)}));
  // Still one start of each engine, so the range was changed in place and the relay target stays
  // valid for the peers.
  EXPECT_EQ(recordsOf(s.record, "vidloom", "start").size(), 1u);
  EXPECT_EQ(recordsOf(s.record, "kelpd", "start").size(), 1u);
  EXPECT_EQ(s.split->RelayTarget(), target);
  EXPECT_EQ(s.split->Status(), "running");
  json rep = s.split->Report();
  EXPECT_EQ(rep["active"], "qwen-7b@8-16");
  EXPECT_EQ(rep["loaded"], "8:16");

  // A narrower range inside what is loaded is taken over without a word to the node.
  s.item.blockStart = 10;
  s.item.blockEnd = 14;
  // 10:14 lies inside the loaded 8:16, so only the reported range changes, and it has changed by
  // the time the call returns.
  s.split->ReloadWhenIdle();
  EXPECT_EQ(s.split->Report()["active"], "qwen-7b@10-14");
  EXPECT_EQ(shardBodies(s.record).size(), 2u);

  // While a video runs, a range the engine lacks waits, and the stage leads nothing meanwhile.
  ASSERT_TRUE(eventually([&] { return s.split->CanHead(); }));
  // Plays the part of a running job. CanHead was true just before, so the false below comes from
  // what is set up here.
  s.split->busy_ = 1;
  s.item.blockStart = 20;
  s.item.blockEnd = 28;
  s.split->ReloadWhenIdle();
  EXPECT_TRUE(s.split->rangePending);
  EXPECT_FALSE(s.split->CanHead());
  EXPECT_EQ(shardBodies(s.record).size(), 2u);
  // The next plan call once the job ended moves it.
  s.split->busy_ = 0;
  s.split->ReloadWhenIdle();
  ASSERT_TRUE(eventually([&] { return s.split->loaded.get() == "20:28"; })) << s.split->loaded.get();
  EXPECT_EQ(recordsOf(s.record, "vidloom", "start").size(), 1u);
  // A second move call while one runs starts nothing more.
  EXPECT_TRUE(s.split->moveRange());
  // Three loads in all: 0:8, 8:16 and 20:28.
  EXPECT_EQ(shardBodies(s.record).size(), 3u);
}

TEST(SplitMoves, AMoveTheNodeRefusesRestartsTheStage) {
  // The first load, made while the stage starts, works, and the one for the move is refused. The
  // restarted node is a new process and its first load works again.
  ScopedEnv f("STANDIN_FAIL", std::string("vidloom:shardsfrom=2"));
  Stage s;
  s.split->Reload();
  ASSERT_TRUE(s.waitStatus("running")) << s.split->Status();
  s.item.blockStart = 8;
  s.item.blockEnd = 16;
  s.split->ReloadWhenIdle();
  ASSERT_TRUE(eventually([&] { return recordsOf(s.record, "vidloom", "start").size() == 2; }));
  // The status alone was "running" before the move too, so the range being served has to be
  // checked with it.
  ASSERT_TRUE(eventually([&] { return s.split->Status() == "running" && s.split->serving.get() == "8:16"; }))
      << s.split->Status();
  // The new node loads the new range from the start.
  EXPECT_EQ(shardBodies(s.record).back(), shardBody(8, 16));
  EXPECT_EQ(recordsOf(s.record, "kelpd", "start").size(), 2u);
}

TEST(SplitMoves, AReloadWaitsForTheRunningJob) {
  Stage s;
  s.split->Reload();
  ASSERT_TRUE(s.waitStatus("running")) << s.split->Status();
  s.split->busy_ = 1;
  s.item.role = "part";  // another stage identity: only a restart serves it
  s.split->ReloadWhenIdle();
  EXPECT_TRUE(s.split->reloadPending);
  // 600 ms is three supervision ticks of 200 ms.
  std::this_thread::sleep_for(600ms);  // supervision ticks meanwhile and must not restart
  EXPECT_EQ(recordsOf(s.record, "kelpd", "start").size(), 1u);
  EXPECT_EQ(s.split->Status(), "running");
  s.split->busy_ = 0;
  // Supervision turns the waiting reload into a restart once the job ended.
  ASSERT_TRUE(eventually([&] { return recordsOf(s.record, "kelpd", "start").size() == 2; }));
  ASSERT_TRUE(s.waitStatus("running"));
  EXPECT_FALSE(s.split->reloadPending);
  EXPECT_EQ(s.split->Report()["head"], false);
}

// reconcilePlan compares the plan with what the node has loaded and answers with one word:
// "reload", "adopt", or nothing when there is nothing to do now.
TEST(SplitMoves, ReconciliationReloadsAtMostEveryTenMinutes) {
  Stage s(1h);  // supervision leaves reconciliation to the test
  s.split->Reload();
  ASSERT_TRUE(s.waitStatus("running")) << s.split->Status();
  s.split->loaded.set("none");
  EXPECT_EQ(s.split->reconcilePlan(), "");
  // Blocks 4 to 7 of the planned 0:8 are missing. The same shortage asked about again at once gets
  // no second reload, which keeps a node that cannot load its range from restarting over and over.
  s.split->loaded.set("0:4");
  EXPECT_EQ(s.split->reconcilePlan(), "reload");
  EXPECT_EQ(s.split->reconcilePlan(), "");
  s.split->loaded.set("0:10");
  EXPECT_EQ(s.split->reconcilePlan(), "");  // covered, same range
  // 0:6 lies inside the loaded 0:10, so the stage takes the new range over, as the report shows
  // right away.
  s.item.blockEnd = 6;
  EXPECT_EQ(s.split->reconcilePlan(), "adopt");
  EXPECT_EQ(s.split->Report()["active"], "qwen-7b@0-6");
  s.item.format = "q4";  // left to the planner's own call
  EXPECT_EQ(s.split->reconcilePlan(), "");
  s.item.format = "";
  s.item.model = "other";
  s.split->busy_ = 1;
  EXPECT_EQ(s.split->reconcilePlan(), "");
  s.split->busy_ = 0;
  // This comes well within ten minutes of the first reload: the limit that silenced the repeated
  // shortage does not hold back a change of model. A running job does, as shown just before.
  EXPECT_EQ(s.split->reconcilePlan(), "reload");
}

TEST(Split, TwoEarlyGPUExitsMoveTheStageToTheCPU) {
  ScopedEnv f("STANDIN_FAIL", std::string("kelpd:exitafter=300"));
  ScopedEnv be("QUORLIN_KELPD_BACKEND", std::nullopt);
  Stage s;
  // The hook below may be called from a task of the Split, so the list is guarded.
  std::mutex mu;
  std::vector<std::string> refused;
  s.split->hooks.bundleGPU = [](const std::string&) { return std::string("cuda"); };
  s.split->hooks.setGPURefused = [&](const std::string& e, const std::string& why) {
    std::lock_guard lk(mu);
    refused.push_back(e + ": " + why);
  };
  s.split->Reload();
  ASSERT_TRUE(eventually([&] { return recordsOf(s.record, "kelpd", "start").size() >= 3; }, 20000ms));
  s.split->Stop();
  auto starts = recordsOf(s.record, "kelpd", "start");
  for (size_t i = 0; i < 3; i++) {
    // The first two starts try the GPU and the third runs on the CPU, with the device argument and
    // the backend variable changed together.
    bool cpu = i == 2;
    EXPECT_EQ(starts[i]["argv"].back(), cpu ? "cpu" : "auto") << i;
    EXPECT_EQ(starts[i]["env"]["QUORLIN_KELPD_BACKEND"], cpu ? "cpu" : "auto") << i;
  }
  std::lock_guard lk(mu);
  // Exactly one notice, given when the stage changes over and not for each exit.
  EXPECT_EQ(refused, (std::vector<std::string>{
                         "kelpd: cuda: the stage stopped during start-up 2 times in a row on the GPU; computing on the CPU"}));
}

// An engine's lines keep its per-start token in split.log after the stage restarted: every
// text that leaves the node masks the earlier starts' tokens too.
TEST(Split, EarlierStartsTokensStayMaskedAfterARestart) {
  // A short wait before a crash report and no quiet time between two, so that both crashes are
  // reported.
  Stage s(100ms, [](SplitOptions& o) {
    o.crashWait = 50ms;
    o.crashQuiet = 0ms;
  });
  std::mutex mu;
  std::vector<std::string> sent;
  s.split->crash.post = [&](const std::string& body) -> q::Status {
    std::lock_guard lk(mu);
    sent.push_back(body);
    return {};
  };
  auto reports = [&] {
    std::lock_guard lk(mu);
    return sent.size();
  };
  std::string log = s.dir.path + "/data/split/split.log";
  std::vector<std::string> tokens;
  s.split->Reload();
  for (size_t n = 1; n <= 2; n++) {
    // Start n runs: its engine writes its token, and is then killed.
    ASSERT_TRUE(eventually([&] {
      return recordsOf(s.record, "kelpd", "start").size() == n && s.split->Status() == "running";
    })) << s.split->Status();
    // The newest start; its token differs from those of the earlier ones.
    json start = recordsOf(s.record, "kelpd", "start")[n - 1];
    tokens.push_back(start["env"]["QUORLIN_KELPD_TOKEN"]);
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // the kill sets off the crash report that reads it.
    std::ofstream(log, std::ios::app) << "kelpd: token " << tokens.back() << "\n";
    ASSERT_EQ(::kill(start["pid"].get<int>(), SIGKILL), 0);
    // Waits for the report of this crash before the next round, so that the reports and the starts
    // stay paired.
    ASSERT_TRUE(eventually([&] { return reports() == n; })) << s.split->Status();
  }
  // With a third start running, both collected tokens belong to earlier starts.
  ASSERT_TRUE(eventually([&] {
    return recordsOf(s.record, "kelpd", "start").size() == 3 && s.split->Status() == "running";
  })) << s.split->Status();
  ASSERT_TRUE(s.split->sendRequestedLog("req-1").ok());
  json beat = s.split->Report();
  ASSERT_TRUE(beat.contains("log")) << beat.dump();
  std::vector<std::string> texts = {beat.dump()};
  {
    std::lock_guard lk(mu);
    texts.insert(texts.end(), sent.begin(), sent.end());
  }
  ASSERT_EQ(texts.size(), 4u);  // the beat, two crash reports, the requested log
  // Looking for the masked form as well shows that the token's line is in the text; a text that
  // had lost the line would pass the first check alone.
  for (const auto& t : texts) {
    for (const auto& token : tokens) EXPECT_EQ(t.find(token), std::string::npos) << t;
    EXPECT_NE(t.find("kelpd: token …"), std::string::npos) << t;
  }
  s.split->Stop();
}

TEST(Split, PreparationTextFollowsTheEngine) {
  ScopedEnv f("STANDIN_FAIL", std::string("kelpd:prepare=3/12"));
  // With the long settle time the test makes the check itself, through checkLoaded.
  Stage s(1h);
  s.split->Reload();
  ASSERT_TRUE(s.waitStatus("running")) << s.split->Status();
  // An empty answer asks for no action: an engine still preparing its blocks is left to go on, and
  // the count goes into the share text.
  EXPECT_EQ(s.split->checkLoaded(), "");
  EXPECT_EQ(s.split->share.get(), "Preparing blocks for this GPU (3 of 12)");
  EXPECT_TRUE(s.split->preparing);
  EXPECT_EQ(s.split->Report()["share"], "Preparing blocks for this GPU (3 of 12)");
}

TEST(Split, ReportOfFailuresAndTheLog) {
  Stage s;
  std::string log = s.dir.path + "/data/split/split.log";
  ASSERT_TRUE(makeDirs(dirName(log), 0755).ok());
  std::string lots;
  // About 1.8 MB of lines, far more than a report carries.
  for (int i = 0; i < 100000; i++) lots += "engine line " + std::to_string(i) + "\n";
  ASSERT_TRUE(writeFile(log, lots + "last words at /home/alice/model.gguf\n\n", 0600).ok());
  struct Case {
    // The two rows sit on either side of half an hour: a failure 29 minutes old is reported with
    // its log, one 31 minutes old is not.
    int64_t agoMin;
    bool failed, withLog;
  } cases[] = {{29, true, true}, {31, false, false}};
  for (auto& c : cases) {
    s.split->failedAt = unixNow() - c.agoMin * 60;
    json r = s.split->Report();
    EXPECT_EQ(r.contains("failedAt"), c.failed) << c.agoMin;
    EXPECT_EQ(r.contains("log"), c.withLog) << c.agoMin;
    if (!c.withLog) continue;
    std::string l = r["log"];
    EXPECT_TRUE(startsWith(l, "…")) << l.substr(0, 40);
    EXPECT_TRUE(endsWith(l, "last words at /home/…/model.gguf"));
    // The last 4000 bytes are cut out first and masked afterwards. "…" is three bytes in UTF-8, so
    // the size is 3 for the leading mark + 4000 - 5 for the name + 3 for its mask = 4001.
    EXPECT_EQ(l.size(), std::string("…").size() + 4000 - std::string("alice").size() + std::string("…").size());
  }
  ASSERT_TRUE(removeAll(log).ok());
  // A recent failure with no log file is still reported, just without the log.
  s.split->failedAt = unixNow();
  json r = s.split->Report();
  EXPECT_TRUE(r.contains("failedAt"));
  EXPECT_FALSE(r.contains("log"));

  // The status and the GPU refusal leave without user names or the home folder.
  ScopedEnv home("HOME", std::string("/srv/members/carol"));
  // Another user's folder keeps its path and loses the name, while a path below this process's
  // HOME is shortened to "~".
  s.split->hooks.vidLoomHeld = [] { return std::string("removed by security software: /home/bob/vidloom"); };
  s.split->hooks.gpuRefusedWhy = [](const std::string&) { return std::string("/srv/members/carol/x: refused"); };
  s.split->Reload();
  r = s.split->Report();
  EXPECT_EQ(r["status"], "error: removed by security software: /home/…/vidloom");
  EXPECT_EQ(r["kelpdGpuRefused"], "~/x: refused");

  // Block sizes of this machine's backend, and the ONNX files on disk.
  backendFacts f;
  f.platform = "linux/amd64";
  f.hasGPU = true;
  f.gpuVendor = "NVIDIA";
  s.split->hooks.facts = [f] { return f; };
  s.split->noteBlockMB("ltx-video-2b", R"(INFO
{"blocks":"all","blockMB":{"dit":{"cuda":80,"cpu":300}}})");
  // Output without a have line records nothing, so this model does not appear in the report below.
  s.split->noteBlockMB("ltx-video-13b", "no have line");
  std::string onnx = s.split->modelsDir() + "/ltx-video-2b/onnx/sub";
  ASSERT_TRUE(makeDirs(onnx, 0755).ok());
  // 1572864 bytes are 1.5 times 1048576, hence 1.5 MB. The file lies one folder deeper, so
  // subfolders have to be counted too.
  ASSERT_TRUE(writeFile(onnx + "/a.bin", std::string(1572864, 'x'), 0644).ok());
  r = s.split->Report();
  // The report gives the size for this machine's backend only: 80 for cuda, without the 300 for
  // the cpu.
  EXPECT_EQ(r["blockMB"], json({{"ltx-video-2b", {{"dit", 80}}}}));
  EXPECT_EQ(r["onnxMB"], json({{"ltx-video-2b", 1.5}}));
  EXPECT_EQ(r["backend"], "cuda");
}

}  // namespace
}  // namespace q
