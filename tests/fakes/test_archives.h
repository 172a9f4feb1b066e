#pragma once
// Archives built by the tests themselves, hostile ones included.
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace q::test {

struct Ent {
  std::string name;
  std::string data;
  char type = 'f';  // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link
  std::string target;
  int mode = 0644;
};
inline Ent file(std::string n, std::string d, int mode = 0644) { return {std::move(n), std::move(d), 'f', {}, mode}; }
inline Ent dir(std::string n) { return {std::move(n), {}, 'd', {}, 0755}; }
inline Ent symlink(std::string n, std::string t) { return {std::move(n), {}, 'l', std::move(t), 0777}; }
inline Ent hardlink(std::string n, std::string t) { return {std::move(n), {}, 'h', std::move(t), 0644}; }

std::string makeTarGz(const std::vector<Ent>& ents);
std::string makeZip(const std::vector<Ent>& ents);
// gzip of raw bytes (for hand-made tar streams).
std::string gzip(std::string_view raw);
// One ustar header block declaring a regular file of the given size (no data follows).
std::string tarHeader(const std::string& name, long long size);

}  // namespace q::test

#include <filesystem>
#include <string>

namespace q::test {
// A private temporary folder removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qtest-XXXXXX").string();
    path_ = ::mkdtemp(t.data()) ? t : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};
// Names in a folder (not recursive), sorted; empty when the folder is missing.
std::vector<std::string> listDir(const std::string& dir);
}  // namespace q::test
