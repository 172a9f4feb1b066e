#include <sys/stat.h>

#include "base/files.h"
#include "splitselftest.h"

namespace q {

// The C and C++ runtime libraries that PyTorch's wheels load from the system: the Linux
// counterpart of the Visual C++ run-time. No version threshold applies to them here.
vcRuntime checkVCRuntime() {
  static const char* dirs[] = {"/lib/x86_64-linux-gnu",
                               "/usr/lib/x86_64-linux-gnu",
                               "/lib/aarch64-linux-gnu",
                               "/usr/lib/aarch64-linux-gnu",
                               "/lib64",
                               "/usr/lib64",
                               "/lib",
                               "/usr/lib"};
  vcRuntime v;
  for (const char* name : {"libstdc++.so.6", "libgcc_s.so.1", "libgomp.so.1"}) {
    bool found = false;
    for (const char* d : dirs) {
      struct stat st {};
      if (::stat(joinPath(d, name).c_str(), &st) == 0) {
        found = true;
        break;
      }
    }
    if (!found) v.Missing.push_back(name);
  }
  return v;
}

}  // namespace q
