// The program of the job images the tests build: what it does is chosen by TASK_MODE (the
// task's env), following the container job contract in /job.
//   echo      output.json {"input": <input.json>, "sizes": {<file>: bytes}, "note": TASK_NOTE
//             when set, "entries": {".": /job, <name>: each entry as the task found it, as
//             {"mode": <permission bits in octal>, "mtime": <seconds>}}}, and each output file
//             the input's artifacts list, holding "out:" and its name
//   sleep     sleeps an hour
//   fail      prints the input's key to standard error and exits 1
//   flood     writes 3 MiB to standard output and exits 0 without output.json
//   progress  writes progress.json, waits SLEEP seconds, then does echo
//   fetch     GET of the input's "url" directly and through HTTP_PROXY; output.json
//             {"direct": <status or error>, "proxied": <status or error>, "body": ...}
//   serve     answers every request on port 8080 with "outside-ok"
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "boxnet.h"

using nlohmann::json;

namespace {

std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

json input() {
  try {
    return json::parse(slurp("/job/input.json"));
  } catch (...) {
    return json();
  }
}

json entry(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return nullptr;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 07777));
  return {{"mode", mode}, {"mtime", int64_t(st.st_mtime)}};
}

void echo(const json& in) {
  json entries = {{".", entry("/job")}};
  if (DIR* d = ::opendir("/job")) {
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") entries[n] = entry("/job/" + n);
    ::closedir(d);
  }
  json sizes = json::object();
  if (in.is_object() && in.contains("artifacts")) {
    for (auto& f : in["artifacts"].value("in", json::array())) {
      std::string n = f.value("name", "");
      sizes[n] = slurp("/job/" + n).size();
    }
    for (auto& f : in["artifacts"].value("out", json::array())) {
      std::string n = f.value("name", "");
      spit("/job/" + n, "out:" + n);
    }
  }
  json out = {{"input", in}, {"sizes", sizes}, {"entries", entries}};
  if (const char* note = std::getenv("TASK_NOTE")) out["note"] = note;
  spit("/job/output.json", out.dump());
}

// "status <code>" or "error <why>"; body receives the answer's body.
std::string get(const std::string& url, const std::string& proxy, std::string& body) {
  std::string hp = url.substr(7), path = "/";
  if (auto s = hp.find('/'); s != std::string::npos) {
    path = hp.substr(s);
    hp = hp.substr(0, s);
  }
  std::string dialTo = hp, target = path;
  if (!proxy.empty()) {
    dialTo = proxy.substr(proxy.find("://") + 3);
    dialTo = dialTo.substr(0, dialTo.find('/'));
    target = url;
  }
  auto c = dialTo.rfind(':');
  int fd = box::dial(dialTo.substr(0, c), std::atoi(dialTo.c_str() + c + 1));
  if (fd < 0) return "error connect";
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  box::sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: " + hp + "\r\nConnection: close\r\n\r\n");
  std::string head, rest;
  if (!box::readHead(fd, head, rest)) {
    ::close(fd);
    return "error no answer";
  }
  char b[4096];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, 0)) > 0) rest.append(b, size_t(n));
  ::close(fd);
  body = rest;
  return "status " + head.substr(9, 3);
}

}  // namespace

int main() {
  std::string mode = env("TASK_MODE");
  json in = input();
  if (mode == "sleep") {
    sleep(3600);
  } else if (mode == "fail") {
    std::cerr << "bad key " << (in.is_object() ? in.value("key", "") : "") << std::endl;
    return 1;
  } else if (mode == "flood") {
    std::string chunk(1 << 16, 'f');
    for (int i = 0; i < 48; i++) std::cout << chunk;
    std::cout << "end-of-flood" << std::flush;
  } else if (mode == "progress") {
    spit("/job/progress.json", R"({"stage":"working","step":1,"steps":2})");
    sleep(unsigned(std::atoi(env("SLEEP").c_str())));
    echo(in);
  } else if (mode == "fetch") {
    std::string url = in.is_object() ? in.value("url", "") : "", b1, b2;
    std::string direct = get(url, "", b1);
    std::string proxied = get(url, env("HTTP_PROXY"), b2);
    spit("/job/output.json", json({{"direct", direct}, {"proxied", proxied}, {"body", b2}}).dump());
  } else if (mode == "serve") {
    box::serve(8080, [](int c) {
      std::string head, rest;
      if (box::readHead(c, head, rest)) box::sendAll(c, box::answer(200, "outside-ok"));
    });
  } else {
    echo(in);
  }
  return 0;
}
