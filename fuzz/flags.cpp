// The command line: arguments are the input's NUL-separated parts.
#include "base/flags.h"

// Parses the split arguments against a bool, a string and an int flag, then calls the readers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  // The <= keeps a trailing empty argument: "a\0" gives "a" and "".
  for (size_t at = 0; at <= s.size();) {
    size_t nul = std::min(s.find('\0', at), s.size());
    args.emplace_back(s.substr(at, nul - at));
    at = nul + 1;
  }
  q::FlagSet fs("fuzz");
  fs.Bool("v", false, "verbose");
  fs.String("share", "", "what to share");
  fs.Int("port", 0, "port");
  (void)fs.parse(args);
  (void)fs.usage();
  (void)fs.error();
  (void)fs.args();
  (void)fs.isSet("port");
  return 0;
}
