// What the node reads from the programs it starts, each input given to every reader: the
// Python worker's download, have, self-test, block-check and load-test output, nvidia-smi's
// GPU list and process table, a DRM client's fdinfo, and an engine's /info answer.
#include "base/json.h"
#include "gameguard.h"
#include "split.h"
#include "splitblocks.h"
#include "splitloadtest.h"
#include "splitparity.h"
#include "splitselftest.h"
#include "sysinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  // Worker output: the download's held blocks and progress lines, the have line.
  (void)q::heldFromPull(out);
  long long blocks = 0, total = 0;
  (void)q::pullProgress(out, &blocks, &total);
  (void)q::heldFromHave(out);
  if (auto have = q::parseHave(out)) {
    for (const char* backend : {"cuda", "rocm", "cpu", ""}) (void)q::blockMBFor(backend, *have);
  }
  // The self-test, from its last line as the worker prints it and as the stored file.
  q::selftestFacts facts;
  facts.stdout_ = std::string(out);
  facts.stderr_ = std::string(out.substr(0, 200));
  facts.runError = "exit status 1";
  facts.os = "linux";
  std::string last = q::lastLine(out);
  for (std::string_view text : {out, std::string_view(last)}) {
    if (auto st = q::parseSelftest(text)) {
      (void)q::selftestJSON(*st);
      (void)q::selftestSummary(*st);
      (void)q::selftestErrText(*st);
      q::explainSelftest(*st, facts, 1700000000);
    }
  }
  // The block check's lines and the load test's answer.
  for (std::string_view line : {out, std::string_view(last)})
    if (auto p = q::parseParityLine(line)) (void)p->error.size();
  if (auto l = q::parseLoadtest(out)) (void)q::toJSON(*l).dump(-1, ' ', false, q::ojson::error_handler_t::replace);
  // nvidia-smi: the GPU list and pmon's table; a DRM client's statistics.
  auto gpus = q::parseNvidiaSMI(std::string(out));
  q::finishGPUs(gpus, 16384);
  q::sortGPUs(gpus);
  (void)q::parsePmon(out, q::PidSet{1, 42});
  std::set<std::string> seen;
  q::DrmBusy before, now;
  if (q::parseDrmFdinfo(out, seen, now)) (void)q::drmUse(before, now, 1000000000);
  // An engine's /info answer.
  if (auto j = q::parseJSON(out); j.ok() && j->is_object()) {
    const q::json* prep = q::jfind(*j, "preparing");
    (void)q::preparingText("m", prep ? *prep : q::json());
    const q::json* sh = q::jfind(*j, "shards");
    (void)q::loadedRange("m", sh ? *sh : q::json::array());
  }
  return 0;
}
