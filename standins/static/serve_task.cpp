// The program of the model-server and group images the tests build. As a server (the
// default) it listens on QUORLIN_PORT; SERVE_MODE picks a failure:
//   ok       GET /health 200; POST answers {"node","role","n","got"[, "peer"]}; a body with
//            "sleepMs" waits that long first; one with "askPeer" asks GET /hello of the first
//            partner in QUORLIN_PEERS with the gateway token, and adds what it answered
//   never    GET /health is 503 for ever
//   exit     prints "cannot load the model" and exits 3
//   garbage  POST answers 200 with a body that is not JSON
// GET /hello answers "hello from <QUORLIN_NODE_ID>", GET /progress {"stage":"thinking"}.
// With TASK_MODE=gwget it is a job: for each {"url","token"} of the input's "gets" it makes a
// GET (the token, when given, in X-Quorlin-Gateway) and writes {"results": [{"status","body"}]}.
#include <unistd.h>

#include <atomic>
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

// GET of a plain http URL, dialled directly: {"status": code or 0, "body": text}.
json get(const std::string& url, const std::string& token) {
  if (url.rfind("http://", 0) != 0) return {{"status", 0}, {"body", "not http"}};
  std::string hp = url.substr(7), path = "/";
  if (auto s = hp.find('/'); s != std::string::npos) {
    path = hp.substr(s);
    hp = hp.substr(0, s);
  }
  auto c = hp.rfind(':');
  int port = c == std::string::npos ? 80 : std::atoi(hp.c_str() + c + 1);
  int fd = box::dial(hp.substr(0, c), port);
  if (fd < 0) return {{"status", 0}, {"body", "connect failed"}};
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hp + "\r\nConnection: close\r\n";
  if (!token.empty()) req += "X-Quorlin-Gateway: " + token + "\r\n";
  box::sendAll(fd, req + "\r\n");
  std::string head, rest;
  if (!box::readHead(fd, head, rest)) {
    ::close(fd);
    return {{"status", 0}, {"body", "no answer"}};
  }
  char b[4096];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, 0)) > 0) rest.append(b, size_t(n));
  ::close(fd);
  // A chunked answer keeps its chunk lines: the tests look for words in it.
  return {{"status", std::atoi(head.substr(9, 3).c_str())}, {"body", rest}};
}

std::atomic<int> served{0};

void handle(int c, const std::string& mode) {
  std::string head, body;
  if (!box::readHead(c, head, body)) return;
  std::string line = head.substr(0, head.find("\r\n"));
  std::string lower = head;
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  size_t want = 0;
  if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) want = std::strtoul(lower.c_str() + p + 17, nullptr, 10);
  char b[4096];
  while (body.size() < want) {
    ssize_t n = ::recv(c, b, sizeof b, 0);
    if (n <= 0) break;
    body.append(b, size_t(n));
  }
  if (line.rfind("GET /health", 0) == 0) {
    box::sendAll(c, mode == "never" ? box::answer(503, "loading") : box::answer(200, "ok"));
  } else if (line.rfind("GET /hello", 0) == 0) {
    box::sendAll(c, box::answer(200, "hello from " + env("QUORLIN_NODE_ID")));
  } else if (line.rfind("GET /progress", 0) == 0) {
    box::sendAll(c, box::answer(200, R"({"stage":"thinking"})"));
  } else if (line.rfind("POST ", 0) == 0) {
    if (mode == "garbage") return (void)box::sendAll(c, box::answer(200, "<html>not json</html>"));
    json in = json::parse(body, nullptr, false);
    if (in.is_discarded()) in = json();
    if (in.is_object() && in.contains("sleepMs")) usleep(useconds_t(in["sleepMs"].get<int>()) * 1000);
    json out = {{"node", env("QUORLIN_NODE_ID")}, {"role", env("QUORLIN_ROLE")}, {"n", ++served}, {"got", in}};
    if (in.is_object() && in.value("askPeer", false)) {
      std::string peers = env("QUORLIN_PEERS");
      out["peer"] = get(peers.substr(0, peers.find(',')) + "/hello", env("QUORLIN_GATEWAY_TOKEN"));
    }
    box::sendAll(c, box::answer(200, out.dump()));
  } else {
    box::sendAll(c, box::answer(404, "no such route"));
  }
}

}  // namespace

int main() {
  if (env("TASK_MODE") == "gwget") {
    json in = json::parse(slurp("/job/input.json"), nullptr, false);
    json results = json::array();
    if (in.is_object())
      for (auto& g : in.value("gets", json::array())) results.push_back(get(g.value("url", ""), g.value("token", "")));
    std::ofstream("/job/output.json") << json({{"results", results}}).dump();
    return 0;
  }
  box::endOnTerm();
  std::string mode = env("SERVE_MODE");
  if (mode == "exit") {
    std::cerr << "cannot load the model" << std::endl;
    return 3;
  }
  int port = std::atoi(env("QUORLIN_PORT").c_str());
  box::serve(port > 0 ? port : 8080, [mode](int c) { handle(c, mode); });
  return 0;
}
