/*
 * Lists the graphics adapters Linux shows under /sys/class/drm, with their vendor ids, names and
 * memory. osAdapters gathers the card numbers, sorts them and reads each card's device files below
 * p.root. The read helpers turn a missing or malformed file into an empty string or zero, so a
 * card with unreadable files is still listed, with gaps instead of an error.
 */
#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "base/files.h"
#include "base/util.h"
#include "sysinfo.h"

namespace q {

namespace {

constexpr int kMaxAdapters = 16;

std::string readTrim(const std::string& path) {
  auto r = readFile(path, 4096);
  return r ? trim(*r) : std::string();
}

// Gives whole mebibytes from a decimal byte count: 8589934592 becomes 8192, and anything below
// 1048576 becomes 0. One non-digit makes the whole value 0.
int64_t readBytesMB(const std::string& path) {
  std::string s = readTrim(path);
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + uint64_t(c - '0');
  }
  return int64_t(v >> 20);
}

uint32_t readHex(const std::string& path) {
  std::string s = readTrim(path);
  if (startsWith(s, "0x")) s = s.substr(2);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// Paravirtual and emulated display devices: the counterpart of software adapters.
bool virtualVendor(uint32_t v) {
  return v == 0x1af4 || v == 0x15ad || v == 0x1234 || v == 0x1b36 || v == 0x80ee || v == 0x1414;
}

// The device's name from the PCI id list, when the system carries one.
std::string pciName(const std::string& root, uint32_t vendor, uint32_t device) {
  char v[5], d[5];
  snprintf(v, sizeof v, "%04x", vendor & 0xffff);
  snprintf(d, sizeof d, "%04x", device & 0xffff);
  for (const char* file : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream f(root + file);
    if (!f) continue;
    std::string line;
    bool inVendor = false;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // A vendor's devices stand directly beneath its line, so the next vendor line ends the
        // search.
        if (inVendor) return "";
        inVendor = startsWith(line, v);
        continue;
      }
      // Two leading tabs mark a subsystem line, which is skipped. In a device line the id fills
      // positions 1 to 4.
      if (inVendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, d) == 0)
        return trim(line.substr(5));
    }
    // The first list that opens decides; the second is not tried after it.
    return "";
  }
  return "";
}

}  // namespace

std::vector<gpuAdapter> osAdapters(const SysProbe& p) {
  std::string dir = p.root + "/sys/class/drm";
  std::vector<int> cards;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() < 5 || !startsWith(n, "card")) continue;
      // Connector entries such as card0-DP-1 fail the digit test. At most four digits pass, so
      // stoi cannot overflow.
      if (!std::all_of(n.begin() + 4, n.end(), [](char c) { return c >= '0' && c <= '9'; }) || n.size() > 8)
        continue;
      cards.push_back(std::stoi(n.substr(4)));
    }
    ::closedir(d);
  }
  // readdir gives no fixed order; sorting by number makes the limit below keep the lowest cards.
  std::sort(cards.begin(), cards.end());
  std::vector<gpuAdapter> out;
  for (int c : cards) {
    if (int(out.size()) >= kMaxAdapters) break;
    std::string dev = dir + "/card" + std::to_string(c) + "/device";
    gpuAdapter a;
    a.vendorID = readHex(dev + "/vendor");
    uint32_t device = readHex(dev + "/device");
    a.software = a.vendorID == 0 || virtualVendor(a.vendorID);
    a.name = readTrim(dev + "/product_name");
    if (a.name.empty() && a.vendorID) {
      std::string pci = pciName(p.root, a.vendorID, device);
      std::string v = vendorByID(a.vendorID);
      if (!pci.empty())
        a.name = v.empty() ? pci : v + " " + pci;
      else {
        char id[16];
        snprintf(id, sizeof id, "%04x", device & 0xffff);
        a.name = (v.empty() ? "GPU" : v + " GPU") + std::string(" ") + id;
      }
    }
    // amdgpu reports its memory; other drivers leave it to the finishing rules.
    a.dedicatedMB = readBytesMB(dev + "/mem_info_vram_total");
    a.sharedMB = readBytesMB(dev + "/mem_info_gtt_total");
    out.push_back(a);
  }
  return out;
}

}  // namespace q
