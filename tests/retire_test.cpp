/*
 * These tests build small data folders in a temporary directory, run the clean-up and model-cache
 * code on them, and compare what is left on disk with an exact expected tree. The helpers write
 * files, give them an age and capture log lines, and ages count back from the one instant kNow,
 * which is also handed to the code under test. The last test instead starts the real binary twice
 * on one data folder against a fake service and follows its progress through its log file. Its
 * second start relies on the files, history and log that the first one left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "fakes/fake_service.h"
#include "inventory.h"
#include "mounts.h"
#include "plan.h"
#include "retire.h"
#include "desktop_proc.h"
#include "testutil.h"

namespace q {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Taken once, so that an age set by aged() and the time passed to retireOld or cacheEvictWith come
// from the same instant. A slow run therefore can't push a 23-hour-old file over a limit.
const WallTime kNow = std::chrono::system_clock::now();

// Creates the parent folders too, so one call can lay out a whole subtree. A failed ASSERT here
// returns from this helper only; the calling test goes on. The default body is one byte, which the
// byte totals below count on.
void put(const std::string& path, const std::string& body = "x") {
  ASSERT_TRUE(makeDirs(dirName(path), 0755).ok());
  ASSERT_TRUE(writeFile(path, body, 0644).ok());
}

// A file of size bytes that takes no disk (a hole).
void sparse(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending an empty file with ftruncate sets its length without writing data, so a 50 GiB model
  // can be simulated on a small disk.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW makes the call age a link itself
// and not the file it points at.
void aged(const std::string& path, std::chrono::seconds age) {
  // The instant is taken as nanoseconds and then split for timespec: the quotient by 1000000000 is
  // the seconds, the remainder the nanoseconds.
  auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((kNow - age).time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = time_t(t / 1000000000);
  ts[0].tv_nsec = ts[1].tv_nsec = long(t % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every path below root, relative, links not followed.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  // Folders are listed as entries of their own, so an expected set needs "engines" as well as what
  // lies in it. A link to a folder shows up as a single entry.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

// Lines of `size` bytes in total, each "line N ...\n".
std::string logText(size_t size) {
  std::string s;
  // Adds whole lines until the size is reached, so the text can run over by part of a line;
  // callers that need an exact size cut it. The rising number makes each line different, and the
  // same size gives the same text again, so tests can rebuild it to compare.
  for (int i = 0; s.size() < size; i++) s += "2026/12/15 10:00:00 line " + std::to_string(i) + " of the log\n";
  return s;
}

// Runs fn with the log diverted into a vector. The sink refers to the local vector, so it has to
// be taken off again before the function returns.
std::vector<std::string> captureLog(const std::function<void()>& fn) {
  std::vector<std::string> lines;
  // Drops the first 20 characters, the width of a stamp such as "2026/12/15 10:00:00 ". A line
  // shorter than that would make substr throw.
  setLogSink([&](const std::string& l) { lines.push_back(l.substr(20)); });
  fn();
  setLogSink(nullptr);
  return lines;
}

bool anyHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// One data folder as a long-used install leaves it, and the outside files it links to.
TEST(Retire, ADataFolderKeepsOnlyWhatThisVersionUses) {
  ::TempDir t;
  // The outside folder is a sibling of data: tree(data) doesn't list it, and it goes away with the
  // same temporary folder.
  std::string data = t.path + "/data", out = t.path + "/outside";
  put(out + "/engine/llama-server", "outside engine");
  put(out + "/model.gguf", "outside model");
  std::string bigLog = logText(6 << 20);
  put(out + "/elsewhere.log", bigLog);

  std::string e = data + "/engines/";
  // The bodies of 1000 and 500 bytes here and of 300 among the models give the freed-bytes check
  // below its known sum.
  put(e + "llama-b12247/llama-server", std::string(1000, 'l'));
  put(e + "sd-cuda-master-1080-a3f46b6-r2/sd", std::string(500, 's'));
  put(e + "pins-llama-b12247.json");
  // Only the 39 files are expected to stay among these numbered kelpd entries. The pins for 40 go
  // although the number is higher, so being newer doesn't save an entry. kelpd-img-8 shares the
  // "kelpd-" prefix and must not be swept up with them.
  put(e + "kelpd-39-bundle/files/kelpd");
  put(e + "pins-kelpd-39.json");
  put(e + "kelpd-38-bundle/files/kelpd");
  put(e + "pins-kelpd-40.json");
  put(e + "kelpd-img-8-bundle/files/kelpd-img");
  put(e + "vidloom.files.json");
  put(e + "vidloom.files.v2.json");
  put(e + "llama.reinstalled", "\x01\xff garbage");
  put(e + "stale.part");
  // The two .part files bracket the age limit for leftovers: 25 hours goes, 23 hours stays.
  aged(e + "stale.part", 25h);
  put(e + "recent.part");
  aged(e + "recent.part", 23h);
  // A link to a folder has to be removed as a link. Descending into it would delete the engine
  // outside, which the check of tree(out) would show.
  fs::create_directory_symlink(out + "/engine", e + "llama-linked");

  std::string m = data + "/models/";
  for (auto* n : {"qwen2.5-0.5b-instruct-q4_k_m.gguf", "qwen2.5-0.5b-instruct-q4_k_m.gguf.ok",
                  "qwen2.5-0.5b-instruct-q4_k_m.gguf.part"})
    put(m + n);
  // The keys at the front of the names decide: aaaa... is in the keep set passed to retireOld,
  // bbbb... is in the .planned history, and cccc... is in neither and goes. dddd... is in neither
  // as well but has no .ok marker beside it, and stays.
  put(m + "aaaaaaaaaaaaaaaa-slice.gguf");
  put(m + "aaaaaaaaaaaaaaaa-slice.gguf.ok", "");
  put(m + "bbbbbbbbbbbbbbbb-te.safetensors");
  put(m + "bbbbbbbbbbbbbbbb-te.safetensors.ok", "");
  put(m + "cccccccccccccccc-old.gguf", std::string(300, 'c'));
  put(m + "cccccccccccccccc-old.gguf.ok", "");
  put(m + "cccccccccccccccc-fresh.gguf.part");
  put(m + "dddddddddddddddd-0123456789ab.gguf");
  put(m + "other.bin.part");
  aged(m + "other.bin.part", 25h);
  fs::create_symlink(out + "/model.gguf", m + "eeeeeeeeeeeeeeee-link.gguf");
  // The history is split at white space, not only at line ends: the second line holds two bad
  // entries, "not-a-key" and "../../x", which is why the log is expected to speak of 2.
  put(m + ".planned", "bbbbbbbbbbbbbbbb\nnot-a-key ../../x\n");

  std::string s = data + "/split/";
  put(s + "python/bin/python3");
  put(s + "worker/vl/__init__.py");
  for (auto* n : {"worker.tgz", ".selftest-48-cpu.json", ".packages-ok", "block-use.json", ".model-ltx-video-2b",
                  "vidloom", ".vidloom-48"})
    put(s + n);
  put(s + "split.log", logText(6 << 20));
  put(s + "old.part");
  aged(s + "old.part", 25h);

  put(data + "/buddy.bak-20261201");
  put(data + "/buddy.json");
  // The node's own log is a link to a 6 MiB file outside, long enough to be cut if it were a plain
  // file.
  fs::create_symlink(out + "/elsewhere.log", data + "/quorlin.log");

  // The inode number is noted before the run, to tell afterwards a replaced file from one
  // shortened in place.
  struct stat before;
  ASSERT_EQ(::stat((s + "split.log").c_str(), &before), 0);
  retireRun r;
  auto lines = captureLog([&] {
    r = retireOld(data, kKeptKelpd, {"aaaaaaaaaaaaaaaa"}, kNow, Catalogue::builtin());
  });

  // Comparing vectors fixes the order too: sorted names within engines, models and split, then the
  // old backup, then the aged .part files of engines and split. A folder such as split/python is
  // reported once, not file by file.
  EXPECT_EQ(r.removed, (std::vector<std::string>{
                           "engines/kelpd-38-bundle",
                           "engines/llama-b12247",
                           "engines/llama-linked",
                           "engines/pins-kelpd-40.json",
                           "engines/pins-llama-b12247.json",
                           "engines/sd-cuda-master-1080-a3f46b6-r2",
                           "engines/vidloom.files.json",
                           "models/cccccccccccccccc-fresh.gguf.part",
                           "models/cccccccccccccccc-old.gguf",
                           "models/cccccccccccccccc-old.gguf.ok",
                           "models/eeeeeeeeeeeeeeee-link.gguf",
                           "models/other.bin.part",
                           "models/qwen2.5-0.5b-instruct-q4_k_m.gguf",
                           "models/qwen2.5-0.5b-instruct-q4_k_m.gguf.ok",
                           "models/qwen2.5-0.5b-instruct-q4_k_m.gguf.part",
                           "split/.model-ltx-video-2b",
                           "split/.packages-ok",
                           "split/.selftest-48-cpu.json",
                           "split/block-use.json",
                           "split/python",
                           "split/worker",
                           "split/worker.tgz",
                           "buddy.bak-20261201",
                           "engines/stale.part",
                           "split/old.part",
                       }));
  // Bytes of our own files only: a link counts nothing of what it points at.
  int64_t ownBytes = 1000 + 500 + 300;
  // Besides the three sized files, the plain files removed hold one byte or none, hence the slack
  // of 100. The roughly 5 MiB cut from split.log are not in this number, so trimming doesn't count
  // as bytes freed.
  EXPECT_GE(r.bytes, ownBytes);
  EXPECT_LT(r.bytes, ownBytes + 100);

  EXPECT_EQ(tree(data), (std::set<std::string>{
                            "buddy.json",
                            "engines",
                            "engines/kelpd-39-bundle",
                            "engines/kelpd-39-bundle/files",
                            "engines/kelpd-39-bundle/files/kelpd",
                            "engines/kelpd-img-8-bundle",
                            "engines/kelpd-img-8-bundle/files",
                            "engines/kelpd-img-8-bundle/files/kelpd-img",
                            "engines/llama.reinstalled",
                            "engines/pins-kelpd-39.json",
                            "engines/recent.part",
                            "engines/vidloom.files.v2.json",
                            "models",
                            "models/.planned",
                            "models/aaaaaaaaaaaaaaaa-slice.gguf",
                            "models/aaaaaaaaaaaaaaaa-slice.gguf.ok",
                            "models/bbbbbbbbbbbbbbbb-te.safetensors",
                            "models/bbbbbbbbbbbbbbbb-te.safetensors.ok",
                            "models/dddddddddddddddd-0123456789ab.gguf",
                            "quorlin.log",
                            "split",
                            "split/.vidloom-48",
                            "split/split.log",
                            "split/vidloom",
                        }));
  EXPECT_EQ(tree(out), (std::set<std::string>{"elsewhere.log", "engine", "engine/llama-server", "model.gguf"}));
  EXPECT_EQ(readFile(out + "/engine/llama-server").valueOr(""), "outside engine");
  EXPECT_EQ(readFile(out + "/elsewhere.log", 8u << 20).valueOr(""), bigLog);

  // The split log: cut to its last MiB from a line start, a new file put in place whole.
  EXPECT_EQ(r.trimmed, std::vector<std::string>{"split/split.log"});
  std::string cut = readFile(s + "split.log", 8u << 20).valueOr("");
  std::string whole = logText(6 << 20);
  EXPECT_LE(cut.size(), size_t(1 << 20));
  // The cut falls inside a line, and the rest of that line is dropped. Lines here are 37
  // characters plus the digits of their number, so the loss stays well under 200 bytes.
  EXPECT_GT(cut.size(), size_t(1 << 20) - 200);
  EXPECT_TRUE(startsWith(cut, "2026/12/15 10:00:00 line ")) << cut.substr(0, 40);
  EXPECT_TRUE(endsWith(whole, cut));
  struct stat after;
  ASSERT_EQ(::stat((s + "split.log").c_str(), &after), 0);
  // A different inode shows that a new file took the old one's place. Its mode is 0600, whereas
  // put() had asked for 0644.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);

  EXPECT_TRUE(anyHas(lines, "quorlin.log is a link; not trimming it")) << join(lines, "");
  EXPECT_TRUE(anyHas(lines, "model cache: 2 entries of " + m + ".planned are not file keys; ignored")) << join(lines, "");

  // A second run finds nothing more to do.
  retireRun again = retireOld(data, kKeptKelpd, {"aaaaaaaaaaaaaaaa"}, kNow, Catalogue::builtin());
  EXPECT_TRUE(again.removed.empty());
  EXPECT_EQ(again.bytes, 0);
}

// While the split item runs on the Python worker, its entries stay; a history that cannot be
// read keeps every model-cache file.
TEST(Retire, WhatAPythonStageAndAnUnreadableHistoryKeep) {
  ::TempDir t;
  std::string data = t.path;
  std::string s = data + "/split/";
  put(s + "python/bin/python3");
  put(s + "worker/vl/__init__.py");
  for (auto* n : {"worker.tgz", "tmp/x", ".selftest-48-cpu.json", ".packages-ok", "block-use.json", ".torch-cpu"})
    put(s + n);
  put(data + "/models/cccccccccccccccc-old.gguf");
  put(data + "/models/cccccccccccccccc-old.gguf.ok");
  // A folder in place of the history file makes reading it fail even for root, which taking away
  // permissions would not do.
  ASSERT_TRUE(makeDirs(data + "/models/.planned", 0755).ok());
  RetireFlags f;
  f.pythonPath = true;
  retireRun r = retireOld(data, kKeptKelpd, {}, kNow, Catalogue::builtin(), f);
  // With pythonPath set, only the scratch folder and the worker archive go. In the first test,
  // without the flag, python, worker and the marker files were removed as well.
  EXPECT_EQ(r.removed, (std::vector<std::string>{"split/tmp", "split/worker.tgz"}));
  EXPECT_TRUE(fileExists(data + "/models/cccccccccccccccc-old.gguf"));
}

// What is mounted in a folder the loop retires is not the node's: it stays, its bytes are not
// counted as freed, and the log says where it is.
TEST(Retire, WhatIsMountedInARetiredFolderStaysAndIsSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  for (auto kind : {Mounted::folder, Mounted::tmpfs}) {
    SCOPED_TRACE(Mounted::kKinds[kind]);
    ::TempDir t;
    std::string data = t.path + "/data", at = data + "/split/tmp/m";
    put(data + "/split/tmp/own");
    // Declared after the temporary folder, so it is destroyed before the folder that holds its
    // mount point.
    Mounted m(kind, at, t.path);
    if (!m.mounted) GTEST_SKIP() << "can't mount here: " << m.why;
    retireRun r;
    auto lines = captureLog([&] { r = retireOld(data, kKeptKelpd, {}, kNow, Catalogue::builtin(), RetireFlags{}); });
    // A folder that could only be cleared in part is neither listed as removed nor counted: bytes
    // stays 0 although the node's own one-byte file in it is gone.
    EXPECT_EQ(std::count(r.removed.begin(), r.removed.end(), "split/tmp"), 0);
    EXPECT_EQ(r.bytes, 0);
    EXPECT_FALSE(fileExists(data + "/split/tmp/own"));
    EXPECT_TRUE(m.intact());
    EXPECT_TRUE(anyHas(lines, "clean-up: remove " + at + ": something is mounted there; left in place"));
  }
}

TEST(Retire, TheEngineStoreForgetsRetiredEngines) {
  ::TempDir t;
  Engines e(t.path);
  // Keys are not matched by a piece of their text: "health:av-start:llama" contains the name of a
  // retired engine and must still survive.
  for (auto* k : {"llama", "sd", "llama-cuda", "sd-cuda", "model:sd-turbo", "model:x", "kelpd", "health:av-start:llama"})
    e.setState(k, "ready");
  e.forgetRetired();
  auto st = e.State();
  std::set<std::string> keys;
  for (auto& [k, v] : st) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"health:av-start:llama", "kelpd"}));
}

TEST(Retire, LogTrimming) {
  ::TempDir t;
  struct Case {
    std::string name;
    size_t size;
    bool cut;
  };
  // The limit itself is allowed: exactly 5 MiB stays whole and 6 MiB is cut. Size 0 stands for a
  // file that is never created, for which trimLog has to return false.
  for (const auto& c : std::vector<Case>{{"six.log", 6 << 20, true},
                                         {"four.log", 4 << 20, false},
                                         {"limit.log", 5 << 20, false},
                                         {"missing.log", 0, false}}) {
    std::string p = t.path + "/" + c.name;
    std::string text = logText(c.size);
    if (c.size) put(p, text.substr(0, c.size));
    EXPECT_EQ(trimLog(p, kLogMax, kLogKept), c.cut) << c.name;
    if (c.size && !c.cut) {
      EXPECT_EQ(readFile(p, 8u << 20).valueOr(""), text.substr(0, c.size)) << c.name;
    }
  }
  // A tail without any line end is kept as it is.
  std::string p = t.path + "/oneline.log";
  put(p, std::string(6 << 20, 'z'));
  EXPECT_TRUE(trimLog(p, kLogMax, kLogKept));
  // With no line end to move on to, the tail is the full 1 MiB. Skipping to the next line start
  // would have left nothing.
  EXPECT_EQ(fileSize(p), int64_t(1 << 20));
  EXPECT_FALSE(fileExists(p + ".trim"));
}

TEST(ModelCache, HeldAndPlannedKeys) {
  ::TempDir t;
  std::string m = t.path;
  for (int i = 0; i < 401; i++) {
    char key[17];
    // Keys run downwards from 1000 to 600, written as 16 hex digits, so files are created in the
    // reverse of the expected order and the sorted result can't come from creation order.
    snprintf(key, sizeof key, "%016x", 1000 - i);
    put(m + "/" + key + "-f.gguf");
    put(m + "/" + key + "-f.gguf.ok", "");
  }
  // The keys 1, 2 and 3 sort below 600. If one of these entries were wrongly taken as held, it
  // would come first and fail the check of front().
  put(m + "/0000000000000001-partial.gguf");  // no marker: still downloading
  put(m + "/0000000000000002-notes.txt");
  put(m + "/0000000000000002-notes.txt.ok");
  ASSERT_TRUE(makeDirs(m + "/0000000000000003-dir.gguf", 0755).ok());
  put(m + "/0000000000000003-dir.gguf.ok");
  auto held = heldFiles(m);
  ASSERT_EQ(held.size(), 400u);
  EXPECT_EQ(held.front(), "0000000000000258");  // 600: the lowest 400 of 401 in order
  EXPECT_TRUE(std::is_sorted(held.begin(), held.end()));
  EXPECT_TRUE(heldFiles(t.path + "/missing").empty());

  PlanItem a;
  a.packURL = "https://h/x.gguf";
  a.packSHA = std::string(64, 'a');
  a.leadFiles = {ModelFile{"", "u", std::string(16, 'b'), 1}, ModelFile{"", "u", "short", 1}};
  a.teFiles = {ModelFile{"", "u", std::string(64, 'c'), 1}};
  PlanItem noURL;
  noURL.packSHA = std::string(64, 'd');
  PlanItem task;
  task.task = TaskSpec{};
  task.task->files = {ModelFile{"", "u", std::string(64, 'e'), 1}};
  // Keys are the first 16 characters of a hash. "short" is too short to give one, the item without
  // a packURL adds nothing, and the files of a task are not part of this set.
  EXPECT_EQ(plannedFiles({a, noURL, task}),
            (std::set<std::string>{std::string(16, 'a'), std::string(16, 'b'), std::string(16, 'c')}));
  // The keep set differs from the planned files: it takes the pack and the task's files but leaves
  // out leadFiles and teFiles.
  EXPECT_EQ(keepSet({a, noURL, task}), (std::set<std::string>{std::string(16, 'a'), std::string(16, 'e')}));
}

TEST(ModelCache, HistoryOnlyGrows) {
  ::TempDir t;
  std::string m = t.path + "/models";
  EXPECT_EQ(loadHistory(m), std::set<std::string>{});
  // The folder doesn't exist yet, so this call has to create it. The keys are given out of order
  // and with a path among them; the file must come out sorted and without the path.
  addHistory(m, {"bbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaa", "../../etc/passwd"});
  EXPECT_EQ(readFile(m + "/.planned").valueOr(""), "aaaaaaaaaaaaaaaa\nbbbbbbbbbbbbbbbb\n");
  struct stat st;
  ASSERT_EQ(::stat((m + "/.planned").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  addHistory(m, {"aaaaaaaaaaaaaaaa"});
  struct stat again;
  ASSERT_EQ(::stat((m + "/.planned").c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);  // nothing new: not rewritten
  addHistory(m, {"cccccccccccccccc"});
  EXPECT_EQ(loadHistory(m), (std::set<std::string>{"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"}));
}

TEST(ModelCache, EvictsByScoreUntilTheFloor) {
  // The three results fit 15 percent of the argument with a lower bound of 20: 1000 gives 150,
  // while 100 would give 15 and is raised to 20.
  EXPECT_EQ(cacheFloorGB(1000), 150);
  EXPECT_EQ(cacheFloorGB(100), 20);
  EXPECT_EQ(cacheFloorGB(0), 20);

  ::TempDir t;
  std::string m = t.path;
  std::string big = m + "/1111111111111111-big.gguf", old = m + "/2222222222222222-old.gguf",
              planned = m + "/3333333333333333-planned.gguf", partial = m + "/4444444444444444-partial.gguf";
  sparse(big, int64_t(10) << 30);
  sparse(old, int64_t(1) << 30);
  sparse(planned, int64_t(50) << 30);
  sparse(partial, int64_t(50) << 30);
  // Only the .ok markers are aged, so it is their time that counts as last use. The planned file
  // is the oldest and at 50 GiB larger than the other two, so nothing but its key can save it. The
  // partial one gets no marker.
  for (auto& [f, age] : std::vector<std::pair<std::string, std::chrono::hours>>{{big, 1h}, {old, 24h}, {planned, 100h}}) {
    put(f + ".ok", "");
    aged(f + ".ok", age);
  }
  std::set<std::string> keys = {"3333333333333333"};
  // The probe sees the space that each removal frees.
  int64_t asked = 0;
  // Free space is simulated: 30 to begin with, 10 more once the big file is gone and 1 more once
  // the old one is. The real disk has no say in the result.
  auto freeGB = [&] {
    asked++;
    return 30 + (fileExists(big) ? 0 : 10) + (fileExists(old) ? 0 : 1);
  };

  EXPECT_TRUE(cacheEvictWith(m, keys, kNow, 30, freeGB).empty());  // at the floor
  struct stat st;
  ASSERT_EQ(::stat((planned + ".ok").c_str(), &st), 0);
  // The marker was set 100 hours back, so a time within the last hour shows that the call above
  // renewed it. That happens for a planned file even when nothing needs to be evicted.
  EXPECT_LT(std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime), 1h);

  // 1 GiB a day old scores 25.25, 10 GiB an hour old 20.02: the older goes first, and once
  // it brought the disk to the floor nothing else goes.
  EXPECT_EQ(cacheEvictWith(m, keys, kNow, 31, freeGB), std::vector<std::string>{"2222222222222222-old.gguf"});
  EXPECT_FALSE(fileExists(old + ".ok"));
  EXPECT_TRUE(fileExists(big));

  asked = 0;
  // A floor of 1000 can't be reached, so whatever may go does go. What is left after that is
  // protected by its key or by its missing marker.
  EXPECT_EQ(cacheEvictWith(m, keys, kNow, 1000, freeGB), std::vector<std::string>{"1111111111111111-big.gguf"});
  EXPECT_EQ(asked, 2);  // measured afresh before the removal
  EXPECT_TRUE(fileExists(planned));
  EXPECT_TRUE(fileExists(partial));
}

// ---- through the binary ------------------------------------------------------------------

// A member's node on a plan that names one slice: its retire loop clears what this version no
// longer uses (and never what a link points at outside), trims its own log and goes on logging
// to the new file; at the next start, with the disk under the floor, its cache loop evicts a
// file only the history named, and keeps the planned one and a download in progress.
TEST(UpkeepProcess, TheRunningNodeRetiresAndEvicts) {
  ::TempDir t;
  std::string data = t.path + "/data", out = t.path + "/outside";
  std::string e = data + "/engines/", m = data + "/models/";
  // The first 16 characters are the key of the slice file written below; the zeros only fill the
  // hash up to its 64 characters.
  const std::string planned = "aaaaaaaaaaaaaaaa" + std::string(48, '0');
  FakeService svc;
  json item = {{"model", "slice-model"}, {"role", "spare"},
               {"packURL", "https://127.0.0.1:9/slice.gguf"}, {"packSHA", planned}, {"packMB", 1}};
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array({item})}});
  FakeReply none;
  none.status = 204;
  // Holding back the empty answer keeps a node that asks again at once from spinning on the job
  // endpoint.
  none.delay = 200ms;
  svc.on("POST /v1/node/jobs/next", none);
  ASSERT_TRUE(desk::seedSignedIn(data, [](Settings& s) {
    s.enabled = true;
  }));
  put(out + "/model.gguf", "outside model");
  put(e + "llama-b12247/llama-server", "old engine");
  put(e + "kelpd-38-bundle/files/kelpd");
  put(e + "kelpd-39-bundle/files/kelpd");
  put(e + "stale.part");
  aged(e + "stale.part", 25h);
  put(m + "aaaaaaaaaaaaaaaa-slice.gguf");
  put(m + "aaaaaaaaaaaaaaaa-slice.gguf.ok", "");
  put(m + "bbbbbbbbbbbbbbbb-te.safetensors");
  put(m + "bbbbbbbbbbbbbbbb-te.safetensors.ok", "");
  put(m + "cccccccccccccccc-old.gguf");
  put(m + "cccccccccccccccc-old.gguf.ok", "");
  put(m + ".planned", "bbbbbbbbbbbbbbbb\n");
  fs::create_symlink(out + "/model.gguf", m + "eeeeeeeeeeeeeeee-link.gguf");
  put(data + "/buddy.bak-20261201");
  // This is the very file the running node logs to, so trimming has to replace a log that is in
  // use.
  put(data + "/quorlin.log", logText(6 << 20));

  // Starts the binary with the given settings, polls its log until the condition holds, then stops
  // it. The log carries over from one run to the next, so a condition must look for text that an
  // earlier run didn't write.
  auto runNode = [&](const std::vector<std::pair<std::string, std::string>>& knobs,
                     const std::function<bool(const std::string&)>& until) {
    Env env = Env::current();
    env.set("QUORLIN_DATA", data);
    env.set("QUORLIN_API", svc.url());
    // Listening on port 0 lets the system pick a free port. The listener is a temporary that
    // doesn't outlive this statement, which leaves the port for the child.
    env.set("QUORLIN_UI_PORT", std::to_string(listenTCP("127.0.0.1:0").value().port()));
    env.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");
    env.set("QUORLIN_NO_UPDATE", "1");
    env.set("QUORLIN_NO_CONTAINERS", "1");
    // Cleared before the knobs are applied, so that values from the surrounding shell can't change
    // a run; the other order would wipe the knobs.
    for (auto* k : {"QUORLIN_RETIRE_SECONDS", "QUORLIN_CACHE_SECONDS", "QUORLIN_CACHE_FLOOR_GB", "QUORLIN_UPDATED"})
      env.unset(k);
    for (const auto& [k, v] : knobs) env.set(k, v);
    auto child = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = env, .logPath = t.path + "/node.out"});
    ASSERT_TRUE(child.ok()) << child.error().msg;
    auto log = [&] { return readFile(data + "/quorlin.log", 16u << 20).valueOr(""); };
    // EXPECT rather than ASSERT, so that after a timeout the child is still stopped below.
    EXPECT_TRUE(eventually([&] { return until(log()); }, 60000ms)) << log().substr(0, 4000);
    (*child)->stop(5000ms);
  };

  runNode({{"QUORLIN_RETIRE_SECONDS", "1"}},
          [](const std::string& log) { return log.find("clean-up: freed ") != std::string::npos; });
  std::string log = readFile(data + "/quorlin.log", 16u << 20).valueOr("");
  // Cut to its last MiB and still written to: the clean-up line landed in the new file.
  EXPECT_LT(log.size(), size_t(1 << 20) + (64 << 10));
  EXPECT_TRUE(startsWith(log, "2026/12/15 10:00:00 line ")) << log.substr(0, 80);
  size_t at = log.find("clean-up: freed 0.0 GB of retired engines, models and leftovers: ");
  ASSERT_NE(at, std::string::npos);
  // Only this one line is searched, so a path mentioned elsewhere in the log can't satisfy the
  // checks below.
  std::string line = log.substr(at, log.find('\n', at) - at);
  for (auto* rel : {"engines/kelpd-38-bundle", "engines/llama-b12247", "models/cccccccccccccccc-old.gguf",
                    "models/cccccccccccccccc-old.gguf.ok", "models/eeeeeeeeeeeeeeee-link.gguf", "buddy.bak-20261201",
                    "engines/stale.part"})
    EXPECT_NE(line.find(rel), std::string::npos) << rel << " in " << line;
  EXPECT_EQ(readFile(out + "/model.gguf").valueOr(""), "outside model");
  std::set<std::string> models;
  for (const auto& n : tree(data + "/models")) models.insert(n);
  EXPECT_EQ(models, (std::set<std::string>{".planned", "aaaaaaaaaaaaaaaa-slice.gguf", "aaaaaaaaaaaaaaaa-slice.gguf.ok",
                                           "bbbbbbbbbbbbbbbb-te.safetensors", "bbbbbbbbbbbbbbbb-te.safetensors.ok"}));
  EXPECT_TRUE(fileExists(e + "kelpd-39-bundle/files/kelpd"));
  EXPECT_FALSE(fileExists(e + "llama-b12247"));

  // The next start, on a disk under its floor: what the history alone names goes; the planned
  // slice and a file still downloading stay, and the plan's key joins the history.
  put(m + "dddddddddddddddd-new.gguf", "half");
  // No disk has this much free space, so the node is under its floor from the start and evicts
  // what it may.
  runNode({{"QUORLIN_CACHE_SECONDS", "0.5"}, {"QUORLIN_CACHE_FLOOR_GB", "1000000000"}}, [](const std::string& log) {
    return log.find("model cache: removed bbbbbbbbbbbbbbbb-te.safetensors (free disk under this computer's floor; it was "
                    "the least recently used)") != std::string::npos;
  });
  models.clear();
  for (const auto& n : tree(data + "/models")) models.insert(n);
  EXPECT_EQ(models, (std::set<std::string>{".planned", "aaaaaaaaaaaaaaaa-slice.gguf", "aaaaaaaaaaaaaaaa-slice.gguf.ok",
                                           "dddddddddddddddd-new.gguf"}));
  // The key of the evicted file stays in the history: eviction removes files, not entries.
  EXPECT_EQ(readFile(m + ".planned").valueOr(""), "aaaaaaaaaaaaaaaa\nbbbbbbbbbbbbbbbb\n");
}

}  // namespace
}  // namespace q
