// Block files of the Python-worker path: what counts as one, which the disk check prunes,
// the marker left behind, and the daily sweep of stale split files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/util.h"
#include "config.h"
#include "log_lines.h"
#include "mounts.h"
#include "split.h"
#include "split_rig.h"
#include "splitprune.h"
#include "splitsweep.h"
#include "testutil.h"

namespace q {
namespace {

using namespace std::chrono;

// Sets both file times a whole number of hours back. AT_SYMLINK_NOFOLLOW stamps a link itself and
// leaves its target's times alone. Call it after the last write to the path, since writing makes
// the file look fresh again.
void age(const std::string& path, int hoursAgo) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - hoursAgo * 3600;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The block range is half-open: 0 and 2 plan blocks 0 and 1. The marker text, by contrast, has
// inclusive ends.
PlanItem item(const std::string& model, const std::string& role, int a, int b) {
  PlanItem it;
  it.model = model;
  it.role = role;
  it.blockStart = a;
  it.blockEnd = b;
  return it;
}

// A Split on a temporary store whose plan and disk figures are plain fields. The hooks read them
// on each call, so a test can change them between two steps. The store is declared before the
// split, which is built on it, and so outlives it.
struct PruneRig {
  TempDir dir;
  ScopedEnv models{"QUORLIN_SPLIT_MODELS", std::nullopt};
  std::unique_ptr<Store> store;
  std::unique_ptr<Split> split;
  std::mutex mu;
  std::vector<PlanItem> plan;
  // Second half of what the items hook returns; false stands for a plan that has not arrived,
  // which is different from an empty plan.
  bool got = true;
  // In GB. A 200 GB disk has a margin of 30, so the default 20 free counts as short and a test
  // sets 50 to have room.
  int64_t free = 20, total = 200;
  std::string S = dir.path + "/data/split";
  std::string M = S + "/models";

