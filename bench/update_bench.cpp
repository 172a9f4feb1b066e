// The self-update against a release mirror on loopback, with the build tree's test node
// (this version) and its next version, signed with the tree's test key.
//  - hand-over: from asking the running node to update to the new version answering on the
//    UI port. Goal: under 2 s, with the port unanswered for at most 1 s of it. The mirror is
//    on loopback, so the download is included in the time measured: an upper bound.
//  - release check: manifest, signature and the choice between the channel and the mirror,
//    node processor time of the calling thread. Goal: under 50 ms.
// Usage: bench_update_bench [release checks, default 20]
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/util.h"
#include "fakes/fake_download_host.h"
#include "handover.h"
#include "updater.h"

using namespace q;
using BenchClock = std::chrono::steady_clock;

namespace {

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what.c_str());
    std::exit(1);
  }
}

std::string selfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? dirName(std::string(buf, size_t(n))) : ".";
}

double threadCPU() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string sign(EVP_PKEY* key, const std::string& data) {
  unsigned char sig[64];
  size_t n = sizeof sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(md);
  return base64Encode(std::string(reinterpret_cast<char*>(sig), n));
}

std::string pubOf(EVP_PKEY* key) {
  unsigned char b[32];
  size_t n = sizeof b;
  EVP_PKEY_get_raw_public_key(key, b, &n);
  return base64Encode(std::string(reinterpret_cast<char*>(b), n));
}

void publish(test::FakeDownloadHost& h, const std::string& prefix, EVP_PKEY* key, const std::string& version,
             const std::string& exe) {
  json m = {{"version", version},
            {"files", {{platformFilesKey(), {{"name", "quorlin"}, {"sha256", sha256Hex(exe)}, {"size", exe.size()}}}}}};
  std::string text = m.dump(2);
  h.put(prefix + "version.json", text);
  h.put(prefix + "version.json.sig", sign(key, text) + "\n");
  h.put(prefix + "quorlin", exe);
}

std::string versionAt(const std::string& addr) {
  auto r = localUI(addr, "GET", "/api/state", {}, std::chrono::milliseconds(500));
  if (!r.ok() || r->status != 200) return "";
  return jstr(parseJSON(r->body).valueOr(json::object()), "version");
}

}  // namespace

int main(int argc, char** argv) {
  int checks = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string build = selfDir() + "/..";
  FILE* pem = std::fopen((build + "/release-test-key.pem").c_str(), "r");
  must(pem != nullptr, "reading the build tree's test release key");
  EVP_PKEY* key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
  std::fclose(pem);
  must(key != nullptr, "the test release key");

  char tmpl[] = "/tmp/quorlin-update-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl), bin = root + "/bin/quorlin", data = root + "/data";
  must(makeDirs(root + "/bin", 0755).ok(), "program folder");
  std::filesystem::copy_file(build + "/quorlin_test", bin);
  auto next = readFile(build + "/quorlin_next", 256u << 20);
  must(next.ok(), "reading the next version");
  test::FakeDownloadHost mirror;
  publish(mirror, "/download/", key, "0.6.44", *next);
  int port = listenTCP("127.0.0.1:0").value().port();
  std::string addr = "127.0.0.1:" + std::to_string(port);

  Env env = Env::current();
  env.set("QUORLIN_DATA", data);
  env.set("QUORLIN_UI_PORT", std::to_string(port));
  env.set("QUORLIN_API", mirror.base());
  env.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");
  env.set("QUORLIN_NO_UPDATE", "1");
  env.set("QUORLIN_MESH", "off");  // no links, so no STUN server's name is asked
  env.set("HOME", root + "/home");
  env.set("XDG_DATA_HOME", root + "/home/share");
  env.unset("QUORLIN_UPDATED");
  env.unset("QUORLIN_WATCHDOG");
  auto a = Child::start(ChildOptions{.argv = {bin, "--headless"}, .env = env, .logPath = root + "/a.out"});
  must(a.ok(), "starting the node");
  for (int i = 0; i < 400 && versionAt(addr) != "0.6.43"; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  must(versionAt(addr) == "0.6.43", "the first version answering");

  // The port is asked every 10 ms; the longest stretch without an answer is the gap.
  std::atomic<bool> watching{true};
  std::atomic<double> gap{0}, newAt{0};
  auto t0 = BenchClock::now();
  std::thread watcher([&] {
    double lastAnswer = 0;
    while (watching) {
      std::string v = versionAt(addr);
      double now = std::chrono::duration<double>(BenchClock::now() - t0).count();
      if (!v.empty()) {
        gap = std::max(gap.load(), now - lastAnswer);
        lastAnswer = now;
        if (v == "0.6.44" && newAt == 0) newAt = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto r = localUI(addr, "POST", "/api/update", "{}");
  must(r.ok() && r->status == 200, "asking for the update");
  while (newAt == 0 && BenchClock::now() - t0 < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  watching = false;
  watcher.join();
  must(newAt > 0, "the new version answering: " + readFile(data + "/quorlin.log").valueOr(""));
  std::printf("hand-over: %.2f s from the update asked for to 0.6.44 answering (goal < 2 s: %.2f of the goal)\n",
              newAt.load(), newAt.load() / 2.0);
  std::printf("  port unanswered for at most %.2f s (goal at most 1 s)\n", gap.load());

  // The release check in this process against the same mirror, with the test key.
  ::setenv("QUORLIN_API", mirror.base().c_str(), 1);
  std::string pub = pubOf(key);
  std::string base = mirror.url("/latest/");
  publish(mirror, "/latest/", key, "0.6.44", "small");
  double worst = 0, total = 0;
  for (int i = 0; i < checks; i++) {
    double c0 = threadCPU();
    auto rel = newestRelease(Ctx::background(), base, "latest", pub);
    double c = threadCPU() - c0;
    must(rel.ok() && rel->version == "0.6.44", "release check");
    worst = std::max(worst, c);
    total += c;
  }
  std::printf("release check: %.1f ms mean, %.1f ms worst of node processor time (goal < 50 ms)\n",
              total / checks * 1e3, worst * 1e3);

  for (int round = 0; round < 3; round++)
    for (auto& p : listProcs())
      if (underDir(p.Exe, root)) killTree(p.PID);
  (void)removeAll(root);
  EVP_PKEY_free(key);
  return newAt < 2.0 && gap <= 1.0 && worst < 0.05 ? 0 : 1;
}
