// Stands in for nvidia-smi: prints NVIDIA_SMI_STANDIN_OUT for the GPU query the node makes,
// exits with NVIDIA_SMI_STANDIN_EXIT (default 0), and refuses any other arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* want[] = {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  if (argc != 3 || std::strcmp(argv[1], want[0]) != 0 || std::strcmp(argv[2], want[1]) != 0) {
    std::fprintf(stderr, "nvidia-smi stand-in: unexpected arguments\n");
    return 9;
  }
  if (const char* out = std::getenv("NVIDIA_SMI_STANDIN_OUT")) std::fputs(out, stdout);
  const char* code = std::getenv("NVIDIA_SMI_STANDIN_EXIT");
  return code ? std::atoi(code) : 0;
}
