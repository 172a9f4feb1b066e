// The isolation set-up and the arguments each container runtime gets, against container
// command lines of our own: one that takes docker's flags and refuses every other the way
// docker does, and the same under podman's name, which also takes podman's network flag.
#include "isolation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/util.h"
#include "containers.h"
#include "fakes/fake_service.h"
#include "groups.h"
#include "serve.h"
#include "split.h"
#include "testutil.h"

using namespace q;

namespace {

// The flags are docker's own (its command-line reference); "V" take a value, "B" do not.
// State lives beside the script: "net" once the network exists, "port" the proxy's published
// address; "say.<command>" replaces a command's answer, "hang.<command>" makes it hang after
// it touched "hanging.<command>". Every call is appended to "calls".
const char* kFakeCLI = R"sh(#!/bin/sh
dir=$(dirname "$0")
me=$(basename "$0")
printf '%s\n' "$*" >> "$dir/calls"
cmd=$1
shift
case "$cmd" in network|image|volume) cmd="$cmd $1"; shift ;; esac
RUNV="--add-host --annotation --attach -a --blkio-weight --cap-add --cap-drop --cgroup-parent --cgroupns --cidfile
 --cpu-period --cpu-quota --cpu-shares -c --cpus --cpuset-cpus --cpuset-mems --device --device-cgroup-rule --dns
 --dns-option --dns-search --domainname --entrypoint --env -e --env-file --expose --gpus --group-add --health-cmd
 --health-interval --health-retries --health-start-period --health-timeout --hostname -h --ip --ip6 --ipc --label -l
 --label-file --link --log-driver --log-opt --mac-address --memory -m --memory-reservation --memory-swap
 --memory-swappiness --mount --name --network --net --network-alias --oom-score-adj --pid --pids-limit --platform
 --publish -p --pull --restart --runtime --security-opt --shm-size --stop-signal --stop-timeout --storage-opt
 --sysctl --tmpfs --ulimit --user -u --userns --uts --volume -v --volumes-from --workdir -w"
RUNB="--init --interactive -i --no-healthcheck --oom-kill-disable --privileged --publish-all -P --quiet -q
 --read-only --rm --tty -t"
V=""
B=""
case "$cmd" in
  run) V="$RUNV --detach-keys"; B="$RUNB --detach -d --sig-proxy" ;;
  create) V="$RUNV"; B="$RUNB" ;;
  "network create") V="--aux-address --config-from --driver -d --gateway --ip-range --ipam-driver --ipam-opt --label
 --opt -o --scope --subnet"; B="--attachable --config-only --ingress --internal --ipv4 --ipv6" ;;
  "network connect") V="--alias --driver-opt --gw-priority --ip --ip6 --link --link-local-ip" ;;
  "network inspect") V="--format -f"; B="--verbose -v" ;;
  "network ls") V="--filter -f --format"; B="--no-trunc --quiet -q" ;;
  "network rm") B="--force -f" ;;
  inspect) V="--format -f --type"; B="--size -s" ;;
  "image inspect") V="--format -f --platform" ;;
  pull) V="--platform"; B="--all-tags -a --disable-content-trust --quiet -q" ;;
  rm) B="--force -f --link -l --volumes -v" ;;
  ps) V="--filter -f --format --last -n"; B="--all -a --latest -l --no-trunc --quiet -q --size -s -aq" ;;
  start) V="--detach-keys"; B="--attach -a --interactive -i" ;;
  cp) B="--archive -a --follow-link -L --quiet -q" ;;
  kill) V="--signal -s" ;;
  logs) V="--since --tail -n --until"; B="--details --follow -f --timestamps -t" ;;
  info) V="--format -f" ;;
