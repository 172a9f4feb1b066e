#pragma once
// ROCm facts: whether AMD GPU compute through ROCm is usable here, worked out once per
// process, and the environment that ROCm work runs with.
#include <cstdint>
#include <string>
#include <vector>

namespace q {

struct rocmGPU {
  bool ok = false;       // ROCm compute is usable
  std::string gfx;       // the GPU's gfx target ("gfx1100")
  std::string override;  // a value for HSA_OVERRIDE_GFX_VERSION, or ""
  std::string reason;    // why it is not usable
};

rocmGPU rocmInfo();
// "HIP_VISIBLE_DEVICES=0", then "HSA_OVERRIDE_GFX_VERSION=<override>" when there is one.
std::vector<std::string> rocmEnv();

// The probe behind rocmInfo, reading the kernel's compute topology and /dev/kfd under root.
rocmGPU rocmProbe(const std::string& root);
// 110001 -> "gfx1101", 90010 -> "gfx90a".
std::string gfxName(uint32_t targetVersion);
// The supported target a consumer part can run as ("gfx1031" -> "10.3.0"), or "".
std::string gfxOverride(const std::string& gfx);

}  // namespace q