  // The long default keeps the controller's own first sweep out of the tests that call the sweep
  // by hand; the last test passes a short one.
  explicit PruneRig(Duration sweepFirst = Duration(600000)) {
    auto st = Store::open(dir.path + "/data");
    store = std::move(st.value());
    SplitOptions o;
    o.sweepFirst = sweepFirst;
    split = std::make_unique<Split>(rigHooks(*store), o);
    split->hooks.items = [this]() -> std::pair<std::vector<PlanItem>, bool> {
      std::lock_guard lk(mu);
      return {plan, got};
    };
    split->hooks.diskFreeGB = [this](const std::string&) { return free; };
    split->hooks.diskTotalGB = [this](const std::string&) { return total; };
  }
  // Writes a small block file and ages it last, because the write resets its times. The fp8 folder
  // matches the "@fp8" ending of the markers. The checks are EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  std::string block(const std::string& model, const std::string& name, int hoursAgo) {
    std::string p = M + "/" + model + "/fp8/blocks/" + name;
    EXPECT_TRUE(makeDirs(dirName(p), 0755).ok());
    EXPECT_TRUE(writeFile(p, "weights", 0644).ok());
    age(p, hoursAgo);
    return p;
  }
};

TEST(SplitPrune, WhatIsABlockFile) {
  // A block file lies exactly at model/folder/blocks/stack-number.safetensors, one folder more or
  // less is refused. The last dash splits the name, so a-b-3 is block 3 of stack a-b, and 07 reads
  // as 7. The names vae, rest and text are refused even with a number.
  struct Case {
    std::string rel;
    bool ok;
    std::string stack;
    long long block;
  } cases[] = {{"m/x/blocks/dit-7.safetensors", true, "dit", 7},
               {"m/x/blocks/dit-07.safetensors", true, "dit", 7},
               {"m/x/blocks/a-b-3.safetensors", true, "a-b", 3},
               {"m/x/blocks/vae-0.safetensors", false, "", 0},
               {"m/x/blocks/rest-3.safetensors", false, "", 0},
               {"m/x/blocks/text-1.safetensors", false, "", 0},
               {"m/x/blocks/dit.safetensors", false, "", 0},
               {"m/x/blocks/-1.safetensors", false, "", 0},
               {"m/x/blocks/dit-1x.safetensors", false, "", 0},
               {"m/x/blocks/dit-1.safetensors.part", false, "", 0},
               {"m/blocks/dit-1.safetensors", false, "", 0},
               {"m/x/y/blocks/dit-1.safetensors", false, "", 0},
               {"m/x/other/dit-1.safetensors", false, "", 0}};
  for (const auto& c : cases) {
    std::string model, stack;
    long long b = -1;
    EXPECT_EQ(parseBlockFile("/M", "/M/" + c.rel, &model, &stack, &b), c.ok) << c.rel;
    if (c.ok) {
      EXPECT_EQ(model, "m");
      EXPECT_EQ(stack, c.stack) << c.rel;
      EXPECT_EQ(b, c.block) << c.rel;
    }
  }
  EXPECT_FALSE(parseBlockFile("/M", "/N/m/x/blocks/dit-1.safetensors", nullptr, nullptr, nullptr));
  // The margin is not a fixed share of the disk: a quarter of the size still asks for a third of
  // the margin.
  EXPECT_EQ(pruneMargin(200), 30);
  EXPECT_EQ(pruneMargin(50), 10);

  std::vector<blockFile> files;
  // Out of order and with 2 twice, on purpose: the blocks must come out sorted, merged into runs
  // and without the duplicate. Block 3 belongs to another model; if it leaked in, the first run
  // would read 0-3.
  for (long long n : {8, 0, 1, 2, 5, 7, 2}) files.push_back({"", "m", "dit", n, 1, {}});
  files.push_back({"", "other", "dit", 3, 1, {}});
  EXPECT_EQ(heldFromFiles(files, "m", "fp8"), "dit=0-2,5-5,7-8@fp8");
  EXPECT_EQ(heldFromFiles(files, "gone", "fp8"), "none=");

  auto now = system_clock::now();
  // A part or hold item protects the blocks in its range, here 0, 1 and 4 of m. An empty range, as
  // for w and v, protects the whole model. A keep item protects no block file, so k stays open to
  // pruning.
  plannedBlocks planned = plannedFrom({item("m", "part", 0, 2), item("m", "hold", 4, 5), item("w", "head", 0, 0),
                                       item("v", "part", 0, 0), item("k", "keep", 0, 9)});
  // Left over are b, g and h: a and c are planned, d was used 23 hours ago, and e and f belong to
  // models planned with an empty range. The longest unused come first, so g and h at 50 hours
  // precede b at 30.
  std::vector<blockFile> pool = {{"a", "m", "dit", 1, 1, now - hours(100)}, {"b", "m", "dit", 3, 1, now - hours(30)},
                                 {"c", "m", "dit", 4, 1, now - hours(100)}, {"d", "m", "dit", 5, 1, now - hours(23)},
                                 {"e", "w", "dit", 9, 1, now - hours(100)}, {"f", "v", "dit", 9, 1, now - hours(100)},
                                 {"g", "k", "dit", 0, 1, now - hours(50)},  {"h", "m", "dit", 6, 1, now - hours(50)}};
  std::vector<std::string> order;
  for (const auto& c : pruneCandidates(pool, planned, now)) order.push_back(c.path);
  EXPECT_EQ(order, (std::vector<std::string>{"g", "h", "b"}));
}

// Pruning removes exactly the unplanned block files unused for a day, rewrites the marker
// from the blocks the share had proved, and never touches anything else.
TEST(SplitPrune, RemovesExactlyTheUnplannedBlockFiles) {
  PruneRig r;
  r.plan = {item("ltx-video-2b", "part", 0, 2)};
  std::string planned0 = r.block("ltx-video-2b", "dit-0.safetensors", 200);
  std::string planned1 = r.block("ltx-video-2b", "dit-1.safetensors", 200);
  std::string old2 = r.block("ltx-video-2b", "dit-2.safetensors", 100);
  std::string old3 = r.block("ltx-video-2b", "dit-3.safetensors", 50);
  // Freshly written and no block file by its own name, yet it must go together with the block file
  // it belongs to.
  ASSERT_TRUE(writeFile(old3 + ".part", "half", 0644).ok());
  std::string recent4 = r.block("ltx-video-2b", "dit-4.safetensors", 23);
  std::string used5 = r.block("ltx-video-2b", "dit-5.safetensors", 300);  // recorded use 1 h ago
  std::string unproved6 = r.block("ltx-video-2b", "dit-6.safetensors", 2);
  std::string parts = r.block("ltx-video-2b", "vae-0.safetensors", 300);
  std::string other = r.block("ltx-video-2b", "notes.txt", 300);
  // A link that leads out of the models folder is no block file of ours.
  std::string outside = r.dir.path + "/precious.safetensors";
  ASSERT_TRUE(writeFile(outside, "keep me", 0644).ok());
  std::string link = r.M + "/ltx-video-2b/fp8/blocks/dit-9.safetensors";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  age(link, 300);
  ASSERT_TRUE(writeFile(r.S + "/.model-ltx-video-2b", "dit=0-5@fp8", 0644).ok());
  // The use table maps model, then block number as a string, to Unix seconds. This entry has to
  // outweigh the file's own age of 300 hours.
  int64_t hourAgo = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - 3600;
  ASSERT_TRUE(writeFile(r.split->usePath(), json({{"ltx-video-2b", {{"5", hourAgo}}}}).dump(), 0644).ok());

  // Enough room: nothing goes.
  r.free = 50;
  r.split->prune(0);
  EXPECT_FALSE(r.split->diskShort.load());
  EXPECT_TRUE(fileExists(old2));

  // Short: every candidate goes (they free almost nothing) and the disk stays short.
  r.free = 20;
  // The hook keeps answering 20 whatever is deleted, so pruning never reaches the margin and works
  // through the whole candidate list.
  r.split->prune(0);
  EXPECT_TRUE(r.split->diskShort.load());
  for (const auto& gone : {old2, old3, old3 + ".part"}) EXPECT_FALSE(fileExists(gone)) << gone;
  for (const auto& kept : {planned0, planned1, recent4, used5, unproved6, parts, other, outside})
    EXPECT_TRUE(fileExists(kept)) << kept;
  EXPECT_EQ(*readFile(outside), "keep me");
  // The old marker proved 0 to 5; without the removed 2 and 3 that leaves 0-1 and 4-5. Block 6 is
  // still on disk but was never proved, so the rewrite must not add it.
  EXPECT_EQ(r.split->heldBlocks("ltx-video-2b"), "dit=0-1,4-5@fp8");
}

TEST(SplitPrune, DamagedUseTableCountsAsEmptyAndPlannedBlocksAreStamped) {
  // An empty file, a null, a wrong type below the model, an array and bytes that are no JSON. The
  // last string needs its explicit length because it starts with a zero byte.
  for (std::string damaged : std::vector<std::string>{"", "null", "{\"ltx-video-2b\": 7}", "[1,2]", std::string("\x00\xff{", 3)}) {
    PruneRig r;
    std::string f = r.block("ltx-video-2b", "dit-0.safetensors", 100);
    ASSERT_TRUE(writeFile(r.split->usePath(), damaged, 0644).ok());
    ASSERT_EQ(r.split->blockFiles().size(), 1u);
    r.split->notePlanned({item("ltx-video-2b", "part", 0, 1)});
    json use = r.split->loadUse();
    ASSERT_TRUE(use["ltx-video-2b"]["0"].is_number()) << damaged;
    // Stamped now, the file is no candidate even once the plan drops it.
    r.plan = {};
    // The file is 100 hours old, unplanned and the disk is short, so only the stamp from
    // notePlanned can save it.
    r.split->prune(0);
    EXPECT_TRUE(fileExists(f));
  }
}

TEST(SplitSweep, RemovesStaleSplitFilesOnly) {
  // The same table drives the bare rule and then a real folder. Of the two .vidloom names one goes
  // at any age and the other stays at any age listed; archives and .tmp files go after a day, and
  // a folder stays whatever its name.
  struct Entry {
    std::string name;
    bool file;
    int hoursAgo;
    bool goes;
  } entries[] = {{".vidloom-47", true, 0, true},  {".vidloom-48", true, 900, false}, {"old.tgz", true, 25, true},
                 {"new.tgz", true, 23, false},    {"x.tar.gz", true, 30, true},      {"w.tmp", true, 30, true},
                 {"keep.json", true, 900, false}, {"dir.tgz", false, 900, false}};
  for (const auto& e : entries)
    EXPECT_EQ(sweepsEntry(e.name, e.file, hours(e.hoursAgo) + minutes(1)), e.goes) << e.name;

  PruneRig r;
  ASSERT_TRUE(makeDirs(r.S, 0755).ok());
  for (const auto& e : entries) {
    std::string p = r.S + "/" + e.name;
    if (e.file) ASSERT_TRUE(writeFile(p, "x", 0644).ok());
    else ASSERT_TRUE(makeDirs(p + "/inner", 0755).ok());
    // Last, because creating the inner folder refreshes the time of the folder around it.
    age(p, e.hoursAgo);
  }
  // Models: 13b unplanned and unused for 8 days goes with its markers; 2b is planned;
  // 13b-098 has no marker at all (never used) and goes.
  for (std::string m : splitModels) ASSERT_TRUE(makeDirs(r.M + "/" + m + "/x", 0755).ok());
  ASSERT_TRUE(writeFile(r.S + "/.model-ltx-video-13b", "dit=0-3", 0644).ok());
  // Left at its fresh time: it must go because its model goes, not because of its own age.
  ASSERT_TRUE(writeFile(r.S + "/.model-ltx-video-13b-parts", "", 0644).ok());
  age(r.S + "/.model-ltx-video-13b", 24 * 8);
  ASSERT_TRUE(writeFile(r.S + "/.model-ltx-video-2b", "dit=0-3", 0644).ok());
  // Far older than the marker of 13b, so only the plan can be what keeps this model.
  age(r.S + "/.model-ltx-video-2b", 24 * 30);
  // Partial downloads go by their own age even inside a planned model: 47 hours stays, 49 goes.
  std::string part47 = r.M + "/ltx-video-2b/x/a.part", part49 = r.M + "/ltx-video-2b/x/b.part";
  ASSERT_TRUE(writeFile(part47, "x", 0644).ok());
  ASSERT_TRUE(writeFile(part49, "x", 0644).ok());
  age(part47, 47);
  age(part49, 49);
  r.plan = {item("ltx-video-2b", "keep", 0, 0)};

  // A video job running, or no plan yet: nothing is swept.
  r.split->busy_ = 1;
  r.split->sweepResidue(system_clock::now());
  EXPECT_TRUE(fileExists(r.S + "/.vidloom-47"));
  r.split->busy_ = 0;
  r.got = false;
  r.split->sweepResidue(system_clock::now());
  EXPECT_TRUE(fileExists(r.S + "/.vidloom-47"));
  r.got = true;
  r.split->sweepResidue(system_clock::now());
  for (const auto& e : entries) EXPECT_EQ(fileExists(r.S + "/" + e.name), !e.goes) << e.name;
  EXPECT_TRUE(isDir(r.M + "/ltx-video-2b"));
  EXPECT_FALSE(isDir(r.M + "/ltx-video-13b"));
  EXPECT_FALSE(isDir(r.M + "/ltx-video-13b-098"));
  EXPECT_FALSE(fileExists(r.S + "/.model-ltx-video-13b"));
  EXPECT_FALSE(fileExists(r.S + "/.model-ltx-video-13b-parts"));
  EXPECT_TRUE(fileExists(r.S + "/.model-ltx-video-2b"));
  EXPECT_TRUE(fileExists(part47));
  EXPECT_FALSE(fileExists(part49));
}

// What is mounted in the models folder, or reached through a link, is not the node's: the sweep
// leaves its stale partial downloads and the disk check its block files, and the sweep says what
// it left. Without the mount-root mark the mount table is read once for the sweep.
TEST(SplitSweep, LeavesWhatIsMountedOrLinkedInTheModelsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  for (bool table : {false, true}) {
    for (auto kind : {Mounted::folder, Mounted::file, Mounted::tmpfs}) {
      SCOPED_TRACE(std::string(Mounted::kKinds[kind]) + (table ? ", by the mount table" : ""));
      PruneRig r;
      // The keep item with its empty range holds the model's folder against the sweep but protects
      // no block file, so the disk check may still take the model's own block.
      r.plan = {item("ltx-video-2b", "keep", 0, 0)};
      std::string m = r.M + "/ltx-video-2b", outside = r.dir.path + "/outside";
      // 49 hours is past both limits, the day for block files and the longer one for partial
      // downloads.
      std::string own = r.block("ltx-video-2b", "dit-0.safetensors", 49);
      ASSERT_TRUE(writeFile(m + "/own.part", "x", 0644).ok());
      age(m + "/own.part", 49);
      ASSERT_TRUE(makeDirs(outside + "/blocks", 0755).ok());
      for (const char* f : {"/old.part", "/blocks/dit-1.safetensors"}) {
        ASSERT_TRUE(writeFile(outside + f, "theirs", 0644).ok());
        age(outside + f, 49);
      }
      ASSERT_EQ(::symlink(outside.c_str(), (m + "/linked").c_str()), 0);
      std::string at = kind == Mounted::file ? m + "/fp8/theirs.part" : m + "/mounted";
      Mounted mnt(kind, at, r.dir.path);
      if (!mnt.mounted) GTEST_SKIP() << "can't mount here: " << mnt.why;
      // The first two lie behind the link and are already written; whatever follows lies on the
      // mount, which is why the writing loop below starts at 2.
      std::vector<std::string> theirs = {outside + "/old.part", outside + "/blocks/dit-1.safetensors"};
      if (kind == Mounted::file) {
        theirs.push_back(at);
      } else {
        // Made only after mounting, so that the files land on the mount and are not hidden beneath
        // it.
        ASSERT_TRUE(makeDirs(at + "/blocks", 0755).ok());
        for (const char* f : {"/old.part", "/blocks/dit-2.safetensors"}) theirs.push_back(at + f);
      }
      for (size_t i = 2; i < theirs.size() && kind != Mounted::file; i++)
        ASSERT_TRUE(writeFile(theirs[i], "theirs", 0644).ok());
      for (const auto& f : theirs) age(f, 49);
      std::optional<TableOnly> probe;
      if (table) probe.emplace(true);
      LogLines log;
      r.split->sweepResidue(system_clock::now());
      if (table) {
        // Checked before prune runs, so the count is the sweep's alone.
        EXPECT_EQ(TableOnly::reads.load(), 1);
      }
      r.split->prune(0);
      // The node's own stale files next to the mount do go, one by the sweep and one by the disk
      // check, which shows that the others were spared for where they lie and not because nothing
      // ran.
      EXPECT_FALSE(fileExists(m + "/own.part"));
      EXPECT_FALSE(fileExists(own));
      for (const auto& f : theirs) EXPECT_TRUE(fileExists(f)) << f;
      EXPECT_TRUE(mnt.intact());
      EXPECT_TRUE(log.has("split: the sweep of " + r.M + " left 1 entry (" + at +
                          ": something is mounted there; left in place)"))
          << log.all();
    }
  }
}

// Without the mount-root mark and with a mount table that cannot be read, the sweep cannot tell
// the node's files from what may be mounted: it removes nothing below the models folder and
// says so.
TEST(SplitSweep, AnUnreadableMountTableKeepsEverything) {
  PruneRig r;
  r.plan = {item("ltx-video-2b", "keep", 0, 0)};
  std::string part = r.M + "/ltx-video-2b/x/old.part";
  ASSERT_TRUE(makeDirs(dirName(part), 0755).ok());
  ASSERT_TRUE(writeFile(part, "x", 0644).ok());
  age(part, 49);
  TableOnly probe(false);
  LogLines log;
  r.split->sweepResidue(system_clock::now());
  EXPECT_TRUE(fileExists(part));
  // One failed read settles it for the whole sweep.
  EXPECT_EQ(TableOnly::reads.load(), 1);
  // The entry named is the model's folder, not the partial file: the sweep stops at the first
  // level and does not look inside.
  EXPECT_TRUE(log.has("split: the sweep of " + r.M + " left 1 entry (" + r.M +
                      "/ltx-video-2b: something may be mounted there (the mount table cannot be read); left in "
                      "place)"))
      << log.all();
}

TEST(SplitSweep, TheControllerStartsItsSweep) {
  PruneRig r(Duration(50));
  // From here the controller sweeps by itself after the short delay, so the test waits for the
  // result. The plan is empty but counts as received, which is enough for a sweep.
  r.split->Reload();
  ASSERT_TRUE(makeDirs(r.S, 0755).ok());
  ASSERT_TRUE(writeFile(r.S + "/.vidloom-47", "", 0644).ok());
  EXPECT_TRUE(eventually([&] { return !fileExists(r.S + "/.vidloom-47"); }));
}

}  // namespace
}  // namespace q