esac
# Podman's resolver switch for a network, which docker does not have.
[ "$me" = podman ] && [ "$cmd" = "network create" ] && B="$B --disable-dns"
has() { case " $(echo $1) " in *" $2 "*) return 0 ;; esac; return 1; }
while [ $# -gt 0 ]; do
  a=$1
  shift
  case "$a" in
    --*=*) f=${a%%=*}; has "$V" "$f" || { echo "unknown flag: $f" >&2; echo "See '$me $cmd --help'." >&2; exit 125; } ;;
    --?*) if has "$V" "$a"; then shift; elif ! has "$B" "$a"; then
            echo "unknown flag: $a" >&2; echo "See '$me $cmd --help'." >&2; exit 125; fi ;;
    -?*) if has "$V" "$a"; then shift; elif ! has "$B" "$a"; then
           echo "unknown shorthand flag: '${a#-}' in $a" >&2; echo "See '$me $cmd --help'." >&2; exit 125; fi ;;
    *) case "$cmd" in run|create) break ;; esac ;;  # the image: what follows is the container's command
  esac
done
key=$(echo "$cmd" | tr ' ' '-')
if [ -f "$dir/hang.$key" ]; then touch "$dir/hanging.$key"; exec sleep 600; fi
if [ -f "$dir/say.$key" ]; then cat "$dir/say.$key"; exit 0; fi
case "$cmd" in
  info) echo '{"ServerVersion":"27.0.0"}' ;;
  "network inspect") [ -f "$dir/net" ] || { echo "Error: No such network: quorlin-net" >&2; exit 1; }
    echo '[{"Name": "quorlin-net", "Internal": true}]' ;;
  "network create") touch "$dir/net"; echo 5e1f ;;
  "image inspect") echo sha256:0000 ;;
  run|create) echo c0ffee ;;
  port) cat "$dir/port" ;;
  inspect) echo true ;;
esac
exit 0
)sh";

// A runtime of our own under the given name, the egress proxy faked on loopback.
struct FakeRuntime {
  TempDir dir, data;
  FakeService proxy;
  std::optional<ScopedEnv> cli, image;
  std::unique_ptr<Containers> c;
  explicit FakeRuntime(const std::string& name) {
    std::string bin = joinPath(dir.path, name);
    EXPECT_TRUE(writeFile(bin, kFakeCLI, 0755).ok());
    EXPECT_TRUE(
        writeFile(joinPath(dir.path, "port"), "127.0.0.1:" + std::to_string(proxy.port()) + "\n", 0644).ok());
    proxy.on("GET /to/c/80/ping", FakeReply{200, "pong", {}});
    cli.emplace("QUORLIN_CONTAINER_CLI", bin);
    image.emplace("QUORLIN_EGRESS_IMAGE", "localhost/quorlin-test/egress@sha256:" + std::string(64, 'e'));
    c = std::make_unique<Containers>(data.path, ContainersOptions{.facts = [] { return Resources{}; }});
    EXPECT_TRUE(c->Check().first) << jstr(c->Status(), "error");
    EXPECT_EQ(c->kind(), name);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& l : split(readFile(joinPath(dir.path, "calls")).valueOr(""), '\n'))
      if (!l.empty()) out.push_back(l);
    return out;
  }
  void file(const std::string& name, const std::string& body = "") {
    ASSERT_TRUE(writeFile(joinPath(dir.path, name), body, 0644).ok());
  }
  void drop(const std::string& name) { ::unlink(joinPath(dir.path, name).c_str()); }
  bool has(const std::string& name) const { return fileExists(joinPath(dir.path, name)); }
};

bool hasCall(const std::vector<std::string>& calls, const std::string& part) {
  for (auto& c : calls)
    if (c.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

// A caller that gives up while the proxy is looked at leaves the set-up alone: the next caller
// finds the proxy at once, and the address it gets reaches a container.
TEST(IsolationSetup, ACallerThatGivesUpBreaksNothing) {
  FakeRuntime rt("docker");
  const std::string gw = "http://10.88.0.1:47322";
  ASSERT_TRUE(rt.c->Isolated(Ctx(), gw).ok());
  std::string base = endpoint("c", 80);
  EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(rt.proxy.port()) + "/to/c/80");
  size_t setUp = rt.calls().size();

  rt.file("hang.inspect");
  Ctx caller = Ctx::withCancel(Ctx());
  Status first;
  std::thread t([&] { first = rt.c->Isolated(caller, gw); });
  struct Join {
    Ctx& c;
    std::thread& t;
    ~Join() {
      c.cancel();
      t.join();
    }
  } join{caller, t};
  ASSERT_TRUE(eventually([&] { return rt.has("hanging.inspect"); }));
  caller.cancel();
  t.join();
  t = std::thread([] {});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().msg, "container isolation: context canceled");

  rt.drop("hang.inspect");
  ASSERT_TRUE(rt.c->Isolated(Ctx(), gw).ok());
  EXPECT_EQ(rt.calls().size(), setUp + 2);  // the two looks at the proxy, no set-up
  EXPECT_EQ(IsolationState(), "ok");
  EXPECT_EQ(endpoint("c", 80), base);
  ClientRequest rq;
  rq.url = base + "/ping";
  setEgressAuth(rq);
  auto r = HttpClient().Do(rq);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(rt.proxy.last("GET /to/c/80/ping")->headers.get(kEgressHeader), egressAuth().second);
}

