// One storage sync of 10,000 pinned pieces with 1,000 proof tasks against the daemon stand-in
// and the fake service, on loopback. Goals: under 2 s of the node's own processor time per
// sync and under 20 MB of memory growth over the syncs.
// Usage: bench_storage_bench [pins, default 10000] [tasks, default 1000] [syncs, default 5]
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "storage.h"
// The fakes are test sources; the bench builds them in.
#include "fakes/fake_service.h"

using namespace q;

namespace {

// User plus system time of every thread in this process, so work done on background threads
// counts. The fake service lives in this process and is counted too; child processes are not,
// since RUSAGE_SELF leaves them out.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The second number in statm is the resident size in pages, hence the page size factor. The result
// is in units of 1e6 bytes, and 0 if the file can't be read.
double rssMB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return double(rss) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what.c_str());
    std::exit(1);
  }
}

std::string selfDir() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? dirName(std::string(buf, size_t(n))) : ".";
}

}  // namespace

int main(int argc, char** argv) {
  int nPins = argc > 1 ? std::atoi(argv[1]) : 10000;
  int nTasks = argc > 2 ? std::atoi(argv[2]) : 1000;
  int nSyncs = argc > 3 ? std::atoi(argv[3]) : 5;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/quorlin-storage-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl), data = root + "/data", repo = data + "/ipfs";

  auto standin = readFile(selfDir() + "/../standins/ipfs", 64u << 20);
  must(standin.ok(), "reading the daemon stand-in");
  std::string eng = data + "/engines/kubo-v0.43.1";
  must(makeDirs(eng, 0755).ok() && writeFile(eng + "/ipfs", *standin, 0755).ok() &&
           writeFile(eng + "/.ok", "", 0644).ok(),
       "installing the stand-in");
  must(makeDirs(repo + "/blocks", 0700).ok(), "repository");
  // The six-digit suffix makes each pin distinct, so the count checked after each sync can equal
  // nPins.
  std::string pinsText;
  for (int i = 0; i < nPins; i++)
    pinsText += fmt::format("bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbz{:06d}\n", i);
  must(writeFile(repo + "/standin-pins", pinsText, 0600).ok(), "pins");
  json tasks = json::array();
  std::string block(4096, 'b');
  // Each task names a block file written here and a nonce of 32 hex digits: task 255 gets thirty
  // zeros, then ff.
  for (int i = 0; i < nTasks; i++) {
    std::string cid = fmt::format("bafkblock{:06d}", i);
    must(writeFile(repo + "/blocks/" + cid, block, 0600).ok(), "blocks");
    tasks.push_back({{"block", cid}, {"nonce", fmt::format("{:032x}", i)}});
  }

  FakeService svc;
  std::atomic<size_t> lastProofs{0};
  svc.on("POST /v1/node/storage/sync", [&](const FakeRequest& r) {
    json p = r.jsonBody()["proofs"];
    // A request without a proofs object leaves the last count as it was.
    if (p.is_object()) lastProofs = p.size();
    return FakeReply::json({{"tasks", tasks}});
  });
  ::setenv("QUORLIN_API", svc.url().c_str(), 1);
  ::setenv("QUORLIN_SYNC_SECONDS", "3600", 1);

  auto store = Store::open(data);
  must(store.ok(), "settings");
  (*store)->Update([](Settings& s) {
    // No one-character values: assigning one sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105329).
    s.session = "session-1";
    s.nodeToken = "node-token-1";
    s.enabled = s.storage = true;
  });
  std::unique_ptr<Store> settings = std::move(store.value());
  Engines engines(data);
  StorageOptions so;
  so.readyStep = Duration(50);
  // The hook refers to settings and the struct points at engines, so both must outlive st.
  auto st = std::make_unique<Storage>(StorageHooks{[&] { return settings->Get(); }, data, &engines}, so);
  st->Reload();
  for (int i = 0; i < 600 && st->Status() != "running"; i++) std::this_thread::sleep_for(Duration(50));
  must(st->Status() == "running", "starting the daemon: " + st->Status());
  // Lets the run's own sync reach the service before the syncs made by hand begin.
  must(svc.waitFor("POST /v1/node/storage/sync", 1, Duration(60000)), "the run's first sync");

  // The first sync warms the connections and the allocator; growth is measured after it.
  Proofs send;
  // This sync has no proofs to send yet; what it returns, one entry per task, is what the next one
  // sends.
  auto first = st->sync(Ctx::background(), send);
  must(first.ok() && first->size() == size_t(nTasks), "warm-up sync");
  send = std::move(first.value());
  double rss0 = rssMB(), worst = 0, total = 0;
  for (int i = 0; i < nSyncs; i++) {
    double c0 = cpuSeconds();
    // Each round sends the proofs of the round before and gets a fresh set back, so the time
    // covers both halves.
    auto got = st->sync(Ctx::background(), send);
    double c = cpuSeconds() - c0;
    must(got.ok() && got->size() == size_t(nTasks) && st->Pins() == nPins, "sync");
    send = std::move(got.value());
    worst = std::max(worst, c);
    total += c;
  }
  double growth = rssMB() - rss0;
  // Without this check, syncs that delivered no proofs would pass as cheap ones.
  must(lastProofs == size_t(nTasks), "proofs reaching the service");
  std::printf("storage sync: %d pins, %d proof tasks, %d syncs\n", nPins, nTasks, nSyncs);
  std::printf("  node processor time per sync: mean %.3f s, worst %.3f s (goal < 2 s: %.2f of the goal)\n",
              total / nSyncs, worst, worst / 2.0);
  std::printf("  memory growth over the syncs: %.1f MB (goal < 20 MB: %.2f of the goal)\n", growth,
              growth / 20.0);
  // Storage works inside the data folder, so it goes before the folder is removed.
  st.reset();
  (void)removeAll(root);
  // The slowest sync decides, not the mean: a mean of 1.5 s with a worst of 2.1 s exits with 1.
  return worst < 2.0 && growth < 20.0 ? 0 : 1;
}
