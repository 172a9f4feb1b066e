/*
 * Checks how the machine's hardware is described: graphics cards from nvidia-smi text and from
 * adapter records, processor and memory from kernel files, and ROCm support from the kernel's
 * topology. The card tests follow the order the list needs: parse or collect, merge adapter
 * figures with applyAdapters, fill in the memory with finishGPUs, then sort. Probes are pointed at
 * a temporary root holding a made-up /proc, /sys and /dev, so results do not depend on the host,
 * except in the test of the cached detection.
 */
#include "sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "rocm.h"
#include "testutil.h"

using namespace q;

namespace {

// The same figure goes into total and dedicated memory, as for a card whose memory is all its own.
// Zero means unknown.
GPU gpu(std::string name, std::string vendor, int64_t mem = 0) {
  GPU g;
  g.name = std::move(name);
  g.vendor = std::move(vendor);
  g.memMB = g.dedicatedMB = mem;
  return g;
}

gpuAdapter adapter(std::string name, uint32_t vendor, int64_t dedicated, int64_t shared,
                   bool software = false) {
  return {std::move(name), vendor, dedicated, shared, software};
}

void put(const std::string& path, const std::string& text) {
  ASSERT_TRUE(makeDirs(dirName(path), 0755).ok());
  ASSERT_TRUE(writeFile(path, text, 0644).ok());
}

}  // namespace

TEST(GPUNames, IntegratedOrDiscrete) {
  struct Case {
    const char* name;
    bool integrated;
  } cases[] = {
      {"Intel(R) Arc(TM) A770 Graphics", false},
      {"Intel Iris Xe MAX", false},
      {"Intel(R) Iris(R) Xe MAX Graphics", false},
      {"Intel(R) UHD Graphics", true},
      {"AMD Radeon(TM) Graphics", true},
      {"AMD Radeon RX 7900 XTX", false},
      {"AMD Radeon Pro W7800", false},
      {"AMD Radeon 780M", true},
      {"AMD Rembrandt [Radeon 680M]", true},
      {"Intel(R) Iris(R) Xe Graphics", true},
      {"Intel DG2 [Arc A770]", false},
      {"NVIDIA GeForce RTX 4090", false},
      {"", false},
      {"  AMD   Radeon(TM)   Graphics ", true},
  };
  // A model mark decides, not the brand: "Iris Xe" is integrated but "Iris Xe MAX" is not, and a
  // Radeon is discrete with RX or Pro but integrated with a number such as 780M. An empty name
  // counts as discrete, and extra spaces do not matter.
  for (auto& c : cases) EXPECT_EQ(integratedGPUName(c.name), c.integrated) << c.name;
  EXPECT_EQ(vendorOf("Radeon RX 6600"), "AMD");
  EXPECT_EQ(vendorOf("NVIDIA RTX A4000"), "NVIDIA");
  EXPECT_EQ(vendorOf("Intel(R) UHD Graphics 770"), "Intel");
  EXPECT_EQ(vendorOf("Matrox G200"), "");
  EXPECT_EQ(normGPUName("  NVIDIA\tGeForce   RTX 3060 "), "nvidia geforce rtx 3060");
}

TEST(GPUList, NvidiaLineThenMatchingAdapter) {
  // The second line has no name and is dropped. The third keeps its card although "[N/A]" is no
  // number, with its memory set to 0.
  auto gpus = parseNvidiaSMI("NVIDIA GeForce RTX 3060, 12288\n, 5\nTesla T4 , [N/A]\n");
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(gpus[0].memMB, 12288);
  EXPECT_EQ(gpus[0].dedicatedMB, 12288);
  EXPECT_EQ(gpus[0].vendor, "NVIDIA");
  EXPECT_EQ(gpus[1].memMB, 0);

  // The names differ in case and spacing and still match, because they are compared in normalized
  // form. The adapter's 12000 replaces the 12288 that was parsed, and finishGPUs carries it over
  // to memMB.
  applyAdapters(gpus, {adapter("nvidia  geforce rtx 3060", 0x10de, 12000, 16000)});
  finishGPUs(gpus, 32768);
  EXPECT_EQ(gpus[0].dedicatedMB, 12000);
  EXPECT_EQ(gpus[0].sharedMB, 16000);
  EXPECT_EQ(gpus[0].memMB, 12000);
}

