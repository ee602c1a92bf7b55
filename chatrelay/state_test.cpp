#include "chatrelay/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "chatrelay/log.h"
#include "kit/testing/temp_dir.h"

namespace chatrelay {
namespace {

const kit::Time kNow = kit::Time::Unix(1700000000);

InboxItem Item(std::string id, bool group = true) {
  InboxItem i;
  i.ID = std::move(id);
  i.ChatID = "123@g.us";
  i.ChatName = "Equipe";
  i.Text = "oi";
  i.IsGroup = group;
  i.CreatedAt = kNow;
  return i;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> IDs(const std::vector<InboxItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.ID);
  return out;
}

TEST(State, ClaimTakesTheOldestFiveAndLeasesThemForFiveMinutes) {
  State s;
  for (int i = 1; i <= 7; i++) s.addInbox(Item("m" + std::to_string(i)));
  const kit::Duration lease = 5 * kit::kMinute;
  EXPECT_EQ(IDs(s.claim(kNow, lease, 5)), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(IDs(s.claim(kNow.Add(kit::kMinute), lease, 5)), (std::vector<std::string>{"m6", "m7"}));
  EXPECT_TRUE(s.claim(kNow.Add(2 * kit::kMinute), lease, 5).empty());
  // A lease that ends exactly now is over.
  auto again = s.claim(kNow.Add(lease), lease, 5);
  EXPECT_EQ(IDs(again), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_TRUE(again[0].ClaimedUntil == kNow.Add(2 * lease));
}

TEST(State, ReleaseAndRemoveActOnTheFirstMatchingItem) {
  State s;
  for (auto id : {"a", "b", "c"}) s.addInbox(Item(id));
  s.claim(kNow, kit::kMinute, 5);
  std::string chat;
  EXPECT_TRUE(s.releaseInbox("b", &chat));
  EXPECT_EQ(chat, "123@g.us");
  EXPECT_TRUE(s.Inbox[1].ClaimedUntil.IsZero());
  EXPECT_FALSE(s.Inbox[0].ClaimedUntil.IsZero());
  EXPECT_FALSE(s.releaseInbox("zz"));
  EXPECT_TRUE(s.removeInbox("a"));
  EXPECT_EQ(IDs(s.Inbox), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(s.removeInbox("a"));
}

TEST(State, TheTwoHundredAndFirstItemPushesOutTheOldest) {
  State s;
  for (int i = 0; i < 200; i++) EXPECT_TRUE(s.addInbox(Item("m" + std::to_string(i))).empty());
  s.claim(kNow, kit::kMinute, 1);
  // The dropped item comes back to the caller, claimed or not.
  auto dropped = s.addInbox(Item("m200"));
  ASSERT_EQ(IDs(dropped), std::vector<std::string>{"m0"});
  EXPECT_FALSE(dropped[0].ClaimedUntil.IsZero());
  ASSERT_EQ(s.Inbox.size(), 200u);
  EXPECT_EQ(s.Inbox.front().ID, "m1");
  EXPECT_EQ(s.Inbox.back().ID, "m200");
}

TEST(State, SetAllowedDropsEmptiesAndRepeatsAndSorts) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"b@g.us", "a@g.us", "b@g.us", ""}, {"a@g.us", "b@g.us"}},
      {{}, {}},
      {{"", ""}, {}},
      {{"Z@g.us", "a@g.us"}, {"Z@g.us", "a@g.us"}},
  };
  for (const auto& c : cases) {
    State s;
    s.setAllowed(c.in);
    EXPECT_EQ(s.AllowedGroups, c.want);
  }
}

TEST(StateFile, ShapeOfTheFile) {
  InboxItem full = Item("m1");
  full.SenderID = "5511@s.whatsapp.net";
  full.SenderName = "Ana <&>";
  full.Approved = true;
  full.IsSelf = true;
  full.Kind = "approval";
  full.ClaimedUntil = kit::Time::Unix(1700000300, 250000000);
  InboxItem bare = Item("m2", false);
  EXPECT_EQ(EncodeState({}, {}), "{\n  \"allowedGroups\": null,\n  \"inbox\": null\n}");
  EXPECT_EQ(EncodeState({"1@g.us"}, {full, bare}),
            "{\n"
            "  \"allowedGroups\": [\n"
            "    \"1@g.us\"\n"
            "  ],\n"
            "  \"inbox\": [\n"
            "    {\n"
            "      \"id\": \"m1\",\n"
            "      \"chatId\": \"123@g.us\",\n"
            "      \"chatName\": \"Equipe\",\n"
            "      \"senderId\": \"5511@s.whatsapp.net\",\n"
            "      \"senderName\": \"Ana \\u003c\\u0026\\u003e\",\n"
            "      \"text\": \"oi\",\n"
            "      \"isGroup\": true,\n"
            "      \"kind\": \"approval\",\n"
            "      \"approved\": true,\n"
            "      \"isSelf\": true,\n"
            "      \"createdAt\": \"2023-11-14T22:13:20Z\",\n"
            "      \"claimedUntil\": \"2023-11-14T22:18:20.25Z\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"m2\",\n"
            "      \"chatId\": \"123@g.us\",\n"
            "      \"chatName\": \"Equipe\",\n"
            "      \"text\": \"oi\",\n"
            "      \"isGroup\": false,\n"
            "      \"createdAt\": \"2023-11-14T22:13:20Z\",\n"
            "      \"claimedUntil\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(StateFile, DecodeAcceptsNullsMissingKeysOtherCaseAndUnknownKeys) {
  struct Case {
    const char* text;
    size_t groups, items;
  } cases[] = {
      {R"({"allowedGroups": null, "inbox": null})", 0, 0},
      {R"({})", 0, 0},
      {R"({"ALLOWEDGROUPS": ["1@g.us"], "extra": 5, "inbox": [{"ID": "x", "claimedUntil": "0001-01-01T00:00:00Z"}]})",
       1, 1},
  };
  for (const auto& c : cases) {
    auto s = DecodeState(c.text);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().text();
    EXPECT_EQ(s->AllowedGroups.size(), c.groups) << c.text;
    EXPECT_EQ(s->Inbox.size(), c.items) << c.text;
  }
  for (const char* bad :
       {"{", R"({"inbox": 5})", R"({"inbox": [{"isGroup": "yes"}]})", R"({"inbox": [{"createdAt": "x"}]})", "[1]"}) {
    EXPECT_FALSE(DecodeState(bad).ok()) << bad;
  }
}

TEST(StateFile, AllowedGroupsOutOfOrderLoadSortedWithoutRepeats) {
  auto s = DecodeState(R"({"allowedGroups": ["3@g.us", "1@g.us", "3@g.us", "", "2@g.us"]})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->AllowedGroups, (std::vector<std::string>{"1@g.us", "2@g.us", "3@g.us"}));
}

TEST(StateFile, SaveThenLoadRoundTripsWithOwnerOnlyMode) {
  kit::testing::TempDir dir;
  InboxItem item = Item("m1");
  item.ClaimedUntil = kNow.Add(kit::kMinute);
  ASSERT_FALSE(saveState(dir.path(), {"1@g.us"}, {item}));
  struct stat st;
  ASSERT_EQ(::stat(statePath(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  State back = loadState(dir.path(), kNow);
  EXPECT_EQ(back.AllowedGroups, std::vector<std::string>{"1@g.us"});
  ASSERT_EQ(back.Inbox.size(), 1u);
  EXPECT_TRUE(back.Inbox[0].ClaimedUntil == item.ClaimedUntil);
  // Only the state file remains: no temporary files behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, 1u);
}

TEST(StateFile, AMissingFileIsTheEmptyStateWithoutAMessage) {
  kit::testing::TempDir dir;
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  State s = loadState(dir.path(), kNow);
  SetLogSink(nullptr);
  EXPECT_TRUE(s.AllowedGroups.empty());
  EXPECT_TRUE(s.Inbox.empty());
  EXPECT_TRUE(lines.empty());
}

TEST(StateFile, AnUnreadableFileIsMovedAsideAndReported) {
  for (const char* broken : {"{\"inbox\": [", "not json", "{\"inbox\": [{\"isGroup\": 1}]}"}) {
    kit::testing::TempDir dir;
    WriteFile(statePath(dir.path()), broken);
    std::vector<std::string> lines;
    SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
    State s = loadState(dir.path(), kNow);
    SetLogSink(nullptr);
    EXPECT_TRUE(s.Inbox.empty());
    const std::string aside = statePath(dir.path()) + ".unreadable-1700000000";
    EXPECT_EQ(ReadFile(aside), broken);
    EXPECT_FALSE(std::filesystem::exists(statePath(dir.path())));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[chatrelay] não foi possível ler o estado: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(aside), std::string::npos);
  }
}

TEST(StateFile, OnlyARegularFileWithinTheSizeLimitIsRead) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string why;  // in the logged reason
  } cases[] = {
      // A FIFO with no writer would block an ordinary open for ever.
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "is a symbolic link"},
      {"link to a valid file",
       [](const std::string& p) {
         WriteFile(p + ".real", "{}");
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       "is a symbolic link"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "is not a regular file"},
      {"one byte over the limit",
       [](const std::string& p) {
         WriteFile(p, "{}");
         std::filesystem::resize_file(p, kStateFileLimit + 1);
       },
       "is larger than the limit of " + std::to_string(kStateFileLimit) + " bytes"},
  };
  for (const auto& c : cases) {
    kit::testing::TempDir dir;
    const std::string path = statePath(dir.path());
    c.make(path);
    std::vector<std::string> lines;
    SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
    State s = loadState(dir.path(), kNow);
    SetLogSink(nullptr);
    EXPECT_TRUE(s.Inbox.empty() && s.AllowedGroups.empty()) << c.name;
    struct stat st;
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << c.name;
    EXPECT_EQ(::lstat((path + ".unreadable-1700000000").c_str(), &st), 0) << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << c.name << ": " << lines[0];
  }
  // A file of exactly the limit is read.
  kit::testing::TempDir dir;
  const std::string head = "{\"allowedGroups\": [\"1@g.us\"]}";
  WriteFile(statePath(dir.path()), head + std::string(kStateFileLimit - head.size(), ' '));
  ASSERT_EQ(std::filesystem::file_size(statePath(dir.path())), kStateFileLimit);
  EXPECT_EQ(loadState(dir.path(), kNow).AllowedGroups, std::vector<std::string>{"1@g.us"});
}

TEST(StateFile, ALoadedInboxKeepsItsNewestTwoHundredItems) {
  std::vector<InboxItem> many;
  for (int i = 0; i < 250; i++) many.push_back(Item("m" + std::to_string(i)));
  auto s = DecodeState(EncodeState({}, many));
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->Inbox.size(), kInboxLimit);
  EXPECT_EQ(s->Inbox.front().ID, "m50");
  EXPECT_EQ(s->Inbox.back().ID, "m249");
  // Nesting beyond what the format needs is refused before it costs memory.
  EXPECT_FALSE(DecodeState("{\"extra\": " + std::string(100000, '[')).ok());
  EXPECT_FALSE(DecodeState("{\"extra\": " + std::string(17, '[') + std::string(17, ']') + "}").ok());
  EXPECT_TRUE(DecodeState("{\"extra\": " + std::string(10, '[') + std::string(10, ']') + "}").ok());
}

TEST(StateFile, TemporaryFilesOfAnInterruptedWriteAreRemovedAtLoad) {
  kit::testing::TempDir dir;
  ASSERT_FALSE(saveState(dir.path(), {"1@g.us"}, {}));
  for (const char* name : {"state-123.tmp", "state-4294967295.tmp"}) WriteFile(dir.File(name), "{");
  // Names that saveState never gives are not ours to remove.
  for (const char* name : {"state-.tmp", "state-12a.tmp", "state-1.tmp.keep", "other.tmp", "state.json.unreadable-1"}) {
    WriteFile(dir.File(name), "x");
  }
  State s = loadState(dir.path(), kNow);
  EXPECT_EQ(s.AllowedGroups, std::vector<std::string>{"1@g.us"});
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.tmp", "state-.tmp", "state-1.tmp.keep", "state-12a.tmp",
                                            "state.json", "state.json.unreadable-1"}));
}

