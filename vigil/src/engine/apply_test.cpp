/*
 * Checks how events become decisions: which events are ignored, how the agent identifier and
 * episode key are derived, what a phase yields, and how a decision is completed and written as
 * text. Many tests start from a new tracker and push events through run_steps, pairing an event
 * with the decision expected from it, while others call apply_event or a helper directly. The
 * EventMembers tests compare two routes to the same values, a parsed tree and a reader's tape,
 * first member by member and then by the trackers that result. Steps within a test share one
 * tracker, so their order matters: sequence numbers and episode states build on the earlier steps.
 */
#include "vigil/src/engine/apply.h"

#include <gtest/gtest.h>

#include "vigil/src/engine/testing/steps.h"

namespace vigil::engine {
namespace {

using testing::run_steps;
using testing::Step;
using testing::task_event;

// The text must be well-formed JSON, because the parse result is unwrapped without a check.
json::Value J(const std::string& text) { return json::parse(text).value(); }

// A commandId is the task identifier, a colon and the sequence number. The sequence belongs to the
// tracker and not to the task, so the first event of t2 gets "t2:3" after two events of t1.
TEST(ApplyEvent, FirstDecisionOfAFreshTracker) {
  EpisodeTracker t = new_tracker();
  // The first expectation, marked with a leading "=", lists the whole decision, nulls included;
  // the two after it name only the members that matter for numbering.
  run_steps(t, {{task_event("started", "t1", "{}", R"({"agentId":"a1"})", "2026-01-01T10:00:05Z"),
                 R"(={"action":"none","agentId":"a1","at":"2026-01-01T10:00:05Z",)"
                 R"("budgetExceeded":false,"budgetExceededBy":[],"commandId":"t1:1",)"
                 R"("durationMs":null,"episodeKey":null,"kind":"started","phase":"started",)"
                 R"("queueMs":null,"reason":null,"seq":1,"state":"running","taskId":"t1",)"
                 R"("type":"episode","verification":null,"workerVersion":null})"},
                {task_event("waiting", "t1"), R"({"seq":2,"commandId":"t1:2"})"},
                {task_event("started", "t2"), R"({"seq":3,"commandId":"t2:3"})"}});
  // The three counters agree here because each event produced a decision; other tests show them
  // apart.
  EXPECT_EQ(t.events, 3u);
  EXPECT_EQ(t.decisions, 3u);
  EXPECT_EQ(t.seq, 3u);
}

TEST(ApplyEvent, IgnoredEventsChangeNothing) {
  // In order: an event that is not an object, a type in the wrong case, a nested task without an
  // id, an id that is a number, no nested task, a phase that is a number, a task that is a string,
  // and no type at all.
  const char* ignored[] = {
      R"([1,2])",
      R"({"type":"Task","task":{"phase":"started","task":{"id":"t1"}}})",
      R"({"type":"task","task":{"phase":"started","task":{}}})",
      R"({"type":"task","task":{"phase":"started","task":{"id":42}}})",
      R"({"type":"task","task":{"phase":"started"}})",
      R"({"type":"task","task":{"phase":7,"task":{"id":"t1"}}})",
      R"({"type":"task","task":"started"})",
      R"({"task":{"phase":"started","task":{"id":"t1"}}})",
  };
  EpisodeTracker t = new_tracker();
  for (const char* e : ignored) {
    EXPECT_FALSE(apply_event(t, J(e)).has_value()) << e;
  }
  // Comparing the whole tracker also proves that an ignored event is not counted in events.
  EXPECT_EQ(t, new_tracker());
}

// An empty id is still a string, so the event is accepted, unlike one whose id is missing or a
// number. An event without a time gives an empty "at".
TEST(ApplyEvent, EmptyIdentifierAndNoTime) {
  EpisodeTracker t = new_tracker();
  // Moves seq and decisions to 6 by hand and leaves events at 0. The next decision is therefore
  // number 7, with commandId ":7" for the empty task id, while events ends at 1.
  for (int i = 0; i < 6; ++i) t.seq++, t.decisions++;
  auto d = apply_event(t, J(R"({"type":"task","task":{"phase":"started","task":{"id":""}}})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(testing::decision_value(*d)["taskId"], "");
  EXPECT_EQ(testing::decision_value(*d)["at"], "");
  EXPECT_EQ(testing::decision_value(*d)["commandId"], ":7");
  EXPECT_EQ(t.events, 1u);
}

// Phase names are matched by exact case: "Started" is an unknown phase, and the anomaly repeats it
// as received. The spelling "canceled" is accepted but reported as "cancelled". An empty phase is
// still a string, so it gives an anomaly where a phase of 7 would be ignored.
TEST(ApplyEvent, PhaseDispatch) {
  EpisodeTracker t = new_tracker();
  run_steps(t, {
                   {task_event("started", "a"), R"({"kind":"started"})"},
                   {task_event("Started", "b"),
                    R"({"type":"anomaly","phase":"Started","reason":"fase desconhecida: Started"})"},
                   {task_event("canceled", "a"), R"({"kind":"cancelled","phase":"cancelled","state":"cancelled"})"},
                   {task_event("", "c"), R"({"type":"anomaly","reason":"fase desconhecida: "})"},
               });
}

// The nested agentId wins whenever it is a string, even an empty one. Only when it is missing or
// of another type is the task's agent.id read, and if that is no string either the result is
// empty.
TEST(ApplyEvent, AgentIdentifier) {
  struct Case {
    const char* nested;
    const char* task;
    const char* want;
  } cases[] = {
      {R"({"agentId":7})", R"({"agent":{"id":"a1"}})", "a1"},
      {R"({"agentId":""})", R"({"agent":{"id":"a1"}})", ""},
      {R"({"agentId":"n"})", R"({"agent":{"id":"a1"}})", "n"},
      {R"({})", R"({"agent":{"id":5}})", ""},
      {R"({})", R"({"agent":"a1"})", ""},
  };
  for (const Case& c : cases) {
    json::Value n = J(c.nested), task = J(c.task);
    EXPECT_EQ(read_agent_id(&n, &task), c.want) << c.nested << c.task;
  }
}

// A nested member hides the task's member of the same name even when its type is wrong: a nested
// episodeKey of 5 means the task's "k" is not used, and a nested ticketId of 7 hides "T". Without
// a usable key the result is built as repo:ticket, with an empty repo if that is missing or not a
// string, so ticket "T" alone gives ":T". Without a ticket string there is no key. A key of only
// white space, Unicode spaces included, counts as unusable, but a usable key keeps its surrounding
// spaces.
TEST(ApplyEvent, EpisodeKey) {
  struct Case {
    const char* nested;
    const char* task;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"episodeKey":"  "})", R"({"ticketId":"T-1","repo":"web"})", "web:T-1"},
      {R"({"episodeKey":5})", R"({"episodeKey":"k"})", std::nullopt},
      {R"({"episodeKey":5})", R"({"episodeKey":"k","ticketId":"T"})", ":T"},
      {R"({})", R"({"ticketId":7,"repo":"web"})", std::nullopt},
      {R"({"ticketId":7})", R"({"ticketId":"T"})", std::nullopt},
      {R"({"episodeKey":" k "})", R"({})", " k "},
      {R"({})", R"({"episodeKey":"k"})", "k"},
      {R"({"episodeKey":"\u00a0\u2003"})", R"({"ticketId":"T","repo":3})", ":T"},
      {R"({"ticketId":"T","repo":"r"})", R"({"repo":"other"})", "r:T"},
      {R"({})", R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    json::Value n = J(c.nested), task = J(c.task);
    EXPECT_EQ(derive_episode_key(&n, &task), c.want) << c.nested << c.task;
  }
}

// The compact text of a view, or "missing".
std::string text_of(json::View v) {
  // A JSON string is written with its quotes, so this bare word cannot be mistaken for a value.
  if (!v) return "missing";
  std::string out;
  v.write(out);
  return out;
}

// Writes the value at position i straight from the tape, so that the recorded positions are tested
// apart from the views.
std::string tape_text(const json::Tape& t, json::Tape::Index i) {
  json::TextBuffer out;
  t.put(out, i);
  return std::string(out.view());
}

// The one pass over an event's objects finds what a lookup of each member
// finds (the later of repeated keys, nothing in what is not an object), on
// both backings, and on the tape it also tells where each value lies.
TEST(EventMembers, OnePassFindsWhatEachLookupFinds) {
  const char* events[] = {
      R"({"type":"task","at":"t","task":{"phase":"started","task":{"id":"a","agentId":"g"},"startCommit":"c"}})",
      // Repeated keys at every level, the later one wins.
      R"({"at":1,"task":{"phase":"x","phase":"finished","task":{"id":"a","id":"b","status":1,"status":"ok"},)"
      R"("agent":{"id":"n","id":"m"},"reason":"r","reason":"s"},"type":"task","at":"2"})",
      // Every listed key, some nested, plus keys nobody reads.
      R"({"type":"task","task":{"agent":{"id":7,"x":1},"approval":{"required":true},"budget":{"maxMs":1},)"
      R"("createdAt":"c","durationMs":5,"effect":"push","effectKey":"k","episodeKey":"e","evidence":{"check":"c"},)"
      R"("nudgeId":"n","patchHash":"p","phase":"effect","reason":"r","repo":"r","source":"user",)"
      R"("startCommit":"s","task":{"agentId":"a","createdAt":"c","episodeKey":"e","id":"i","repo":"r",)"
      R"("startCommit":"s","status":"st","ticketId":"t","updatedAt":"u","timing":{},"other":[1]},)"
      R"("ticketId":"t","timing":{"queueMs":1},"usage":{"tokens":2},"wait":{"source":"ci"},"zzz":0,"":1}})",
      // Not objects where objects are read.
      R"({"type":"task","task":{"phase":"started","task":[1,2],"agent":"a"}})",
      R"({"type":"task","task":"started"})",
      R"({"type":"task","task":{"phase":"started","task":"t","agent":["id"]}})",
      R"([{"type":"task"}])",
      R"("task")",
      // Keys that differ from a listed one in their last or middle byte or
      // their length only.
      R"({"typ":"task","types":1,"task":{"phasE":1,"tasks":2,"agen":3,"reasons":4,"ticketID":5}})",
      R"({"type":"task","task":{"phase":"started","task":{"idd":1,"agentid":2,"statu":3,"":4}}})",
  };
  for (const char* text : events) {
    SCOPED_TRACE(text);
    // The tree is the reference: expected values come from it by separate lookups, never from the
    // pass under test.
    const json::Value tree = J(text);
    json::EventReader reader;
    const json::View fast = reader.read(text).value();
    const std::optional<json::Tape> tape = fast.root_tape();
    ASSERT_TRUE(tape.has_value());
    // The tree overload fills only the views; the tape overload also fills the position of what it
    // found.
    EventMembers from_tree, from_tape;
    EventTapeMembers at;
    find_event_members(json::View(tree), from_tree);
    find_event_members(fast, *tape, from_tape, at);
    const json::View event(tree);
    const json::View task = event.member("task");
    // Going through object() lets a task that is an array or a string act as one without members,
    // so for "task":"started" the expected text of every nested key is "missing".
    const json::View nested = task.object().member("task");
    const json::View agent = task.object().member("agent");
    // The index k is both the key's place in the list and its slot in the result, so this loop
    // also checks that the two orders agree.
    for (size_t k = 0; k < std::size(kEventKeys); ++k) {
      const std::string want = text_of(event.object().member(kEventKeys[k]));
      EXPECT_EQ(text_of(from_tree.event[k]), want) << kEventKeys[k];
      EXPECT_EQ(text_of(from_tape.event[k]), want) << kEventKeys[k];
      // A position is compared only for a key that was found, since a missing member has no value
      // on the tape to point at.
      if (from_tape.event.has(k)) {
        EXPECT_EQ(tape_text(*tape, at.event[k]), want) << kEventKeys[k];
      }
    }
    for (size_t k = 0; k < std::size(kTaskKeys); ++k) {
      const std::string want = text_of(task.object().member(kTaskKeys[k]));
      EXPECT_EQ(text_of(from_tree.task[k]), want) << kTaskKeys[k];
      EXPECT_EQ(text_of(from_tape.task[k]), want) << kTaskKeys[k];
      if (from_tape.task.has(k)) {
        EXPECT_EQ(tape_text(*tape, at.task[k]), want) << kTaskKeys[k];
      }
    }
    for (size_t k = 0; k < std::size(kNestedKeys); ++k) {
      const std::string want = text_of(nested.object().member(kNestedKeys[k]));
      EXPECT_EQ(text_of(from_tree.nested[k]), want) << kNestedKeys[k];
      EXPECT_EQ(text_of(from_tape.nested[k]), want) << kNestedKeys[k];
      if (from_tape.nested.has(k)) {
        EXPECT_EQ(tape_text(*tape, at.nested[k]), want) << kNestedKeys[k];
      }
    }
    // Only the id is read from the agent object, so it has the single slot 0.
    const std::string want_id = text_of(agent.object().member("id"));
    EXPECT_EQ(text_of(from_tree.agent[0]), want_id);
    EXPECT_EQ(text_of(from_tape.agent[0]), want_id);
    if (from_tape.agent.has(0)) {
      EXPECT_EQ(tape_text(*tape, at.agent[0]), want_id);
    }
    // The views found on the tape read as the tree's do.
    EXPECT_EQ(from_tape[kTaskPhase].string(), from_tree[kTaskPhase].string());
    // Typed reads are compared too, because equal text alone would not show that string() and
    // i64() behave alike on both backings.
    EXPECT_EQ(from_tape[kNestedId].string(), from_tree[kNestedId].string());
    EXPECT_EQ(from_tape[kTaskDurationMs].i64(), from_tree[kTaskDurationMs].i64());
  }
}

// An event applied through the members found once gives what the event
// read in full gives, on a tracker in every state the phases reach.
TEST(EventMembers, ApplyingTheMembersIsApplyingTheEvent) {
  // The events build on one another: the nudge names the id that the wait set, and the approval
  // names the key of the effect before it. The finished event is about task b but carries the
  // ticket and repo that a started with, so both lead to the key "r:T". The last event has an
  // unknown phase.
  const std::string events[] = {
      task_event("started", "a", R"({"createdAt":"2026-01-01T09:00:00Z","timing":{"queueMs":3}})",
                 R"({"agentId":"g","ticketId":"T","repo":"r"})"),
      task_event("waiting", "a", R"({"wait":{"source":"ci","nudgeId":"n1","deadlineMs":9}})"),
      task_event("nudged", "a", R"({"nudgeId":"n1"})"),
      task_event("effect", "a", R"({"effect":"push","effectKey":"k","source":"user"})"),
      task_event("approved", "a", R"({"approval":{"granted":true,"by":"r"},"effectKey":"k"})"),
      task_event("budget", "a", R"({"usage":{"tokens":5},"budget":{"maxTokens":1}})"),
      task_event("verified", "a", R"({"evidence":{"check":"c","exitCode":0}})"),
      task_event("finished", "b", R"({"agent":{"id":"ag"},"durationMs":5,"patchHash":"p"})",
                 R"({"ticketId":"T","repo":"r","status":"done"})"),
      task_event("cancel_requested", "c", R"({"reason":"why"})"),
      task_event("interrupted", "c", R"({"reason":"r"})"),
      task_event("other", "d"),
  };
  // Both trackers receive the same events in the same order, one through the full event and the
  // other through the members found beforehand.
  EpisodeTracker by_event = new_tracker(), by_members = new_tracker();
  // One reader serves all the events, so the members of one event are applied before the next is
  // read.
  json::EventReader reader;
  for (const std::string& e : events) {
    SCOPED_TRACE(e);
    const std::optional<Decision> want = apply_event(by_event, J(e));
    const json::View fast = reader.read(e).value();
    EventMembers members;
    EventTapeMembers at;
    find_event_members(fast, *fast.root_tape(), members, at);
    const std::optional<Decision> got = apply_event(by_members, members);
    // Asserted and not merely expected, because got is dereferenced below whenever want holds a
    // value.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(got->text(), want->text());
    }
  }
  // Also covers counters and episode fields that no decision text shows.
  EXPECT_EQ(by_members, by_event);
}

// Starting A with key "k" indexes the key under A. The later event names B but carries the same
// key, so it changes A's episode, the decision reports A, and no episode is made for B.
TEST(ApplyEvent, EventOfAnotherTaskFindsTheEpisodeByKey) {
  EpisodeTracker t = new_tracker();
  run_steps(t, {
                   {task_event("started", "A", "{}", R"({"episodeKey":"k"})"), R"({"taskId":"A","episodeKey":"k"})"},
                   {task_event("waiting", "B", "{}", R"({"episodeKey":"k"})"), R"({"taskId":"A","state":"waiting"})"},
               });
  EXPECT_EQ(t.episodes.count("B"), 0u);
  EXPECT_EQ(t.episode_index.at("k"), "A");
}

TEST(Decisions, Actions) {
  EpisodeTracker t = new_tracker();
  // Set on the tracker before any step; the decisions then carry it as workerVersion.
  t.worker_version = "1.4.0";
  run_steps(t, {
                   {task_event("started", "r"), R"({"workerVersion":"1.4.0","action":"none"})"},
                   {task_event("nudged", "r"),
                    R"({"kind":"anomaly","reason":"nudge sem id","action":"cancel","state":"anomaly"})"},
                   {task_event("cancel_requested", "r"), R"({"state":"cancelling"})"},
                   {task_event("nudged", "r"), R"({"action":"cancel"})"},
                   // A blocked episode: the nudge gives nothing, the untrusted
                   // effect shows "block".
                   {task_event("started", "b"), R"({"state":"running"})"},
                   {task_event("effect", "b", R"({"effect":"push","effectKey":"e1"})"),
                    R"({"kind":"policy_violation","state":"blocked","action":"block"})"},
                   {task_event("nudged", "b"), ""},
                   {task_event("started", "b"), ""},
               });
  // Eight events give six decisions: the last two reach the blocked episode b and yield nothing,
  // and they use up no sequence number either.
  EXPECT_EQ(t.decisions, 6u);
  EXPECT_EQ(t.seq, 6u);
}

TEST(Decisions, BuildAndFinish) {
  EpisodeTracker t = new_tracker();
  Decision d = build_anomaly_record("at", "x", "a", "verified", "why");
  // Set before finishing, because the action follows from the state at that moment: "blocked"
  // gives "block" even though the kind is an anomaly.
  d.state = "blocked";
  d = *finish_decision(t, std::move(d));
  EXPECT_EQ(d.text(), R"({"action":"block","agentId":"a","at":"at","budgetExceeded":false,)"
                      R"("budgetExceededBy":[],"commandId":"x:1","durationMs":null,"episodeKey":null,)"
                      R"("kind":"anomaly","phase":"verified","queueMs":null,"reason":"why","seq":1,)"
                      R"("state":"blocked","taskId":"x","type":"episode","verification":null,)"
                      R"("workerVersion":null})");
  // An anomaly about a task the tracker does not know: no cancel.
  Decision odd = build_episode_record("", "", "", "k", "running", -5, 7, false);
  // Changing the kind is enough to make this an anomaly; the state stays "running".
  odd.kind = "anomaly";
  odd = *finish_decision(t, std::move(odd));
  // The task id is empty and this is the tracker's second finished decision, hence ":2".
  EXPECT_EQ(odd.command_id, ":2");
  EXPECT_EQ(odd.action, "none");
  // A negative queue time is written as given, neither clamped to zero nor turned into null.
  EXPECT_EQ(json::write(testing::decision_value(odd)["queueMs"]), "-5");
  // Optional members appear only when set; texts are escaped.
  Decision all = build_episode_record("t\"1", "k", "a\n", "waiting", "waiting", std::nullopt, std::nullopt, true);
  all.approved_by = "r";
  all.budget_exceeded_by = {"costUsd", "tokens"};
  // The flag says that the member appears, not that it has a value: with no deadline set the text
  // holds "deadlineMs":null. The same goes for has_nudge and nudgeId.
  all.has_deadline = true;
  all.effect = "push";
  all.effect_key = "e";
  all.has_nudge = true;
  all.source = "user";
  all.wait_source = "ci";
  all = *finish_decision(t, std::move(all));
  EXPECT_EQ(all.text(), R"({"action":"none","agentId":"a\n","approvedBy":"r","at":"t\"1","budgetExceeded":true,)"
                        R"("budgetExceededBy":["costUsd","tokens"],"commandId":"k:3","deadlineMs":null,)"
                        R"("durationMs":null,"effect":"push","effectKey":"e","episodeKey":null,)"
                        R"("kind":"waiting","nudgeId":null,"phase":"waiting","queueMs":null,"reason":null,)"
                        R"("seq":3,"source":"user","state":"waiting","taskId":"k","type":"episode",)"
                        R"("verification":null,"waitSource":"ci","workerVersion":null})");
  // The decision's own writer must agree with the general JSON writer, in member order and in
  // escaping.
  EXPECT_EQ(json::write(testing::decision_value(all)), all.text());
}

// The room a decision's writer takes (and the command line's scratch holds)
// for a long text is its written size, not six times it.
TEST(Decisions, BoundOfLongTexts) {
  EpisodeTracker t = new_tracker();
  // 8 MiB, large enough that a bound of six bytes for each input byte would stand out: about 96
  // MiB for the two texts against the 24 MiB really written.
  const size_t n = size_t{8} << 20;
  // The time needs no escaping and takes n bytes, while each quote in the reason becomes two
  // bytes, 2n in all, which makes the 3n checked below.
  Decision d = build_anomaly_record(std::string(n, 'a'), "x", "a", "verified", std::string(n, '"'));
  d = *finish_decision(t, std::move(d));
  const std::string text = d.text();
  EXPECT_GT(text.size(), 3 * n);  // the time, and the reason with its quotes escaped
  EXPECT_EQ(json::write(testing::decision_value(d)), text);
  // The bound may not fall below the written size, and the next check limits the excess to less
  // than 4096 bytes.
  EXPECT_GE(d.bound(), text.size());
  EXPECT_LT(d.bound(), text.size() + 4096);
}

}  // namespace
}  // namespace vigil::engine
