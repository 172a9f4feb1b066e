#pragma once
// Go-style command-line flags: -f and --f, -f=v, -f v for non-booleans, booleans only
// -f or -f=false, parsing stops at "--" or the first non-flag.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace q {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  bool* Bool(const std::string& name, bool def, const std::string& help);
  std::string* String(const std::string& name, const std::string& def, const std::string& help);
  int64_t* Int(const std::string& name, int64_t def, const std::string& help);

  enum class Outcome { ok, help, error };
  Outcome parse(const std::vector<std::string>& args);
  const std::string& error() const { return err_; }  // e.g. "flag provided but not defined: --x"
  const std::vector<std::string>& args() const { return rest_; }
  bool isSet(const std::string& name) const { return set_.count(name) > 0; }
  // "Usage of <name>:" and each flag with its help, as Go prints them but with two dashes;
  // "Usage of <name>: no flags" for a set without any.
  std::string usage() const;

 private:
  struct Flag {
    enum Kind { b, s, i } kind;
    std::string help{};
    std::string def{};
    bool bv = false;
    std::string sv{};
    int64_t iv = 0;
  };
  bool setValue(Flag& f, const std::string& name, const std::string& v);
  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::map<std::string, bool> set_;
  std::string err_;
};

}  // namespace q