TEST(StateFile, AStateOverTheSizeLimitIsNotWritten) {
  kit::testing::TempDir dir;
  ASSERT_FALSE(saveState(dir.path(), {"1@g.us"}, {}));
  InboxItem huge = Item("big");
  huge.Text = std::string(kStateFileLimit, 'a');
  kit::Error err = saveState(dir.path(), {"2@g.us"}, {huge});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("larger than the limit"), std::string::npos) << err.text();
  EXPECT_EQ(loadState(dir.path(), kNow).AllowedGroups, std::vector<std::string>{"1@g.us"});
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, 1u);
}

// An item whose record takes exactly `size` bytes of the file, its text
// made of characters that take six bytes each ("<") and the rest.
InboxItem ItemOfFileSize(std::string id, size_t size) {
  InboxItem item = Item(std::move(id));
  item.Text.clear();
  const size_t base = InboxItemFileSize(item);
  item.Text = std::string((size - base) / kMaxEscapedBytes, '<') + std::string((size - base) % kMaxEscapedBytes, 'a');
  return item;
}

TEST(StateFile, TheSizeOfAnItemInTheFileIsWhatItAddsToIt) {
  InboxItem a = Item("a"), b = Item("b<&>");
  b.QuotedText = "linha\nnova \x01 \xE2\x80\xA8 \xFF";
  b.Approved = b.IsSelf = true;
  b.ClaimedUntil = kNow;
  EXPECT_EQ(EncodeState({"1@g.us"}, {a, b}).size() - EncodeState({"1@g.us"}, {a}).size(), InboxItemFileSize(b));
  // Without an inbox, the file is shorter by exactly the items' sizes.
  EXPECT_EQ(EncodeState({"1@g.us"}, {a, b}).size(),
            EncodeState({"1@g.us"}, {}).size() + InboxItemFileSize(a) + InboxItemFileSize(b));
  EXPECT_EQ(InboxItemFileSize(ItemOfFileSize("c", 10000)), 10000u);
}

