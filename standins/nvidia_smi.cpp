// Stands in for nvidia-smi: prints NVIDIA_SMI_STANDIN_OUT for the GPU query the node makes,
// the text of the file NVIDIA_SMI_STANDIN_PMON for one round of process monitoring
// ("pmon -c 1 -s u") and NVIDIA_SMI_STANDIN_DRIVER for the driver-version query, exits with
// NVIDIA_SMI_STANDIN_EXIT (default 0), and refuses any other arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

bool args(int argc, char** argv, std::initializer_list<const char*> want) {
  if (argc != int(want.size()) + 1) return false;
  int i = 1;
  for (const char* w : want)
    if (std::strcmp(argv[i++], w) != 0) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (args(argc, argv, {"pmon", "-c", "1", "-s", "u"})) {
    const char* path = std::getenv("NVIDIA_SMI_STANDIN_PMON");
    if (FILE* f = path ? std::fopen(path, "rb") : nullptr) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stdout);
      std::fclose(f);
    }
  } else if (args(argc, argv, {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"})) {
    if (const char* out = std::getenv("NVIDIA_SMI_STANDIN_OUT")) std::fputs(out, stdout);
  } else if (args(argc, argv, {"--query-gpu=driver_version", "--format=csv,noheader"})) {
    if (const char* out = std::getenv("NVIDIA_SMI_STANDIN_DRIVER")) std::fputs(out, stdout);
  } else {
    std::fprintf(stderr, "nvidia-smi stand-in: unexpected arguments\n");
    return 9;
  }
  const char* code = std::getenv("NVIDIA_SMI_STANDIN_EXIT");
  return code ? std::atoi(code) : 0;
}