TEST(GPUList, LaptopOrdersTheDiscreteGPUFirst) {
  // Both probe orders are tried, so a sort that merely kept the input order would fail one of
  // them.
  for (bool intelFirst : {true, false}) {
    std::vector<GPU> gpus{gpu("Intel(R) UHD Graphics", "Intel"),
                          gpu("NVIDIA GeForce RTX 4060 Laptop GPU", "NVIDIA", 0)};
    if (!intelFirst) std::swap(gpus[0], gpus[1]);
    finishGPUs(gpus, 16384);
    sortGPUs(gpus);
    EXPECT_EQ(gpus[0].vendor, "NVIDIA");
    EXPECT_TRUE(gpus[1].integrated);
    // Half of the 16384 MB of RAM is taken as shared. The integrated card's usable figure is 2048,
    // which must not move it ahead of the discrete one.
    EXPECT_EQ(gpus[1].sharedMB, 8192);
    EXPECT_EQ(gpus[1].memMB, 2048);
  }
  // Equal memory: a discrete AMD or NVIDIA card before another discrete one; else probe order.
  std::vector<GPU> same{gpu("Matrox", "", 4096), gpu("Radeon RX 6400", "AMD", 4096), gpu("Other", "", 4096)};
  sortGPUs(same);
  EXPECT_EQ(same[0].name, "Radeon RX 6400");
  EXPECT_EQ(same[1].name, "Matrox");
}

TEST(GPUList, AdaptersAloneOrLendingTheirMemory) {
  std::vector<GPU> none;
  // The basic render driver and the adapter flagged as software are left out, so an empty list
  // gains one card, with its name trimmed.
  applyAdapters(none, {adapter("Microsoft Basic Render Driver", 0x1414, 0, 8000),
                       adapter("Soft", 0, 0, 0, true), adapter(" AMD Radeon RX 6800 ", 0x1002, 16368, 8000)});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].name, "AMD Radeon RX 6800");
  EXPECT_EQ(none[0].vendor, "AMD");
  EXPECT_EQ(none[0].dedicatedMB, 16368);

  std::vector<GPU> probe{gpu("NVIDIA GeForce RTX 3080", "NVIDIA", 10240)};
  // No name matches here, so the vendor does. The larger adapter wins and its 9000 replaces the
  // probe's 10240, although it is the smaller figure.
  applyAdapters(probe,
                {adapter("NVIDIA GA102", 0x10de, 0, 100), adapter("NVIDIA GA102 second", 0x10de, 9000, 200)});
  EXPECT_EQ(probe[0].dedicatedMB, 9000) << "the adapter with the most dedicated memory lends its figures";
  EXPECT_EQ(probe[0].sharedMB, 200);

  std::vector<GPU> other{gpu("NVIDIA GeForce RTX 3080", "NVIDIA", 10240)};
  applyAdapters(other, {adapter("AMD GPU 73bf", 0x1002, 16368, 8000)});
  finishGPUs(other, 32768);
  EXPECT_EQ(other[0].memMB, 10240) << "another vendor's card never lends its memory";
}