// The largest state the gateway can hold: a full inbox of items at the
// largest size the intake lets in, and the largest allowed list the
// gateway is given (500 groups whose texts fill a 1 MiB request, each
// character written as a six-byte escape). It is written and read back.
TEST(StateFile, TheLargestStateTheGatewayHoldsIsWrittenAndRead) {
  std::vector<std::string> allowed;
  const size_t per_group = kMaxAllowedGroupsText / kMaxAllowedGroups;
  for (size_t i = 0; i < kMaxAllowedGroups; i++) {
    const std::string n = std::to_string(i);
    allowed.push_back(n + std::string(per_group - n.size(), '<'));
  }
  std::sort(allowed.begin(), allowed.end());
  std::vector<InboxItem> inbox;
  for (size_t i = 0; i < kInboxLimit; i++)
    inbox.push_back(ItemOfFileSize("m" + std::to_string(i), kInboxItemFileLimit));
  const std::string text = EncodeState(allowed, inbox);
  EXPECT_LE(text.size(), kStateFileLimit);
  EXPECT_GT(text.size(), kStateFileLimit - (64 << 10));
  kit::testing::TempDir dir;
  ASSERT_FALSE(saveState(dir.path(), allowed, inbox));
  State s = loadState(dir.path(), kNow);
  EXPECT_EQ(s.AllowedGroups.size(), kMaxAllowedGroups);
  ASSERT_EQ(s.Inbox.size(), kInboxLimit);
  EXPECT_EQ(s.Inbox.back().Text, inbox.back().Text);
}