// A runtime that answers garbage, refuses a flag or hangs fails the set-up with the runtime
// and the command named; the failure is kept for a while, and a later set-up works again.
TEST(IsolationSetup, BadAnswersAreNamedAndTriedAgainLater) {
  FakeRuntime rt("docker");
  struct Case {
    std::string file, body, gateway, error;
  } cases[] = {
      {"say.port", "not a port", "http://10.88.1.1:1",
       "container isolation: gateway port: docker port quorlin-test-egress 8090 answered \"not a port\""},
      {"say.network-inspect", "<html>", "http://10.88.1.2:1",
       "container isolation: docker network inspect quorlin-test-net answered no JSON: <html>"},
  };
  for (auto& k : cases) {
    rt.drop("say.inspect");
    ASSERT_TRUE(rt.c->Isolated(Ctx(), k.gateway).ok()) << k.file;
    rt.file("say.inspect", "false\n");  // the proxy is gone: set up again, into the bad answer
    rt.file(k.file, k.body);
    Status st = rt.c->Isolated(Ctx(), k.gateway);
    ASSERT_FALSE(st.ok()) << k.file;
    EXPECT_EQ(st.error().msg, k.error);
    EXPECT_EQ(IsolationState(), "failed");
    EXPECT_EQ(endpoint("c", 80), "");  // no address is built without the proxy's
    size_t n = rt.calls().size();
    EXPECT_EQ(rt.c->Isolated(Ctx(), k.gateway).error().msg, k.error);  // kept: no command runs
    EXPECT_EQ(rt.calls().size(), n);
    rt.drop(k.file);
  }
  // A refused flag and a command that never answers name the runtime and the command.
  CmdResult refused = rt.c->run(Ctx(), Duration(30000), {"run", "--bogus", "img"});
  EXPECT_EQ(refused.err->msg, "docker run: exit status 125");
  EXPECT_EQ(refused.out, "unknown flag: --bogus\nSee 'docker run --help'.\n");
  rt.file("hang.port");
  CmdResult hung = rt.c->run(Ctx(), Duration(300), {"port", egressName(), "8090"});
  EXPECT_EQ(hung.err->msg, "docker port quorlin-test-egress 8090: no answer within 300ms");
  rt.drop("hang.port");
  // Another gateway address is tried at once, and works.
  rt.drop("say.inspect");
  EXPECT_TRUE(rt.c->Isolated(Ctx(), "http://10.88.1.3:1").ok());
  EXPECT_EQ(IsolationState(), "ok");
}

// The runtime objects' names share one prefix: the product's unless a plain one is given (the
// tests give their own), each prefix with a network range of its own; containers still know
// the proxy by the product's name.
TEST(RuntimeArgs, OnePrefixNamesEveryObject) {
  struct Case {
    std::string value, prefix;
  } cases[] = {
      {"", "quorlin"},
      {"quorlin-test", "quorlin-test"},
      {"a1-b2", "a1-b2"},
      {"Quorlin", "quorlin"},
      {"-x", "quorlin"},
      {"x-", "quorlin"},
      {"a--b", "quorlin"},
      {"a b", "quorlin"},
      {"a/b", "quorlin"},
      {"a.b", "quorlin"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), "quorlin"},
  };
  for (auto& c : cases) EXPECT_EQ(runtimePrefixOf(c.value), c.prefix) << c.value;
  EXPECT_EQ(runtimePrefix(), "quorlin-test");
  EXPECT_EQ(isolationNet(), "quorlin-test-net");
  EXPECT_EQ(egressName(), "quorlin-test-egress");
  EXPECT_EQ(isolationSubnet("quorlin"), "10.231.77.0/24");
  EXPECT_EQ(isolationSubnet(), "10.231.228.0/24");
  EXPECT_NE(isolationSubnet("quorlin-test-b"), isolationSubnet());
  EXPECT_NE(isolationSubnet("quorlin-test-b"), isolationSubnet("quorlin"));
  EXPECT_EQ(egressHostEntry(), "quorlin-egress:10.231.228.2");
}