TEST(MachineFacts, FakeNvidiaSMIAndKernelAdapters) {
  TempDir root, bin;
  ASSERT_EQ(::symlink(QUORLIN_STANDINS "/nvidia_smi", (bin.path + "/nvidia-smi").c_str()), 0);
  ScopedEnv path("PATH", bin.path + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : ""));
  // The two processors carry different model names to show that the first one is used.
  put(root.path + "/proc/cpuinfo",
      "processor\t: 0\nmodel name\t: Test CPU 9000\n\nprocessor\t: 1\nmodel name\t: other\n");
  // 16384000 kB divided by 1024 gives the 16000 MB expected below.
  put(root.path + "/proc/meminfo", "MemTotal:       16384000 kB\nMemFree: 1 kB\n");
  put(root.path + "/sys/class/drm/card0/device/vendor", "0x8086\n");
  put(root.path + "/sys/class/drm/card0/device/device", "0x46a6\n");
  put(root.path + "/sys/class/drm/card1/device/vendor", "0x1af4\n");  // virtio: not a real GPU
  // This is a connector of card1, not a card, and must not be counted as one.
  put(root.path + "/sys/class/drm/card1-HDMI-A-1/status", "connected\n");
  SysProbe p;
  p.root = root.path;

  {
    ScopedEnv out("NVIDIA_SMI_STANDIN_OUT", "NVIDIA GeForce RTX 4060 Laptop GPU, 8188\n");
    auto r = probeResources(root.path, p);
    EXPECT_EQ(r.os, "linux");
    EXPECT_EQ(r.cpuModel, "Test CPU 9000");
    EXPECT_EQ(r.ramMB, 16000);
    EXPECT_GT(r.cores, 0);
    // When nvidia-smi answers, its cards are the list: the integrated card0 in the kernel files is
    // not added.
    ASSERT_EQ(r.gpus.size(), 1u);
    EXPECT_EQ(r.gpus[0].name, "NVIDIA GeForce RTX 4060 Laptop GPU");
    EXPECT_EQ(r.gpus[0].vendor, "NVIDIA");
    EXPECT_EQ(r.gpus[0].memMB, 8188);
    EXPECT_EQ(r.gpus[0].dedicatedMB, 8188);
    EXPECT_EQ(resourcesJSON(r).dump().substr(0, 14), "{\"os\":\"linux\",");
    // The shared memory and the integrated flag are left out of the JSON when they are zero or
    // false.
    EXPECT_EQ(
        gpuJSON(r.gpus[0]).dump(),
        R"({"name":"NVIDIA GeForce RTX 4060 Laptop GPU","memMB":8188,"vendor":"NVIDIA","dedicatedMB":8188})");
  }
  {
    // Without nvidia-smi's answer the kernel's adapters make the list.
    ScopedEnv code("NVIDIA_SMI_STANDIN_EXIT", "1");
    put(root.path + "/sys/class/drm/card2/device/vendor", "0x1002\n");
    put(root.path + "/sys/class/drm/card2/device/device", "0x73bf\n");
    put(root.path + "/sys/class/drm/card2/device/product_name", "AMD Radeon RX 6800 XT\n");
    // The kernel gives bytes: 16368 shifted by 20 here comes back as 16368 MB.
    put(root.path + "/sys/class/drm/card2/device/mem_info_vram_total", std::to_string(16368ull << 20));
    put(root.path + "/sys/class/drm/card2/device/mem_info_gtt_total", std::to_string(8000ull << 20));
    auto r = probeResources(root.path, p);
    // card0 and card2 remain, and card1 is dropped for its vendor. The discrete card is sorted
    // first although its number is higher.
    ASSERT_EQ(r.gpus.size(), 2u);
    EXPECT_EQ(r.gpus[0].name, "AMD Radeon RX 6800 XT");
    EXPECT_EQ(r.gpus[0].memMB, 16368);
    EXPECT_EQ(r.gpus[0].sharedMB, 8000);
    EXPECT_EQ(r.gpus[1].vendor, "Intel");
    EXPECT_TRUE(r.gpus[1].integrated);
    EXPECT_EQ(r.gpus[1].memMB, 2048);
  }
}

TEST(MachineFacts, WorkedOutOnce) {
  TempDir a, b;
  // The second call names another folder and must still return the first result, so the folder of
  // later calls has no effect.
  auto first = detectResources(a.path);
  auto second = detectResources(b.path);
  EXPECT_EQ(resourcesJSON(first).dump(), resourcesJSON(second).dump());
  EXPECT_FALSE(first.os.empty());
}

TEST(Rocm, KernelTopology) {
  // The number holds the major version, then two digits each for minor and stepping, and the
  // stepping is written in hexadecimal: 90010 is 9, 0 and 10, which gives gfx90a.
  EXPECT_EQ(gfxName(110001), "gfx1101");
  EXPECT_EQ(gfxName(90010), "gfx90a");
  EXPECT_EQ(gfxName(100300), "gfx1030");
  // A chip that can pass for a close relative gets that one's version, so gfx1031 runs as 10.3.0.
  // An empty string means that no override is needed.
  EXPECT_EQ(gfxOverride("gfx1031"), "10.3.0");
  EXPECT_EQ(gfxOverride("gfx1100"), "");

  TempDir root;
  EXPECT_FALSE(rocmProbe(root.path).ok);
  EXPECT_FALSE(rocmProbe(root.path).reason.empty());
  std::string nodes = root.path + "/sys/class/kfd/kfd/topology/nodes";
  // Node 0 is the processor: with no SIMD units it must be passed over, and node 1 is the one
  // reported.
  put(nodes + "/0/properties", "cpu_cores_count 8\nsimd_count 0\ngfx_target_version 0\n");
  put(nodes + "/1/properties", "simd_count 120\ngfx_target_version 110001\n");
  // A card in the topology is not enough. Without the device node the probe fails, and the reason
  // has to name the missing path.
  auto noDev = rocmProbe(root.path);
  EXPECT_FALSE(noDev.ok);
  EXPECT_NE(noDev.reason.find("/dev/kfd"), std::string::npos) << noDev.reason;
  put(root.path + "/dev/kfd", "");
  auto r = rocmProbe(root.path);
  EXPECT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.gfx, "gfx1101");
  EXPECT_EQ(r.override, "11.0.0");

  auto env = rocmEnv();
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env[0], "HIP_VISIBLE_DEVICES=0");
}