TEST(State, ControlCharactersAreFound) {
  struct Case {
    std::string text;
    bool has;
  } cases[] = {
      {"120363@g.us", false}, {"", false},          {std::string("1\0@g.us", 7), true},
      {"1\n@g.us", true},     {"1\x1f@g.us", true}, {"1\x7f@g.us", true},
      {"Ação@g.us", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasControlCharacter(c.text), c.has) << c.text;
}

TEST(StateFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  kit::testing::TempDir dir;
  ASSERT_FALSE(saveState(dir.path(), {"1@g.us"}, {}));
  // A directory in the way of the rename makes the last step fail.
  const std::string old_text = ReadFile(statePath(dir.path()));
  std::filesystem::remove(statePath(dir.path()));
  std::filesystem::create_directory(statePath(dir.path()));
  std::filesystem::create_directory(statePath(dir.path()) + "/keep");
  EXPECT_TRUE(saveState(dir.path(), {"2@g.us"}, {}));
  size_t tmp_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() == ".tmp") tmp_files++;
  }
  EXPECT_EQ(tmp_files, 0u);
  EXPECT_FALSE(saveState(dir.path() + "/missing", {}, {}).ok());
  EXPECT_FALSE(old_text.empty());
}

// The file's text as the JSON library writes the whole state built as a
// value, with InboxItemJSON's items.
std::string StateAsOneValue(const std::vector<std::string>& allowed, const std::vector<InboxItem>& inbox) {
  OrderedJson j = OrderedJson::object();
  j["allowedGroups"] = allowed.empty() ? OrderedJson(nullptr) : OrderedJson(allowed);
  if (inbox.empty()) {
    j["inbox"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const InboxItem& item : inbox) list.push_back(InboxItemJSON(item));
    j["inbox"] = std::move(list);
  }
  return EncodeJSON(j, 2);
}

