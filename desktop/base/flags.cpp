/*
 * Registers typed command-line flags and fills them from an argument list. Each registration hands
 * out a pointer into an entry of flags_, so a caller registers first, then parses, then reads
 * through the pointers. Parsing passes each value through setValue and stops at the first error,
 * with the message in err_; flags read before that point keep their new values.
 */
#include "base/flags.h"

#include <cerrno>
#include <cstdlib>

namespace q {

// The pointer stays good while flags_ holds the entry: the Flag is on the heap, and moving the
// unique_ptr leaves it in place. Registering the same name again destroys the old Flag, and the
// earlier pointer dangles.
bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  auto f = std::make_unique<Flag>(Flag{Flag::b, help, def ? "true" : "false"});
  f->bv = def;
  bool* p = &f->bv;
  flags_[name] = std::move(f);
  return p;
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& help) {
  auto f = std::make_unique<Flag>(Flag{Flag::s, help, def});
  f->sv = def;
  std::string* p = &f->sv;
  flags_[name] = std::move(f);
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& help) {
  auto f = std::make_unique<Flag>(Flag{Flag::i, help, std::to_string(def)});
  f->iv = def;
  int64_t* p = &f->iv;
  flags_[name] = std::move(f);
  return p;
}

bool FlagSet::setValue(Flag& f, const std::string& name, const std::string& v) {
  switch (f.kind) {
    case Flag::b:
      if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") f.bv = true;
      else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") f.bv = false;
      else {
        err_ = "invalid boolean value \"" + v + "\" for flag --" + name + ": parse error";
        return false;
      }
      return true;
    case Flag::s:
      f.sv = v;
      return true;
    case Flag::i: {
      errno = 0;
      char* end = nullptr;
      // Base 0 lets the prefix choose: 0x10 is 16 and 010 is 8. For 12x, end stops at the x and
      // the value is refused; overflow shows only in errno, hence the reset above.
      long long n = std::strtoll(v.c_str(), &end, 0);
      if (v.empty() || *end || errno) {
        err_ = "invalid value \"" + v + "\" for flag --" + name + ": parse error";
        return false;
      }
      f.iv = n;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      rest_.assign(args.begin() + long(i), args.end());
      return Outcome::ok;
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      rest_.assign(args.begin() + long(i) + 1, args.end());
      return Outcome::ok;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err_ = "bad flag syntax: " + a;
      return Outcome::error;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no flag of that name is registered, so a program can define its own help
      // or h.
      if (name == "help" || name == "h") return Outcome::help;
      err_ = "flag provided but not defined: --" + name;
      return Outcome::error;
    }
    Flag& f = *it->second;
    if (f.kind == Flag::b) {
      // A boolean never takes the next argument: -v false sets v to true and leaves false as the
      // first of rest_.
      if (!setValue(f, name, hasValue ? value : "true")) return Outcome::error;
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          err_ = "flag needs an argument: --" + name;
          return Outcome::error;
        }
        // The next argument is taken whatever it looks like, so --n -5 gives -5.
        value = args[++i];
      }
      if (!setValue(f, name, value)) return Outcome::error;
    }
    set_[name] = true;
  }
  return Outcome::ok;
}

std::string FlagSet::usage() const {
  if (flags_.empty()) return "Usage of " + name_ + ": no flags\n";
  std::string o = "Usage of " + name_ + ":\n";
  for (auto& [name, f] : flags_) {
    o += "  --" + name;  // the form every hint and the README use; one dash works too
    if (f->kind == Flag::s) o += " string";
    if (f->kind == Flag::i) o += " int";
    o += "\n    \t" + f->help;
    if (f->kind == Flag::s && !f->def.empty()) o += " (default \"" + f->def + "\")";
    if (f->kind == Flag::i && f->def != "0") o += " (default " + f->def + ")";
    o += "\n";
  }
  return o;
}

}  // namespace q
