#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "config.h"
#include "testutil.h"

using namespace q;

namespace {
std::unique_ptr<Store> openWith(TempDir& d, const std::optional<std::string>& content) {
  if (content) {
    EXPECT_TRUE(writeFile(d.path + "/settings.json", *content, 0600).ok());
  }
  auto s = Store::open(d.path);
  EXPECT_TRUE(s.ok());
  return std::move(s.value());
}
}  // namespace

TEST(Store, DefaultsAndFreshness) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool fresh;
    bool enabled;
    int64_t gb;
    std::string email;
  };
  std::vector<Case> cases = {
      {"missing", std::nullopt, true, true, 20, ""},
      {"empty object", "{}", false, true, 20, ""},
      {"not json", "{nope", false, true, 20, ""},
      {"wrong type", R"({"storageGB":"x","email":"a@b.c","enabled":false})", false, false, 20, "a@b.c"},
      {"unknown keys", R"({"storageGB":50,"whatever":[1,2]})", false, true, 50, ""},
  };
  for (auto& c : cases) {
    TempDir d;
    auto s = openWith(d, c.file);
    Settings got = s->Get();
    EXPECT_EQ(s->fresh(), c.fresh) << c.name;
    EXPECT_EQ(got.enabled, c.enabled) << c.name;
    EXPECT_EQ(got.storageGB, c.gb) << c.name;
    EXPECT_EQ(got.email, c.email) << c.name;
    EXPECT_FALSE(got.gpu) << c.name;
  }
}

TEST(Store, UpdateWritesWholeFileInFixedOrder) {
  TempDir d;
  auto s = openWith(d, std::nullopt);
  s->Update([](Settings& x) {
    x.email = "m@q.net";
    x.cpu = true;
  });
  std::string text = readFile(d.path + "/settings.json").value();
  EXPECT_EQ(text,
            "{\n  \"email\": \"m@q.net\",\n  \"enabled\": true,\n  \"autostart\": false,\n  \"gpu\": false,\n"
            "  \"cpu\": true,\n  \"storage\": false,\n  \"storageGB\": 20,\n  \"idleOnly\": false,\n"
            "  \"noGamePause\": false,\n  \"split\": false,\n  \"keepAwake\": false\n}\n");
  struct stat st;
  ASSERT_EQ(::stat((d.path + "/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fileExists(d.path + "/settings.json.tmp"));
  // The file reads back to the same settings.
  auto again = Store::open(d.path);
  EXPECT_EQ(again.value()->Get().email, "m@q.net");
  EXPECT_TRUE(again.value()->Get().cpu);
}

TEST(Store, FolderAndFileModesAreTightened) {
  TempDir d;
  std::string dir = d.path + "/new/Quorlin";
  {
    ScopedEnv env("QUORLIN_DATA", dir);
    EXPECT_EQ(dataDir(), dir);
    auto s = openStore();
    ASSERT_TRUE(s.ok());
  }
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(writeFile(dir + "/settings.json", "{}", 0644).ok());
  ::chmod((dir + "/settings.json").c_str(), 0644);
  ASSERT_TRUE(Store::open(dir).ok());
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((dir + "/settings.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Store, FailedWriteKeepsChangeInMemoryAndOldFile) {
  TempDir d;
  auto s = openWith(d, R"({"email":"old@q.net"})");
  // A folder in the temporary file's place makes the write fail.
  ASSERT_EQ(::mkdir((d.path + "/settings.json.tmp").c_str(), 0700), 0);
  Settings got = s->Update([](Settings& x) { x.email = "new@q.net"; });
  EXPECT_EQ(got.email, "new@q.net");
  EXPECT_EQ(s->Get().email, "new@q.net");
  EXPECT_EQ(readFile(d.path + "/settings.json").value(), R"({"email":"old@q.net"})");
}

TEST(Config, APIBaseAndDataDirFallbacks) {
  {
    ScopedEnv a("QUORLIN_API", "http://127.0.0.1:9");
    EXPECT_EQ(apiBase(), "http://127.0.0.1:9");
  }
  {
    ScopedEnv a("QUORLIN_API", std::nullopt);
    EXPECT_EQ(apiBase(), kDefaultAPI);
  }
  ScopedEnv dd("QUORLIN_DATA", std::nullopt);
  {
    ScopedEnv x("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(dataDir(), "/x/cfg/Quorlin");
  }
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", "/home/m");
  EXPECT_EQ(dataDir(), "/home/m/.config/Quorlin");
}