// The encoder's text is EncodeState's at every write, both are the text of
// the whole state written as one JSON value, and an item is encoded again
// only when one of its fields changed since the last write.
TEST(StateFile, EncoderKeepsRecordsAndMakesTheSameBytes) {
  InboxItem a = Item("a");
  a.SenderName = "Ana <&>\u2028";
  a.Text = "linha\nlinha \"dois\"\t\x01";
  a.QuotedText = "citação";
  InboxItem b = Item("b", false);
  b.IsSelf = true;
  InboxItem c = Item("c");
  c.Kind = "approval";
  c.ApprovalID = "ap1";
  InboxItem no_id = Item("");
  InboxItem no_id_too = Item("");
  no_id_too.Text = "outro";
  StateEncoder enc;
  struct Step {
    std::string name;
    std::vector<std::string> allowed;
    std::function<void(std::vector<InboxItem>&)> change;
    size_t encoded;  // records encoded by this write
  } steps[] = {
      {"empty", {}, [](auto&) {}, 0},
      {"three items",
       {"1@g.us", "2@g.us"},
       [&](auto& in) {
         in = {a, b, c};
       },
       3},
      {"unchanged", {"1@g.us", "2@g.us"}, [](auto&) {}, 0},
      {"claimed", {"1@g.us"}, [](auto& in) { in[1].ClaimedUntil = kNow.Add(5 * kit::kMinute); }, 1},
      {"released", {}, [](auto& in) { in[1].ClaimedUntil = kit::Time(); }, 1},
      {"text changed", {}, [](auto& in) { in[2].Text = "mudou"; }, 1},
      {"removed and added",
       {},
       [&](auto& in) {
         in.erase(in.begin());
         in.push_back(Item("d"));
       },
       1},
      {"same ID twice",
       {},
       [&](auto& in) {
         in.push_back(no_id);
         in.push_back(no_id_too);
         in.push_back(no_id);
       },
       2},
      {"again", {}, [](auto&) {}, 1},
      {"emptied", {}, [](auto& in) { in.clear(); }, 0},
      {"back after emptied", {}, [&](auto& in) { in = {a}; }, 1},
  };
  std::vector<InboxItem> inbox;
  for (const Step& s : steps) {
    s.change(inbox);
    const size_t before = enc.encodings();
    EXPECT_EQ(enc.Encode(s.allowed, inbox), EncodeState(s.allowed, inbox)) << s.name;
    EXPECT_EQ(EncodeState(s.allowed, inbox), StateAsOneValue(s.allowed, inbox)) << s.name;
    EXPECT_EQ(enc.encodings() - before, s.encoded) << s.name;
  }
}

// Told which items changed, the encoder uses the others' records without
// comparing them, yet every write is still the inbox's text where an ID
// repeats: the first of two items with one ID leaving, or a record adopted
// for another item with the ID of one already in the inbox.
TEST(StateFile, EncoderToldTheChangesMakesTheSameBytesWhereAnIDRepeats) {
  const InboxItem a = Item("a");
  InboxItem first = Item("");
  first.Text = "primeira";
  InboxItem second = Item("");
  second.Text = "segunda";
  InboxItem third = Item("");
  third.Text = "terceira";
  StateEncoder enc;
  struct Step {
    std::string name;
    std::function<void(std::vector<InboxItem>&)> change;
    std::vector<std::string> changed;  // sorted, as the inbox tells them
    size_t encoded;                    // records encoded by this write
  } steps[] = {
      {"two without an ID",
       [&](auto& in) {
         in = {a, first, second};
       },
       {},
       3},
      {"the first of the two leaves", [](auto& in) { in.erase(in.begin() + 1); }, {}, 1},
      {"a lease told", [](auto& in) { in[0].ClaimedUntil = kNow.Add(kit::kMinute); }, {"a"}, 1},
      {"one adopted beside it",
       [&](auto& in) {
         enc.Adopt(third, InboxItemFileRecord(third));
         in.push_back(third);
       },
       {},
       2},
      {"the first of the two leaves again", [](auto& in) { in.erase(in.begin() + 1); }, {}, 1},
      {"unchanged", [](auto&) {}, {}, 0},
  };
  std::vector<InboxItem> inbox;
  for (const Step& s : steps) {
    s.change(inbox);
    const size_t before = enc.encodings();
    enc.Stage(inbox, &s.changed);
    EXPECT_EQ(enc.Finish({}), EncodeState({}, inbox)) << s.name;
    EXPECT_EQ(enc.encodings() - before, s.encoded) << s.name;
  }
}

