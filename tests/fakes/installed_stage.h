#pragma once
// A data folder as the kelpd installs leave it, the programs being the engine stand-in: the
// kelpd bundle, the chain node with its worker folder and version marker, and a slice.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "base/http_server.h"
#include "engines.h"
#include "plan.h"

namespace q::test {

inline bool seedInstalledStage(const std::string& data, const std::string& standin) {
  std::string files = data + "/engines/kelpd-39-bundle/files";
  return makeDirs(files, 0755).ok() && ::symlink(standin.c_str(), (files + "/kelpd").c_str()) == 0 &&
         writeFile(data + "/engines/kelpd-39-bundle/.ok", "", 0644).ok() &&
         makeDirs(data + "/split/worker", 0755).ok() &&
         ::symlink(standin.c_str(), (data + "/split/vidloom").c_str()) == 0 &&
         writeFile(data + "/split/.vidloom-48", "", 0644).ok();
}

// A data folder as the image stage's installs leave it: the kelpd-img bundle, a GPU build of
// the text engine, the chain node and the image model's files. Fails the test on any error.
inline void seedImageStage(const std::string& data, const std::string& standin, const ModelFile& slice, const ModelFile& vae) {
  std::string files = data + "/engines/kelpd-img-8-bundle/files";
  ASSERT_TRUE(makeDirs(files, 0755).ok());
  ASSERT_EQ(::symlink(standin.c_str(), (files + "/kelpd-img").c_str()), 0);
  ASSERT_TRUE(writeFile(data + "/engines/kelpd-img-8-bundle/.ok", "", 0644).ok());
  // A GPU build of the text engine is what makes the node take GPU jobs at all.
  std::string kfiles = data + "/engines/kelpd-39-bundle/files";
  ASSERT_TRUE(makeDirs(kfiles, 0755).ok());
  json m = {{"format", 1}, {"engine", "kelpd"}, {"version", "39"}, {"os", "linux"},
            {"arch", "amd64"}, {"gpu", "vulkan"}, {"files", json::array()}};
  ASSERT_TRUE(writeFile(data + "/engines/kelpd-39-bundle/bundle.json", m.dump(), 0644).ok());
  ASSERT_TRUE(writeFile(data + "/engines/kelpd-39-bundle/.ok", "", 0644).ok());
  ASSERT_TRUE(makeDirs(data + "/split/worker", 0755).ok());
  ASSERT_EQ(::symlink(standin.c_str(), (data + "/split/vidloom").c_str()), 0);
  ASSERT_TRUE(writeFile(data + "/split/.vidloom-48", "", 0644).ok());
  Engines eng(data);
  for (const ModelFile& f : {slice, vae}) {
    std::string p = eng.filePath(f);
    ASSERT_TRUE(makeDirs(dirName(p), 0755).ok());
    ASSERT_TRUE(writeFile(p, "weights", 0644).ok());
    ASSERT_TRUE(writeFile(p + ".ok", "", 0644).ok());
  }
}

// The slice file of a plan item, downloaded and proved.
inline bool seedSlice(const Engines& engines, const ModelFile& slice) {
  std::string pack = engines.filePath(slice);
  return makeDirs(dirName(pack), 0755).ok() && writeFile(pack, "weights", 0644).ok() &&
         writeFile(pack + ".ok", "", 0644).ok();
}

// The service's split peers call answering `answer`, with QUORLIN_API pointed at it.
inline std::unique_ptr<HttpServer> startPeersService(std::string answer) {
  auto l = listenTCP("127.0.0.1:0");
  if (!l.ok()) return nullptr;
  int port = l->port();
  ServerOptions so;
  so.handler = [answer = std::move(answer)](ServerRequest&, ResponseWriter& w) {
    w.headers().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(answer);
  };
  auto svc = std::make_unique<HttpServer>(so);
  svc->start(std::move(l.value()));
  ::setenv("QUORLIN_API", fmt::format("http://127.0.0.1:{}", port).c_str(), 1);
  return svc;
}

// The stand-ins folder: the argument when given, else the one beside the program's folder.
inline std::string standinsDir(int argc, char** argv, int at) {
  if (argc > at) return argv[at];
  char* self = ::realpath(argv[0], nullptr);
  std::string dir = dirName(dirName(self ? self : argv[0]));
  ::free(self);
  return dir + "/standins";
}

}  // namespace q::test
