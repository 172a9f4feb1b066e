/*
 * Builds the machine's facts, above all a ranked GPU list in which each card ends up with one
 * memory figure. The steps in probeResources depend on their order: the nvidia-smi rows come
 * first, the kernel's adapters then add figures to them or supply the list when it is empty,
 * finishGPUs turns the raw figures into memMB, and sortGPUs moves the card to report to the front.
 * vramFigure and the JSON functions only read that result. detectResources keeps one probe for the
 * whole process, so free disk and memory do not refresh later.
 */
#include "sysinfo.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/platform.h"
#include "base/proc.h"
#include "base/util.h"
#include "disk.h"

namespace q {

namespace {

constexpr Duration kNvidiaSMITimeout{5000};

// The whole text must be a number that fits: "24576" gives 24576, while "[N/A]", "24576 MiB", an
// empty text or an overflow gives 0.
int64_t parseDecimal(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

ojson gpuJSON(const GPU& g) {
  ojson j;
  j["name"] = g.name;
  j["memMB"] = g.memMB;
  j["vendor"] = g.vendor;
  // The optional fields are left out when zero or false, so a reader has to take a missing one as
  // 0 or false.
  if (g.dedicatedMB) j["dedicatedMB"] = g.dedicatedMB;
  if (g.sharedMB) j["sharedMB"] = g.sharedMB;
  if (g.integrated) j["integrated"] = true;
  return j;
}

ojson resourcesJSON(const Resources& r) {
  ojson gpus = ojson::array();
  for (auto& g : r.gpus) gpus.push_back(gpuJSON(g));
  ojson j;
  j["os"] = r.os;
  j["arch"] = r.arch;
  j["cpuModel"] = r.cpuModel;
  j["cores"] = r.cores;
  j["ramMB"] = r.ramMB;
  j["gpus"] = gpus;
  j["diskFreeGB"] = r.diskFree;
  return j;
}

std::string vendorOf(const std::string& name) {
  std::string n = lower(name);
  if (contains(n, "nvidia")) return "NVIDIA";
  if (contains(n, "amd") || contains(n, "radeon")) return "AMD";
  if (contains(n, "intel")) return "Intel";
  return "";
}

std::string vendorByID(uint32_t id) {
  switch (id) {
    case 0x1002:
    case 0x1022:
      return "AMD";
    case 0x10de:
      return "NVIDIA";
    case 0x8086:
      return "Intel";
    default:
      return "";
  }
}

std::string normGPUName(const std::string& name) {
  std::string out;
  bool space = false;
  for (char c : trim(lower(name))) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    // A pending space is written only before the next visible character, so runs of white space
    // shrink to one: "NVIDIA \t RTX  4090" becomes "nvidia rtx 4090". applyAdapters relies on this
    // to match names from two sources.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool ignoredAdapter(const std::string& name) {
  std::string n = lower(name);
  return contains(n, "basic display") || contains(n, "basic render") || contains(n, "remote display") ||
         contains(n, "virtual");
}

bool integratedGPUName(const std::string& name) {
  // "(r)" is optional as a whole: "Intel Iris Xe MAX" is the discrete card with or without it.
  static const RE2 discreteIntel(
      R"(arc(\(tm\))?\s*(pro\s*)?[ab]\d{2,3}|data center|iris(\(r\))? xe max|\bdg[12]\b)");
  static const RE2 integratedAMD(
      R"(radeon\s*(\(tm\))?\s*(\d{3}m|8\d{2}0s)\b|vega\s*(3|6|7|8|9|10|11)\b|radeon hd (3[23]00|4[12][05]0)\b|)"
      R"(radeon\s*(\(tm\))?( r[2-7])?\s*graphics|\b(phoenix|rembrandt|renoir|cezanne|lucienne|picasso|raven|)"
      R"(barcelo|mendocino|van gogh|raphael|hawk point|strix|krackan|granite ridge))");
  std::string n = normGPUName(name);
  // RX cards leave here as discrete before the AMD pattern is tried. An empty name also counts as
  // not integrated.
  if (n.empty() || contains(n, " rx ") || startsWith(n, "rx ") || contains(n, "radeon rx") ||
      contains(n, "radeon(tm) rx"))
    return false;
  // Intel is integrated unless the name says otherwise, so "Intel UHD Graphics 770" gives true and
  // "Intel Arc A770" gives false. AMD works the other way round: the name has to match, as "AMD
  // Radeon 780M" does.
  if (contains(n, "intel")) return !RE2::PartialMatch(n, discreteIntel);
  if (contains(n, "amd") || contains(n, "radeon") || contains(n, "ati "))
    return RE2::PartialMatch(n, integratedAMD) && !contains(n, "radeon pro");
  return false;
}

std::vector<GPU> parseNvidiaSMI(const std::string& out) {
  std::vector<GPU> gpus;
  for (auto& raw : split(trim(out), '\n')) {
    std::string line = trim(raw);
    auto comma = line.find(',');
    // Without a comma the position is npos and substr takes the whole line, so such a row keeps
    // its name with 0 memory.
    std::string name = trim(line.substr(0, comma));
    if (name.empty()) continue;
    int64_t mem = comma == std::string::npos ? 0 : parseDecimal(trim(line.substr(comma + 1)));
    GPU g;
    g.name = name;
    g.memMB = g.dedicatedMB = mem;
    g.vendor = "NVIDIA";
    gpus.push_back(g);
  }
  return gpus;
}

void applyAdapters(std::vector<GPU>& gpus, const std::vector<gpuAdapter>& adapters) {
  std::vector<gpuAdapter> kept;
  for (auto& a : adapters)
    if (!a.software && !ignoredAdapter(a.name)) kept.push_back(a);
  if (kept.empty()) return;
  if (gpus.empty()) {
    for (auto& a : kept) {
      GPU g;
      g.name = trim(a.name);
      g.vendor = vendorByID(a.vendorID);
      if (g.vendor.empty()) g.vendor = vendorOf(g.name);
      gpus.push_back(g);
    }
  }
  // Entries just built from the adapters carry no memory yet and find themselves by name in this
  // pass. Cards with equal names take the figures of the first adapter of that name. memMB is not
  // touched, so an nvidia-smi figure survives an adapter that lists 0 dedicated memory.
  bool matched = false;
  for (auto& g : gpus) {
    std::string n = normGPUName(g.name);
    for (auto& a : kept) {
      if (normGPUName(a.name) != n) continue;
      g.dedicatedMB = a.dedicatedMB;
      g.sharedMB = a.sharedMB;
      if (g.vendor.empty()) g.vendor = vendorByID(a.vendorID);
      matched = true;
      break;
    }
  }
  if (matched) return;
  // No names matched: the adapter with the most dedicated memory lends its figures to the
  // first GPU, but never one of another known vendor (that would report, say, an AMD card's
  // memory as the NVIDIA card's).
  GPU& first = gpus.front();
  const gpuAdapter* best = nullptr;
  for (auto& a : kept) {
    std::string v = vendorByID(a.vendorID);
    if (!first.vendor.empty() && !v.empty() && v != first.vendor) continue;
    if (!best || a.dedicatedMB > best->dedicatedMB) best = &a;
  }
  if (!best) return;
  first.dedicatedMB = best->dedicatedMB;
  first.sharedMB = best->sharedMB;
  if (first.vendor.empty()) first.vendor = vendorByID(best->vendorID);
}

// Needs the adapter figures in place. A discrete card without a dedicated figure keeps the memMB
// it came with.
void finishGPUs(std::vector<GPU>& gpus, int64_t ramMB) {
  for (auto& g : gpus) {
    if (g.vendor == "Apple") {
      g.integrated = true;
      g.dedicatedMB = 0;
      if (g.sharedMB == 0) g.sharedMB = ramMB;
      g.memMB = g.sharedMB / 2;
      continue;
    }
    if (integratedGPUName(g.name)) g.integrated = true;
    if (!g.integrated) {
      if (g.dedicatedMB > 0) g.memMB = g.dedicatedMB;
      continue;
    }
    if (g.sharedMB == 0 && ramMB > 0) g.sharedMB = ramMB / 2;
    // With 16384 MB of RAM and no shared figure, sharedMB becomes 8192, the largest of the three
    // is 8192, and the cap leaves 2048. A card with only 512 MB known keeps 512.
    g.memMB = std::min<int64_t>(std::max({g.dedicatedMB, g.sharedMB, g.memMB}), 2048);
  }
}

void sortGPUs(std::vector<GPU>& gpus) {
  auto bigVendor = [](const GPU& g) { return !g.integrated && (g.vendor == "AMD" || g.vendor == "NVIDIA"); };
  // Discrete cards come first, then more memory, then AMD or NVIDIA before others. Full ties keep
  // the probe's order because the sort is stable.
  std::stable_sort(gpus.begin(), gpus.end(), [&](const GPU& a, const GPU& b) {
    if (a.integrated != b.integrated) return !a.integrated;
    if (a.memMB != b.memMB) return a.memMB > b.memMB;
    return bigVendor(a) && !bigVendor(b);
  });
}

int64_t vramFigure(const Resources& r) {
  if (r.gpus.empty()) return 0;
  const GPU& g = r.gpus.front();
  // An integrated GPU of unknown memory first gets 4096 here and is then cut to 2048 below.
  int64_t v = g.memMB > 0 ? g.memMB : g.vendor == "Apple" ? r.ramMB / 2 : 4096;
  if (g.integrated && g.vendor != "Apple") v = std::min<int64_t>(v, 2048);
  return v;
}

Resources probeResources(const std::string& dataDir, const SysProbe& p) {
  auto runner = p.run ? p.run : [](const std::vector<std::string>& argv, Duration t) { return run(argv, t); };
  Resources r;
  r.os = goOS();
  r.arch = goArch();
  r.cores = logicalCores();
  r.cpuModel = cpuModelOf(p);
  r.ramMB = ramMBOf(p);
  // The platform has no registry or CIM listing of display adapters: nvidia-smi is the only
  // probe, and the kernel's list of adapters plays the part of the graphics infrastructure.
  r.gpus = parseNvidiaSMI(runner(
      {"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}, kNvidiaSMITimeout));
  applyAdapters(r.gpus, osAdapters(p));
  finishGPUs(r.gpus, r.ramMB);
  sortGPUs(r.gpus);
  r.diskFree = diskFreeGB(dataDir);
  return r;
}

const Resources& detectResources(const std::string& dataDir) {
  static Resources facts;
  static std::once_flag once;
  // If the probe throws, the flag stays unset and the next caller tries again. After a success
  // facts is not written again, so the reference can be read without a lock.
  std::call_once(once, [&] { facts = probeResources(dataDir, {}); });
  return facts;
}

}  // namespace q