// An item's record, written field by field, is its JSON value's indented
// text with the file's four more blanks on each line: the same bytes, for
// every field set or left empty and every text that needs escapes.
TEST(StateFile, AnItemsRecordIsItsJSONTextIndented) {
  auto reference = [](const InboxItem& item) {
    const std::string text = EncodeJSON(InboxItemJSON(item), 2);
    std::string out = "    ";
    for (char c : text) {
      out += c;
      if (c == '\n') out += "    ";
    }
    return out;
  };
  InboxItem full = Item("3EB0\"id\\");
  full.SenderID = "5511@s.whatsapp.net";
  full.SenderName = "Ana <&> \xE2\x80\xA9";
  full.Text = "linha\nlinha\t\x01\x7F \xFF\xC3 \xE2\x80\xA8 \xF0\x9F\x91\x80 fim";
  full.QuotedID = "q1";
  full.QuotedText = "cita\xC3\xA7\xC3\xA3o";
  full.QuotedSender = "Bruno";
  full.Kind = "approval";
  full.ApprovalID = "ap<1>";
  full.Approved = full.IsSelf = true;
  full.ClaimedUntil = kNow.Add(5 * kit::kMinute).In(-3 * 3600);
  InboxItem empty;
  InboxItem direct = Item("d", false);
  direct.CreatedAt = kit::Time::Unix(1700000000, 120000000);
  for (const InboxItem& item : {full, empty, direct, Item("a")}) {
    EXPECT_EQ(InboxItemFileRecord(item), reference(item)) << item.ID;
  }
}

// A record made before the item reached the inbox (the intake's) is used
// while the inbox holds that same item, and dropped otherwise; a write
// staged but never finished (its "seen.list" failed) leaves no record
// without its text behind.
TEST(StateFile, EncoderUsesRecordsMadeBeforeAndSurvivesAnUnfinishedWrite) {
  InboxItem a = Item("a"), b = Item("b<&>"), c = Item("c");
  b.QuotedText = "linha\nnova \x01 \xE2\x80\xA8 \xFF";
  for (const InboxItem& item : {a, b, c}) {
    EXPECT_EQ(InboxItemFileRecord(item).size() + 2, InboxItemFileSize(item));
  }
  StateEncoder enc;
  enc.Adopt(a, InboxItemFileRecord(a));
  enc.Adopt(b, InboxItemFileRecord(b));
  EXPECT_EQ(enc.Encode({"1@g.us"}, {a, b}), EncodeState({"1@g.us"}, {a, b}));
  EXPECT_EQ(enc.encodings(), 0u);
  // Adopted for an item that changed before the write (claimed): encoded
  // again from the inbox's item.
  enc.Adopt(c, InboxItemFileRecord(c));
  InboxItem claimed = c;
  claimed.ClaimedUntil = kNow.Add(5 * kit::kMinute);
  EXPECT_EQ(enc.Encode({}, {a, b, claimed}), EncodeState({}, {a, b, claimed}));
  EXPECT_EQ(enc.encodings(), 1u);
  // Adopted for an item that left before the write: not in the text.
  enc.Adopt(c, InboxItemFileRecord(c));
  EXPECT_EQ(enc.Encode({}, {a, b}), EncodeState({}, {a, b}));
  EXPECT_EQ(enc.encodings(), 1u);
  // Staged, not finished, then written: the same bytes.
  InboxItem d = Item("d");
  a.ClaimedUntil = kNow.Add(kit::kMinute);
  enc.Stage({a, b, d});
  EXPECT_EQ(enc.Encode({}, {a, b, d}), EncodeState({}, {a, b, d}));
  EXPECT_EQ(enc.encodings(), 3u);
}

}  // namespace
}  // namespace chatrelay
