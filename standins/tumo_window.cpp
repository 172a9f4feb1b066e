// Stands in for the companion's window program: appends its arguments, one line per start,
// to $TUMO_STANDIN_RECORD, then exits with $TUMO_STANDIN_EXIT when set, else stays until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* rec = std::getenv("TUMO_STANDIN_RECORD")) {
    std::string line;
    for (int i = 1; i < argc; i++) line += std::string(i > 1 ? " " : "") + argv[i];
    if (FILE* f = std::fopen(rec, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  if (const char* code = std::getenv("TUMO_STANDIN_EXIT")) {
    std::fprintf(stderr, "no display for the window\n");
    return std::atoi(code);
  }
  for (;;) pause();
}
