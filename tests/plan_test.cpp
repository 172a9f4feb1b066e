/*
 * Follows a plan from the service's answer to the work it starts: JSON is decoded into items
 * within fixed limits, compared with the plan held so far, searched for the item each part of the
 * node runs, and stored by a Planner that raises a version and calls hooks for what changed.
 * Further tests cover when a heartbeat may be skipped and which GPU backends are reported. The
 * Planner's hooks are replaced by counters and fixed answers, so no real work starts and results
 * can be read right after a call. The log sink and the extra backends belong to the whole process,
 * so tests that set them reset them before they end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <stdlib.h>

#include "base/log.h"
#include "plan.h"

using namespace q;

namespace {

// With the default range of 0 to 0 the item covers no blocks, which matters to the pickers: they
// pass over a split or hold item with an empty range.
PlanItem item(std::string model, std::string role, std::string engine = "", int64_t start = 0, int64_t end = 0) {
  PlanItem it;
  it.model = std::move(model);
  it.role = std::move(role);
  it.engine = std::move(engine);
  it.blockStart = start;
  it.blockEnd = end;
  return it;
}

// The engine and range stay empty: what marks this item as a task is that its task field is set,
// whatever its role says.
PlanItem taskItem(std::string model, std::string role, std::string kind, std::string runtime = "container") {
  PlanItem it = item(std::move(model), std::move(role));
  TaskSpec t;
  t.kind = std::move(kind);
  t.runtime = std::move(runtime);
  it.task = t;
  return it;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// decode the caller gets an empty list, so check the size before indexing when a decode may fail.
std::vector<PlanItem> decodeOK(const std::string& body) {
  auto a = decodeBeatAnswer(body);
  EXPECT_TRUE(a.ok()) << body << " -> " << (a.ok() ? "" : a.error().msg);
  return a.ok() ? a->plan : std::vector<PlanItem>{};
}

}  // namespace

TEST(PlanDecode, FullItemRoundTripsThroughItsEncoding) {
  // "futureKey" and "alsoUnknown" are there to show that unknown keys are passed over, so a newer
  // service can add fields without breaking this node.
  std::string body = R"({"plan":[{"model":"m","role":"head","budgetGB":7.5,"textCPU":true,"needGB":12,
    "task":{"kind":"server","api":"openai","runtime":"container","accel":"cpu","gpu":true,"image":"reg/x",
            "digest":"sha256:ab","port":8080,"health":"/h","path":"/p","env":{"B":"2","A":"1"},"network":true,
            "cpus":1.5,"memMB":512,"engine":"e","files":[{"flag":"-m","url":"https://f","sha256":"aa","sizeMB":3}],
            "args":["-x"],"timeoutSec":60,"idleMin":5,"version":3,"variant":"v"},
    "blockStart":2,"blockEnd":9,"format":"q4","engine":"kelpd","blocks":40,"packURL":"https://p","packSHA":"bb",
    "packMB":100,"parts":true,"chain":["n1","n2"],"leadFiles":[{"url":"https://l"}],"leadArgs":["--a","1"],
    "kind":"video","teNode":"n3","teFiles":[{"url":"https://t"}],"teFamily":"fam","futureKey":{"x":1}}],
    "taskImages":["reg/x"],"channel":"beta","sendLog":"r1","alsoUnknown":true})";
  auto a = decodeBeatAnswer(body);
  ASSERT_TRUE(a.ok()) << a.error().msg;
  ASSERT_EQ(a->plan.size(), 1u);
  const PlanItem& it = a->plan[0];
  EXPECT_EQ(it.budgetGB, 7.5);
  EXPECT_EQ(it.blockEnd, 9);
  ASSERT_TRUE(it.task);
  EXPECT_EQ(it.task->env.at("A"), "1");
  EXPECT_EQ(it.task->files.at(0).sizeMB, 3);
  EXPECT_EQ(it.chain, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(a->taskImages, (std::vector<std::string>{"reg/x"}));
  EXPECT_EQ(a->channel, "beta");
  EXPECT_EQ(a->sendLog, "r1");

  // Encoding in field order, env keys sorted, decoding again gives the same item.
  std::string enc = toJSON(it).dump();
  // Compares the first position of each key in the text. The input gave "B" before "A", so "A"
  // coming first shows that the env keys are sorted on output; a stable text is what makes the
  // keys of two items comparable.
  EXPECT_LT(enc.find("\"model\""), enc.find("\"role\""));
  EXPECT_LT(enc.find("\"task\""), enc.find("\"blockStart\""));
  EXPECT_LT(enc.find("\"A\""), enc.find("\"B\""));
  auto again = decodeOK("{\"plan\":[" + enc + "]}");
  ASSERT_EQ(again.size(), 1u);
  // The key stands for the whole item here: a field lost in encoding or decoding would make the
  // two differ.
  EXPECT_EQ(itemKey(again[0]), itemKey(it));
}

TEST(PlanDecode, MissingAndNullGiveDefaults) {
  // images and channel say whether the field counts as given, not what it holds. Null is the same
  // as absent, while an empty list or empty text is a real answer. A null inside the plan still
  // makes an item, so [null,{}] gives two.
  struct Case {
    const char* body;
    size_t items;
    bool images, channel;
  } cases[] = {
      {R"({})", 0, false, false},
      {R"({"plan":null,"taskImages":null,"channel":null,"sendLog":null})", 0, false, false},
      {R"({"plan":[],"taskImages":[],"channel":""})", 0, true, true},
      {R"({"plan":[null,{}]})", 2, false, false},
      {R"({"PLAN":[{"Model":"m","ROLE":"head"}],"TaskImages":["a"]})", 1, true, false},
  };
  for (auto& c : cases) {
    auto a = decodeBeatAnswer(c.body);
    ASSERT_TRUE(a.ok()) << c.body << ": " << a.error().msg;
    EXPECT_EQ(a->plan.size(), c.items) << c.body;
    EXPECT_EQ(a->taskImages.has_value(), c.images) << c.body;
    EXPECT_EQ(a->channel.has_value(), c.channel) << c.body;
  }
  // Keys match in any case, and an empty task object still sets the task, with each field at its
  // default.
  auto a = decodeBeatAnswer(R"({"plan":[{"Model":"m","ROLE":"head","task":{}}]})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->plan[0].model, "m");
  EXPECT_EQ(a->plan[0].role, "head");
  ASSERT_TRUE(a->plan[0].task);
  EXPECT_EQ(a->plan[0].task->port, 0);
  EXPECT_TRUE(a->plan[0].task->env.empty());
}

TEST(PlanDecode, BadInputIsAClearError) {
  std::string longList = "[";
  // The loop includes the limit itself, so the list has one item too many: 1025 for a limit of
  // 1024.
  for (size_t i = 0; i <= kMaxPlanItems; i++) longList += i ? ",{}" : "{}";
  longList += "]";
  // The brackets are never closed. The depth limit has to stop the parser first, or the error
  // would be about an unexpected end instead.
  std::string deep(200, '[');
  std::string lists = "{\"x\":[";  // small values whose tree would take many times the bytes
  // Each "[]," is three bytes, so 262144 of them take about 786 KB. That must stay under the byte
  // limit for the value count to be what refuses it.
  for (size_t i = 0; i < kMaxAnswerValues; i++) lists += "[],";
  lists += "[]]}";
  // The error names the path to the bad field with its index, as in plan[1].blockStart, so one bad
  // item can be found in a long plan. The ranges include both ends: a blockEnd of 65536 would pass
  // and 65537 does not. A number too large for 64 bits gets its own message, before the range of
  // the field is looked at.
  struct Case {
    std::string body;
    std::string want;  // part of the error
  } cases[] = {
      {"", "unexpected end"},
      {"null", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {"{\"plan\":{}}", "plan: want a list"},
      {"{\"plan\":[1]}", "plan[0]: want an object"},
      {R"({"plan":[{"model":5}]})", "plan[0].model: want text"},
      {R"({"plan":[{},{"blockStart":1.5}]})", "plan[1].blockStart: want a whole number"},
      {R"({"plan":[{"blockEnd":"9"}]})", "plan[0].blockEnd: want a whole number"},
      {R"({"plan":[{"blockStart":-2147483648,"blockEnd":2147483647}]})", "plan[0].blockStart: out of range (0 to 65536)"},
      {R"({"plan":[{"blockStart":0,"blockEnd":65537}]})", "plan[0].blockEnd: out of range (0 to 65536)"},
      {R"({"plan":[{"blocks":-1}]})", "plan[0].blocks: out of range (0 to 65536)"},
      {R"({"plan":[{"textCPU":"yes"}]})", "plan[0].textCPU: want true or false"},
      {R"({"plan":[{"task":[]}]})", "plan[0].task: want an object"},
      {R"({"plan":[{"task":{"env":{"A":1}}}]})", "plan[0].task.env.A: want text"},
      {R"({"plan":[{"task":{"files":[{"sizeMB":"big"}]}}]})", "plan[0].task.files[0].sizeMB: want a whole number"},
      {R"({"plan":[{"chain":["a",2]}]})", "plan[0].chain[1]: want text"},
      {R"({"plan":[{"packMB":1e300}]})", "plan[0].packMB: want a whole number"},
      {R"({"plan":[{"packMB":18446744073709551615}]})", "plan[0].packMB: whole number out of range"},
      // Sizes and times that would become a negative length or overflow on their way to bytes and milliseconds.
      {R"({"plan":[{"task":{"files":[{"sizeMB":-65}]}}]})", "plan[0].task.files[0].sizeMB: out of range (0 to 4194304)"},
      {R"({"plan":[{"leadFiles":[{"sizeMB":4194305}]}]})", "plan[0].leadFiles[0].sizeMB: out of range (0 to 4194304)"},
      {R"({"plan":[{"teFiles":[{"sizeMB":9223372036854775807}]}]})", "plan[0].teFiles[0].sizeMB: out of range"},
      {R"({"plan":[{"packMB":-1}]})", "plan[0].packMB: out of range (0 to 4194304)"},
      {R"({"plan":[{"task":{"timeoutSec":9223372036854775}}]})", "plan[0].task.timeoutSec: out of range (0 to 2592000)"},
      {R"({"plan":[{"task":{"timeoutSec":-1}}]})", "plan[0].task.timeoutSec: out of range (0 to 2592000)"},
      {R"({"plan":[{"task":{"idleMin":1e15}}]})", "plan[0].task.idleMin: out of range (0 to 43200)"},
      {R"({"plan":[{"task":{"port":65536}}]})", "plan[0].task.port: out of range (0 to 65535)"},
      {R"({"plan":[{"task":{"memMB":-64}}]})", "plan[0].task.memMB: out of range (0 to 4194304)"},
      {R"({"taskImages":"x"})", "taskImages: want a list"},
      {R"({"channel":3})", "channel: want text"},
      {R"({"sendLog":true})", "sendLog: want text"},
      {"{\"plan\":" + longList + "}", "more than 1024"},
      {"{\"x\":" + deep + "}", "nested too deeply"},
      {lists, "more than 262144 values"},
      {std::string(kMaxAnswerBytes + 1, ' '), "more than"},
  };
  for (auto& c : cases) {
    auto a = decodeBeatAnswer(c.body);
    // Shows only the first 80 characters, since some of these bodies are very large.
    ASSERT_FALSE(a.ok()) << c.body.substr(0, 80);
    EXPECT_NE(a.error().msg.find(c.want), std::string::npos) << c.body.substr(0, 80) << " -> " << a.error().msg;
  }
}

TEST(PlanDecode, SurvivesArbitraryBytes) {
  // Every prefix of a valid answer, and a few mangled bytes, must end in a value or an error.
  std::string good = R"({"plan":[{"model":"m","role":"head","task":{"env":{"A":"1"},"files":[{"url":"u"}]},"chain":["a"]}],"taskImages":[]})";
  // Runs from the empty string to the complete answer, so the input is cut at each possible place,
  // also inside a key, a string or a literal.
  for (size_t n = 0; n <= good.size(); n++) (void)decodeBeatAnswer(good.substr(0, n));
  // Puts six bytes in turn at each position: a zero byte, a quote, two brackets, a byte that is
  // not valid UTF-8, and a digit. The results are ignored because some of these answers stay
  // valid; only a crash or an exception fails the test.
  for (size_t i = 0; i < good.size(); i++)
    for (char c : {'\0', '"', '{', ']', '\xff', '9'}) {
      std::string s = good;
      s[i] = c;
      (void)decodeBeatAnswer(s);
    }
}

// A plan is compared as a collection with counts. {a, a} and {a, b} have the same length and each
// item of the first is found in the second, so a plain lookup would wrongly call them equal.
TEST(PlanCompare, OrderAndChainDoNotMatterButCountsDo) {
  PlanItem a = item("a", "head", "kelpd", 0, 4), b = item("b", "part", "kelpd", 4, 8);
  PlanItem a2 = a;
  // The chain is left out of the comparison, so a change of partners alone does not count as a new
  // plan.
  a2.chain = {"x", "y"};
  EXPECT_TRUE(samePlan({a, b}, {b, a}));
  EXPECT_TRUE(samePlan({a, b}, {b, a2}));
  EXPECT_FALSE(samePlan({a, a}, {a, b}));
  EXPECT_FALSE(samePlan({a}, {a, a}));
  EXPECT_TRUE(samePlan({}, {}));

  // A task's null list and its empty list encode differently.
  auto withEnv = [&](bool given) {
    // env is empty both times; envGiven alone records whether the service sent one.
    PlanItem t = taskItem("t", "whole", "job");
    t.task->envGiven = given;
    return t;
  };
  EXPECT_FALSE(samePlan({withEnv(false)}, {withEnv(true)}));
  auto nullEnv = decodeOK(R"({"plan":[{"task":{"env":null}}]})");
  auto emptyEnv = decodeOK(R"({"plan":[{"task":{"env":{}}}]})");
  auto noEnv = decodeOK(R"({"plan":[{"task":{}}]})");
  // A null env equals a missing one, but an empty object differs from both, so the decoder has to
  // keep that difference.
  EXPECT_TRUE(samePlan(nullEnv, noEnv));
  EXPECT_FALSE(samePlan(nullEnv, emptyEnv));
  // An omitempty list of the item itself is left out either way.
  EXPECT_TRUE(samePlan(decodeOK(R"({"plan":[{"leadArgs":[]}]})"), decodeOK(R"({"plan":[{}]})")));
}

// In the rows, tasks never become the split item, and the first fitting item wins: {taskHead, img,
// head} gives "i" as split and "m" as its companion. The companion needs another engine, so {img,
// img2} has none. A hold needs a real range, so 6 to 6 is passed over for 2 to 6. splitOf agrees
// with pickSplit except in the row with only holds, where it returns the one with the empty range.
TEST(PlanPickers, Table) {
  PlanItem head = item("m", "head", "kelpd", 0, 10);
  PlanItem img = item("i", "part", "kelpd-img", 0, 4);
  PlanItem img2 = item("i2", "head", "kelpd-img", 0, 4);
  PlanItem py = item("p", "part", "python", 0, 4);
  PlanItem hold = item("h", "hold", "", 2, 6);
  PlanItem holdNoRange = item("h0", "hold", "", 6, 6);
  PlanItem taskHead = taskItem("t", "head", "group");
  // Stands before taskHead in the last row, so picking "t" there shows that this native task is
  // passed over as the group, not that the first one wins.
  PlanItem taskNative = taskItem("n", "part", "group", "native");
  PlanItem keep = item("k", "keep");

  struct Case {
    std::vector<PlanItem> items;
    std::string split, hold, co, group, splitOf, coOf;
  } cases[] = {
      {{}, "", "", "", "", "", ""},
      {{keep, head, img}, "m", "", "i", "", "m", "i"},
      {{taskHead, img, head}, "i", "", "m", "t", "i", "m"},
      {{py, img}, "p", "", "", "", "p", ""},  // a Python-path split item has no companion
      {{img, img2}, "i", "", "", "", "i", ""},  // same engine is no companion
      {{holdNoRange, hold}, "", "h", "", "", "h0", ""},
      {{hold, head}, "m", "h", "", "", "m", ""},
      {{taskNative, taskHead}, "", "", "", "t", "", ""},
  };
  // Turns "nothing picked" into empty text, so the table can write it as "".
  auto model = [](const std::optional<PlanItem>& p) { return p ? p->model : std::string(); };
  int n = 0;
  for (auto& c : cases) {
    // Adds the row number to a failure, since the expected values alone do not identify the row.
    SCOPED_TRACE(n++);
    EXPECT_EQ(model(pickSplit(c.items)), c.split);
    EXPECT_EQ(model(pickHold(c.items)), c.hold);
    EXPECT_EQ(model(pickCo(c.items)), c.co);
    EXPECT_EQ(model(pickGroup(c.items)), c.group);
    EXPECT_EQ(model(splitOf(c.items)), c.splitOf);
    EXPECT_EQ(model(coOf(c.items)), c.coOf);
  }
}

TEST(PlanPickers, TextPart) {
  PlanItem p = item("m", "part", "kelpd", 3, 7);
  p.blocks = 40;
  p.packMB = 900;
  p.chain = {"a", "me", "c"};
  // The first item has the empty range 5 to 5 and is skipped, so the values come from the second.
  // "me" is at index 1 of a chain of three, which gives part 2 of 3: parts count from 1.
  auto tp = textPartOf({item("x", "head", "kelpd", 5, 5), p}, "me");
  ASSERT_TRUE(tp.is_object());
  EXPECT_EQ(tp["model"], "m");
  EXPECT_EQ(tp["start"], 3);
  EXPECT_EQ(tp["end"], 7);
  EXPECT_EQ(tp["part"], 2);
  EXPECT_EQ(tp["parts"], 3);
  EXPECT_EQ(tp["sizeMB"], 900);
  // 0 means this node is not in the chain; it cannot be mistaken for a place, as those start at 1.
  EXPECT_EQ(textPartOf({p}, "stranger")["part"], 0);
  // An image engine's item holds no part of a text model, so the answer is null, not an object
  // with zeros.
  EXPECT_TRUE(textPartOf({item("i", "head", "kelpd-img", 0, 4)}, "me").is_null());
}

namespace {

struct Recorder {
  int splitReloads = 0, groupReloads = 0, keeperKicks = 0;
  std::vector<std::string> roles;
};

// The hooks refer to the recorder, so it must outlive the planner that gets them; the tests
// declare it first. spawn runs the function at once on the calling thread, so the counters are
// final when set() returns and no test has to wait.
PlannerHooks recordingHooks(Recorder& r) {
  PlannerHooks h;
  h.spawn = [](std::function<void()> fn) {
    fn();
    return okStatus();
  };
  h.splitReloadWhenIdle = [&r] { r.splitReloads++; };
  h.reloadGroups = [&r] { r.groupReloads++; };
  h.kickKeeper = [&r] { r.keeperKicks++; };
  h.notifyRole = [&r](const std::string& role) { r.roles.push_back(role); };
  return h;
}

}  // namespace

TEST(PlanStore, ChangesRaiseTheVersionOnce) {
  Recorder r;
  Planner p(recordingHooks(r));
  EXPECT_FALSE(p.got());
  EXPECT_EQ(p.version(), 0);

  // An empty plan from the service differs from no plan yet. Comparing with the empty starting
  // list would find no change, so the first one has to be counted separately.
  p.set({});  // the first plan always counts, even an empty one
  EXPECT_EQ(p.version(), 1);
  EXPECT_TRUE(p.got());
  EXPECT_EQ(r.groupReloads, 1);
  EXPECT_EQ(r.keeperKicks, 1);
  // Neither before nor after is there a split item, so there is nothing to restart.
  EXPECT_EQ(r.splitReloads, 0);

  PlanItem head = item("m", "head", "kelpd", 0, 10), other = item("o", "keep");
  p.set({head, other});
  EXPECT_EQ(p.version(), 2);
  EXPECT_EQ(r.splitReloads, 1);
  EXPECT_EQ(r.roles, (std::vector<std::string>{"head"}));

  PlanItem chained = head;
  chained.chain = {"n1", "n2"};
  p.set({other, chained});  // reordered, other chain: stored, not a change
  EXPECT_EQ(p.version(), 2);
  // Still 2, one for each of the two plans that counted: a plan that is merely reordered must not
  // restart running groups.
  EXPECT_EQ(r.groupReloads, 2);
  // The stored list is replaced even without a version change. It now has the new order, which
  // puts the item with the chain at index 1, and readers see the new partners.
  EXPECT_EQ(p.Items().at(1).chain.size(), 2u);
  ASSERT_TRUE(p.SplitItem());
  EXPECT_EQ(p.SplitItem()->chain.size(), 2u);

  PlanItem part = head;
  part.role = "part";
  // Model and blocks are the same, but a head and a part do different work, so the role alone
  // restarts the split stage and is reported.
  p.set({part, other});
  EXPECT_EQ(p.version(), 3);
  EXPECT_EQ(r.splitReloads, 2);
  EXPECT_EQ(r.roles, (std::vector<std::string>{"head", "part"}));

  // Only a task's variant changes: the groups reload, the split stage does not.
  PlanItem task = taskItem("t", "whole", "job");
  p.set({part, other, task});
  // Taken after the task was added, so only the effect of the variant is measured. That addition
  // made version 4 and the variant makes 5.
  int splits = r.splitReloads;
  PlanItem task2 = task;
  task2.task->variant = "v2";
  int groups = r.groupReloads;
  p.set({part, other, task2});
  EXPECT_EQ(p.version(), 5);
  EXPECT_EQ(r.splitReloads, splits);
  EXPECT_EQ(r.groupReloads, groups + 1);

  // A new companion alone restarts the split stage.
  p.set({part, other, task2, item("i", "head", "kelpd-img", 0, 4)});
  // The split item itself is unchanged; what is new is an item with a second engine that runs
  // beside it.
  EXPECT_EQ(r.splitReloads, splits + 1);

  p.set({});
  // The companion made version 6, and going back to an empty plan is a change like any other.
  EXPECT_EQ(p.version(), 7);
  EXPECT_FALSE(p.SplitItem());
}

// The "plan: " line names the files and flags but shows no query value, argument value or
// environment value: any of them may carry a secret.
TEST(PlanStore, LogLineMasksWhatMayBeSecret) {
  std::vector<std::string> lines;
  // The sink writes to a local vector, so it has to be removed before the test returns.
  setLogSink([&](const std::string& l) { lines.push_back(l); });
  Recorder r;
  Planner p(recordingHooks(r));
  PlanItem it = taskItem("t", "whole", "job", "native");
  // Each secret contains "s3cr3t", so one search below covers them all. The arguments try the
  // three forms a value can take: after its flag, joined to it with "=", and inside a URL.
  it.task->files = {{"-m", "https://files.example/w.gguf?X-Sig=s3cr3t-file&exp=1", "aa", 1}};
  it.task->args = {"--api-key", "s3cr3t-arg", "--token=s3cr3t-eq", "https://h.example/?k=s3cr3t-url"};
  it.task->env = {{"HF_TOKEN", "s3cr3t-env"}};
  it.task->health = "/health?key=s3cr3t-health";
  it.leadFiles = {{"", "https://files.example/lead?sig=s3cr3t-lead", "bb", 2}};
  it.leadArgs = {"--secret", "s3cr3t-lead-arg"};
  it.teFiles = {{"", "https://files.example/te?sig=s3cr3t-te", "cc", 3}};
  it.packURL = "https://files.example/pack?sig=s3cr3t-pack";
  p.set({it});
  setLogSink({});
  std::string all;
  for (auto& l : lines)
    if (l.find("plan: ") != std::string::npos) all += l;
  // Without this check the search for secrets would also pass when no plan line was logged at all.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << all;
  // Names stay readable so the log remains useful: the path, the query keys and the flags are
  // kept, and a query value becomes "***".
  for (const char* shown : {"https://files.example/w.gguf?X-Sig=***&exp=***", "--api-key", "--token=", "HF_TOKEN",
                            "https://files.example/lead?sig=***", "--secret"})
    EXPECT_NE(all.find(shown), std::string::npos) << shown << " in " << all;
}

// The signature decides whether a heartbeat says anything new, so values that drift are made
// coarse first. Free disk goes in steps of 5 GB: 20 to 24 are alike, 19 and 25 are not. Progress
// goes in tenths: 0.4, 0.41 and 0.47 are alike, 0.39 and 0.5 are not. Whether the node is busy
// does not count at all, while cores and held keys count exactly.
TEST(HeartbeatSignature, ComparisonTable) {
  json base = {{"diskFreeGB", 23}, {"busy", false}, {"prep", {{"m", 0.41}}}, {"cores", 8}};
  json links = {{"n1", {{"path", "hub"}, {"rttMs", 0}}}, {"n2", {{"path", "direct"}, {"rttMs", 12}}}};
  // The links enter as the number that do not go through the hub. "n1" uses the hub and "n2" is
  // direct, so the count is 1.
  std::string sig = beatSignature(base, {"k1"}, links);

  auto with = [&](const char* key, json v) {
    json b = base;
    b[key] = v;
    return beatSignature(b, {"k1"}, links);
  };
  EXPECT_EQ(with("diskFreeGB", 24), sig);
  EXPECT_EQ(with("diskFreeGB", 20), sig);
  EXPECT_NE(with("diskFreeGB", 25), sig);
  EXPECT_NE(with("diskFreeGB", 19), sig);
  EXPECT_EQ(with("prep", {{"m", 0.47}}), sig);
  EXPECT_EQ(with("prep", {{"m", 0.4}}), sig);
  EXPECT_NE(with("prep", {{"m", 0.5}}), sig);
  EXPECT_NE(with("prep", {{"m", 0.39}}), sig);
  EXPECT_EQ(with("busy", true), sig);
  EXPECT_NE(with("cores", 9), sig);
  EXPECT_NE(beatSignature(base, {"k1", "k2"}, links), sig);

  json rtt = links;
  rtt["n2"]["rttMs"] = 80;
  EXPECT_EQ(beatSignature(base, {"k1"}, rtt), sig);
  json turn = links;
  turn["n2"]["path"] = "turn";
  EXPECT_EQ(beatSignature(base, {"k1"}, turn), sig);  // still one live link
  json direct = links;
  direct["n1"]["path"] = "direct";
  // Moving "n1" off the hub raises the count from 1 to 2, while a new round trip or a direct link
  // turned into "turn" left it at 1.
  EXPECT_NE(beatSignature(base, {"k1"}, direct), sig);

  // The rounding is for the comparison only: the body carries the exact 23 and 0.41, and also the
  // busy flag that the signature leaves out.
  json body = beatBody(base, {"k1"}, links);
  EXPECT_EQ(body["diskFreeGB"], 23);
  EXPECT_EQ(body["prep"]["m"], 0.41);
  EXPECT_EQ(body["busy"], false);
  EXPECT_EQ(body["meshLive"], 1);
  EXPECT_EQ(body["mesh"], links);
  EXPECT_EQ(body["held"], json::array({"k1"}));
}

TEST(HeartbeatSkip, Table) {
  // A fixed point away from the clock's zero, so the ages in the table are exact and do not depend
  // on how fast the test runs.
  auto t0 = Clock::time_point{} + std::chrono::hours(1);
  // A skip needs all of these: not forced, hub connected, the same signature, and an earlier beat
  // younger than 600 s. At 599 s the beat is still skipped and at 600 s it is sent, so a quiet
  // node is heard from regularly. Each later row breaks one condition, and the last has no earlier
  // beat.
  struct Case {
    bool forced;
    const char* hub;
    const char* sig;
    const char* last;
    bool haveLast;
    int ageSec;
    bool skip;
  } cases[] = {
      {false, "connected", "s", "s", true, 60, true},
      {false, "connected", "s", "s", true, 599, true},
      {false, "connected", "s", "s", true, 600, false},
      {true, "connected", "s", "s", true, 60, false},
      {false, "connecting", "s", "s", true, 60, false},
      {false, "blocked", "s", "s", true, 60, false},
      {false, "connected", "s2", "s", true, 60, false},
      {false, "connected", "s", "", false, 0, false},
  };
  for (auto& c : cases) {
    std::optional<Clock::time_point> last;
    if (c.haveLast) last = t0;
    EXPECT_EQ(skipBeat(c.forced, c.hub, c.sig, c.last, last, t0 + std::chrono::seconds(c.ageSec), 600000ms), c.skip)
        << c.hub << " " << c.ageSec;
  }
}

// Each row asks three times: with no backend installed, with the row's backend, and after a switch
// to "vulkan". The first answer is not kept, since an install may follow; the second is kept, even
// when it is empty as for "cpu" or a refused GPU. The version rises only when the list gains
// something.
TEST(GpuProbe, Table) {
  struct Case {
    const char* backend;
    const char* refused;
    std::vector<std::string> want;
    bool cuda;
    int64_t ver;
  } cases[] = {
      {"cuda", "", {"cuda"}, true, 1},
      {"vulkan", "", {"vulkan"}, false, 1},
      {"cpu", "", {}, false, 0},
      {"cuda", "device lost", {}, false, 0},
  };
  for (auto& c : cases) {
    // Clears what an earlier row or test left in the process-wide list.
    setExtraBackends({});
    std::string backend;  // not installed at first
    int migrations = 0;
    PlannerHooks h;
    h.gpuWanted = [] { return true; };
    // Captured by reference, so assigning backend later changes what the planner finds at its next
    // probe.
    h.kelpdBackend = [&] { return backend; };
    h.gpuRefusedWhy = [&] { return std::string(c.refused); };
    h.maybeMigrate = [&](const std::vector<std::string>&) { migrations++; };
    Planner p(h);
    EXPECT_TRUE(p.reportedBackends(Ctx()).empty());
    EXPECT_EQ(p.version(), 0);
    backend = c.backend;
    EXPECT_EQ(p.reportedBackends(Ctx()), c.want) << c.backend;
    EXPECT_EQ(p.UseCUDA(), c.cuda);
    EXPECT_EQ(p.GPUWorks(), !c.want.empty());
    EXPECT_EQ(p.version(), c.ver);
    EXPECT_EQ(extraBackends(), c.want);
    backend = "vulkan";  // the answer stands for the rest of the process
    EXPECT_EQ(p.reportedBackends(Ctx()), c.want);
    EXPECT_EQ(p.version(), c.ver);
    // One call for each of the three questions, also when the list is empty or came from the kept
    // answer.
    EXPECT_EQ(migrations, 3);
  }
  setExtraBackends({});
}

TEST(GpuProbe, VideoOnlyAndRocm) {
  PlannerHooks h;
  h.gpuWanted = [] { return true; };
  h.kelpdBackend = [] { return std::string("cuda"); };
  h.rocmUsable = [] { return true; };
  {
    // Set before the planner exists, and removed before the second one below is made.
    setenv("QUORLIN_GPU_VIDEO_ONLY", "1", 1);
    Planner p(h);
    // The hook still offers "cuda", so the variable is what drops it. "rocm" is reported but does
    // not make GPUWorks true.
    EXPECT_EQ(p.reportedBackends(Ctx()), (std::vector<std::string>{"rocm"}));
    EXPECT_FALSE(p.GPUWorks());
    unsetenv("QUORLIN_GPU_VIDEO_ONLY");
  }
  Planner p(h);
  // The same hooks without the variable give both, with the backend from the probe ahead of
  // "rocm".
  EXPECT_EQ(p.reportedBackends(Ctx()), (std::vector<std::string>{"cuda", "rocm"}));
  setExtraBackends({});
}