// The isolation set-up, a job container, a model server and a group container on each
// runtime: every command is one its command line takes, and the internal network has no DNS.
TEST(RuntimeArgs, EachRuntimeTakesItsOwnFlags) {
  TaskSpec t;
  t.runtime = "container";
  t.image = "localhost/quorlin-test/job";
  t.digest = "sha256:" + std::string(64, 'd');
  t.network = true;
  t.port = 8080;
  t.env["MODE"] = "serve";
  PlanItem it;
  it.model = "task:m";
  it.role = "head";
  it.task = t;
  splitPeers sp;
  sp.peers = {"n-2"};
  for (std::string name : {"docker", "podman"}) {
    FakeRuntime rt(name);
    ASSERT_TRUE(rt.c->Isolated(Ctx(), "http://10.88.2.1:47322/" + name).ok()) << name;
    for (auto& args : {jobCreateArgs("quorlin-job-j1", "j1", "n-1", "task:m", t, 4),
                       serveRunArgs("quorlin-serve-m", "task:m", "n-1", t),
                       groupRunArgs(it, "quorlin-serve-group-m", "n-1", sp)}) {
      CmdResult r = rt.c->run(Ctx(), Duration(30000), args);
      EXPECT_TRUE(r.ok()) << name << " " << args[0] << ": " << r.err->msg << " " << r.out;
    }
    auto calls = rt.calls();
    EXPECT_EQ(hasCall(calls, "network create --internal --disable-dns "), name == "podman") << name;
    EXPECT_TRUE(hasCall(calls, "network create --internal ")) << name;
    // Docker's own resolver on the network sends a container's names to the proxy's address,
    // where nothing answers them.
    size_t onNet = 0, noDNS = 0;
    for (auto& c : calls)
      if (c.find("--network quorlin-test-net ") != std::string::npos) {
        onNet++;
        noDNS += c.find("--network quorlin-test-net --dns 10.231.228.2 ") != std::string::npos;
      }
    EXPECT_EQ(onNet, 3u) << name;
    EXPECT_EQ(noDNS, name == "docker" ? 3u : 0u) << name;
  }
  EXPECT_EQ(forRuntime("docker", {"run", "-e", "--network", "--network", "bridge", "img"}),
            (std::vector<std::string>{"run", "-e", "--network", "--network", "bridge", "img"}));
}

// Podman standing in under docker's name answers as podman does, and gets podman's flags; a
// runtime whose answer is no JSON is not used.
TEST(RuntimeArgs, TheRuntimeIsKnownByItsAnswer) {
  TempDir dir;
  struct Case {
    const char* answer;
    bool ok;
    const char* kind;
  } cases[] = {{R"({"host":{"ociRuntime":{}},"store":{},"version":{}})", true, "podman"},
               {R"({"ServerVersion":"27.0.0"})", true, "docker"},
               {"Segmentation fault", false, ""}};
  for (auto& k : cases) {
    std::string bin = joinPath(dir.path, "docker");
    ASSERT_TRUE(writeFile(bin, std::string("#!/bin/sh\necho '") + k.answer + "'\n", 0755).ok());
    ScopedEnv cli("QUORLIN_CONTAINER_CLI", bin);
    Containers c(dir.path, ContainersOptions{.facts = [] { return Resources{}; }});
    EXPECT_EQ(c.Check().first, k.ok) << k.answer;
    EXPECT_EQ(c.kind(), k.kind) << k.answer;
    if (!k.ok) {
      EXPECT_EQ(jstr(c.Status(), "error"),
                "container runtime not usable: docker: docker info answered no JSON: Segmentation fault");
    }
  }
}
