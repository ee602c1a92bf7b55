// The history component against scripted services and peers: the blob reader and its
// bounds, the storage of a blob into a real session.db, and the loop on a
// FakeClock (order, idle end, restart, failures, the queue's bound).
#include "chatlane/history/historysync.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/changes.h"
#include "chatlane/testsupport/fake_services.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/paired_device.h"
#include "chatlane/util/log/record.h"
#include "chatlane/testsupport/jid.h"
#include "kit/task_group.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"

namespace chatlane::history {
namespace {

namespace hs = ::WAWebProtobufsHistorySync;
using testsupport::LogCapture;
using types::JID;

const JID kOwnJID = *types::ParseJID("5511987654321:7@s.whatsapp.net");

using testsupport::J;

// compress2 reads n as the room in the buffer and writes back the bytes used, so the string is
// sized to the worst case first and cut down afterwards. Level 0 stores the input without
// compressing it, which the reader has to accept as well.
std::string Compress(std::string_view raw, int level = Z_DEFAULT_COMPRESSION) {
  uLongf n = compressBound(raw.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                      level),
            Z_OK);
  out.resize(n);
  return out;
}

std::string Encode(const hs::HistorySync& blob) { return Compress(blob.SerializeAsString()); }

// Progress is derived from the chunk number, so chunk 3 reports progress 30, and the loop test
// finds both numbers in one log line.
hs::HistorySync Chunk(hs::HistorySync::HistorySyncType type, uint32_t chunk) {
  hs::HistorySync blob;
  blob.set_synctype(type);
  blob.set_chunkorder(chunk);
  blob.set_progress(chunk * 10);
  return blob;
}

// Empty arguments leave their fields unset instead of setting them to "". The collector asks
// has_messagesecret(), so a message added with an empty secret counts as having none. The id and
// the from-me flag are set in every case, even when the id is empty.
void AddMessage(hs::Conversation* conv, const std::string& id, bool from_me, const std::string& key_participant,
                const std::string& participant, const std::string& secret) {
  auto* msg = conv->add_messages()->mutable_message();
  msg->mutable_key()->set_id(id);
  msg->mutable_key()->set_fromme(from_me);
  if (!key_participant.empty()) msg->mutable_key()->set_participant(key_participant);
  if (!participant.empty()) msg->set_participant(participant);
  if (!secret.empty()) msg->set_messagesecret(secret);
}

// Records written to the context's structured logger.
class Records : public waLog::RecordLogger {
 public:
  // Accepting every level matters because the storage code asks Enabled before it builds a record,
  // and its success messages are written at debug level.
  bool Enabled(waLog::RecordLevel) const override { return true; }
  // Flattens a record into one searchable line, the message followed by " key=value" for each
  // field. A count field gives "Stored PN-LID mappings from history sync pair_count=1". Values are
  // written out for strings and int64_t.
  void Record(waLog::RecordLevel, std::string_view message, std::vector<waLog::Field> fields) override {
    std::lock_guard<std::mutex> lk(m_);
    std::string line(message);
    for (const auto& f : fields) {
      line += " " + f.Key + "=";
      if (const auto* s = std::get_if<std::string>(&f.Value)) line += *s;
      if (const auto* i = std::get_if<int64_t>(&f.Value)) line += std::to_string(*i);
    }
    lines_.push_back(line);
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> lk(m_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// The services and peers the component is built with, scripted: blobs by
// direct path, the calls it saw, and a hook that runs on each dispatch.
class Fakes : public Peers {
 public:
  Fakes() {
    // The callback captures this, so the object has to stay where it was constructed for as long
    // as services can dispatch.
    services.on_event = [this](const events::Event& evt) { Dispatched(evt); };
  }
  kit::Error Download(const kit::Context&, const Notification& notif, std::string* data) override {
    std::lock_guard<std::mutex> lk(m_);
    // The path is noted before the lookup, so a failed attempt is recorded too. A path without a
    // blob fails with the 404 text that the failure test expects to find, wrapped, in the log.
    downloads_.push_back(notif.directpath());
    auto it = blobs_.find(notif.directpath());
    if (it == blobs_.end()) return kit::NewError("download failed with status code 404");
    *data = it->second;
    return {};
  }
  kit::Error DeleteMedia(const kit::Context&, std::string_view directPath, std::string_view,
                         std::string_view) override {
    {
      std::lock_guard<std::mutex> lk(m_);
      deleted_.emplace_back(directPath);
    }
    // Runs after m_ is released, since the conditions that tests wait on, such as Deleted(), take
    // the same mutex.
    testsupport::NoteChange();
    return {};
  }
  // As the client's: the device's salt store, an empty salt ignored.
  kit::Error StoreNCTSalt(const kit::Context& ctx, std::string_view salt) override {
    // The storage code passes the blob's salt on whether or not the blob has one. Without this
    // check a blob lacking a salt would overwrite the stored one with an empty value.
    if (salt.empty()) return {};
    kit::Error err = device->NCTSalt()->PutNCTSalt(ctx, salt);
    testsupport::NoteChange();
    return err;
  }
  void HandleHistoricalPushNames(const kit::Context&,
                                 const std::vector<std::shared_ptr<const hs::Pushname>>& names) override {
    std::lock_guard<std::mutex> lk(m_);
    // The pointers refer into a blob that the caller owns and do not keep it alive, so the text is
    // copied out here and the pointers are not kept.
    for (const auto& n : names) pushnames_.push_back(n->id() + "=" + n->pushname());
  }

  void PutBlob(const std::string& path, std::string blob) {
    std::lock_guard<std::mutex> lk(m_);
    blobs_[path] = std::move(blob);
  }
  // Returns a copy taken under the lock, so a test can compare it while the loop goes on
  // appending.
  std::vector<uint32_t> Chunks() {
    std::lock_guard<std::mutex> lk(m_);
    return chunks_;
  }
  std::vector<std::string> Deleted() {
    std::lock_guard<std::mutex> lk(m_);
    return deleted_;
  }
  std::vector<std::string> PushNames() {
    std::lock_guard<std::mutex> lk(m_);
    return pushnames_;
  }
  // Waits (in real time, bounded) until `n` events were dispatched.
  bool WaitChunks(size_t n) {
    // The callback is registered before m_ is taken because it locks m_ itself. Taking that lock
    // before notifying closes the gap between the IsDone check and the wait, where a wake-up would
    // otherwise be lost and the wait would not end. As lk is declared after sub, it is also
    // released before sub is destroyed.
    kit::Context ctx = kit::testing::Deadline();
    kit::Subscription sub = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lk(m_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(m_);
    // Counts everything dispatched since the fixture was built, so a test that has already seen
    // three chunks waits for four, not for one more.
    while (chunks_.size() < n) {
      if (ctx.IsDone()) return false;
      cv_.wait(lk);
    }
    return true;
  }

  // Has to be declared before the two references below, which are bound to its members while the
  // object is being constructed.
  testsupport::FakeServices services;
  std::shared_ptr<store::Device>& device = services.device;
  kit::Context& background = services.background;
  // Optional hook for tests that need to block or break a dispatch. Set it before the first
  // Enqueue, as it is read without a lock.
  std::function<void(const events::HistorySync&)> on_dispatch;

 private:
  void Dispatched(const events::Event& evt) {
    const auto* h = events::Get<events::HistorySync>(evt);
    ASSERT_NE(h, nullptr);
    // The hook runs before the chunk is recorded and without m_ held. It can therefore block while
    // the test calls the accessors, and a hook that throws leaves its chunk out of Chunks().
    if (on_dispatch) on_dispatch(*h);
    std::lock_guard<std::mutex> lk(m_);
    chunks_.push_back(h->Data->chunkorder());
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::string> blobs_;
  std::vector<std::string> downloads_;
  std::vector<std::string> deleted_;
  std::vector<uint32_t> chunks_;
  std::vector<std::string> pushnames_;
};

// Waits in real time (bounded) for `cond`; the fakes announce what they
// record.
bool Eventually(const std::function<bool()>& cond) { return testsupport::WaitUntil(kit::testing::Deadline(), cond); }

// Each test gets its own session.db in a temporary directory, a paired device, a fake clock and
// two log captures: log_ for formatted lines and records_ for structured ones.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sqlstore::Container::New(ctx_, dir_.File("session.db"), waLog::DiscardLogger());
    ASSERT_TRUE(c.ok()) << c.error().text();
    container_ = *c;
    auto d = testsupport::SavePairedDevice(ctx_, *container_, kOwnJID, J("77700011@lid"));
    ASSERT_TRUE(d.ok()) << d.error().text();
    fake_.device = *d;
    // The storage code finds its structured logger through the context. A test that checks
    // records_ therefore has to pass background, or a context derived from it, and not ctx_.
    fake_.background = waLog::WithRecordLogger(kit::Background(), records_);
    fake_.services.clock = clock_;
    fake_.services.log = log_;
    // Built last, once the device, the clock and the log are in place.
    syncer_ = std::make_unique<Syncer>(fake_.services, fake_);
  }
  // The order matters: the services are closed and the syncer is destroyed before the device is
  // released and the container under it is closed. The container is null if SetUp failed to open
  // it. The captured log is printed for a failed test alone, to keep passing runs quiet.
  void TearDown() override {
    fake_.services.Close();
    syncer_.reset();
    fake_.device.reset();
    if (container_) (void)container_->Close();
    if (HasFailure()) {
      for (const auto& l : log_->Lines()) std::cerr << l << "\n";
    }
  }

  // The blob travels inside the notification and no direct path is set, so the deletion that
  // follows its dispatch is recorded with an empty path.
  std::shared_ptr<Notification> Inline(const hs::HistorySync& blob) {
    auto n = std::make_shared<Notification>();
    n->set_initialhistbootstrapinlinepayload(Encode(blob));
    return n;
  }
  // Registers the blob with the fake first, so Download can find it by path as soon as the
  // notification is queued. The handle and the hash are derived from the path to keep them
  // distinct for each blob.
  std::shared_ptr<Notification> Remote(const std::string& path, const hs::HistorySync& blob) {
    fake_.PutBlob(path, Encode(blob));
    auto n = std::make_shared<Notification>();
    n->set_directpath(path);
    n->set_enchandle("handle-" + path);
    n->set_fileencsha256("enc-" + path);
    return n;
  }

  // Store calls made by the tests run under a deadline, so a hang ends as a failure.
  kit::Context ctx_ = kit::testing::Deadline();
  kit::testing::TempDir dir_{"chatlane-history"};
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::shared_ptr<LogCapture> log_ = LogCapture::New();
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  std::shared_ptr<sqlstore::Container> container_;
  // Declared before syncer_, which is given a reference to it, so that it is destroyed after the
  // syncer even when TearDown has not reset it.
  Fakes fake_;
  std::unique_ptr<Syncer> syncer_;
};

// ---- The reader

TEST(HistoryReader, RefusesWhatIsNotABoundedHistoryBlob) {
  hs::HistorySync blob = Chunk(hs::HistorySync::FULL, 3);
  blob.add_conversations()->set_id("123@lid");
  std::string good = Encode(blob);
  std::string flipped_sum = good;
  // A zlib stream ends in an Adler-32 checksum of the plain data. Flipping a bit in the last byte
  // leaves the body intact, so everything inflates and the final comparison alone fails.
  flipped_sum.back() ^= 0x01;
  std::string flipped_body = good;
  flipped_body[good.size() / 2] ^= 0x55;
  // The two bytes read as 0x78bb, which is 30907 or 31 * 997, so the header passes zlib's
  // divisible-by-31 check. The input is thus refused for its dictionary flag and not as an invalid
  // header.
  std::string with_dict = "\x78\xbb";  // header with a preset dictionary
  with_dict += good.substr(2);
  // 2000 equal bytes compress to very few, so the input is far below the 1024 limit while its
  // output passes it. The bound has to be applied to what comes out.
  std::string zeros(2000, '\0');
  // The cases follow the stages of reading: header, body, checksum, size and message. A single
  // byte ends inside the two-byte header. Three 0xff bytes inflate properly but form a varint that
  // never ends, so parsing fails. An empty message parses but lacks its required sync type.
  struct Case {
    std::string name;
    std::string input;
    size_t limit;
    std::string error;  // prefix of the error text
  } cases[] = {
      {"not zlib", "plain text, no zlib header", MaxHistorySyncSize,
       "failed to prepare to decompress: zlib: invalid header"},
      {"one byte", "\x78", MaxHistorySyncSize, "failed to prepare to decompress: unexpected EOF"},
      {"preset dictionary", with_dict, MaxHistorySyncSize, "failed to prepare to decompress: zlib: invalid dictionary"},
      {"cut short", good.substr(0, good.size() / 2), MaxHistorySyncSize, "failed to decompress: unexpected EOF"},
      {"flipped checksum", flipped_sum, MaxHistorySyncSize, "failed to decompress: zlib: invalid checksum"},
      {"flipped body", flipped_body, MaxHistorySyncSize, "failed to decompress: zlib: "},
      {"inflates beyond the bound", Compress(zeros), 1024,
       "failed to decompress: history sync blob inflates beyond its limit: more than 1024 bytes"},
      {"not a history blob", Compress("\xff\xff\xff"), MaxHistorySyncSize, "failed to unmarshal: proto: cannot parse"},
      {"no sync type", Compress(""), MaxHistorySyncSize, "failed to unmarshal: proto: required field not set"},
  };
  for (const auto& c : cases) {
    auto got = ReadHistorySync(c.input, c.limit);
    ASSERT_FALSE(got.ok()) << c.name;
    // A prefix is compared because the rest of the text may vary. For the flipped body, which zlib
    // error comes up depends on where the damage falls.
    EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error) << c.name << ": " << got.error().text();
  }
  // The bound itself is allowed; one byte more is not.
  EXPECT_TRUE(InflateHistorySync(Compress(zeros), 2000).ok());
  EXPECT_FALSE(InflateHistorySync(Compress(zeros), 1999).ok());
  // The undamaged blob has to read back, or the refusals above would prove nothing. Leaving out
  // the limit uses the default one.
  auto read = ReadHistorySync(good);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ((*read)->chunkorder(), 3u);
  EXPECT_EQ((*read)->conversations(0).id(), "123@lid");
}

TEST(HistoryReader, InflatesLargeAndIncompressibleBlobs) {
  // 5 MiB of pseudo-random bytes from a fixed seed, the same in each run. The unsigned arithmetic
  // wraps by definition, and the top byte is taken because the low bits of such a generator repeat
  // after short periods.
  std::string raw(5 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : raw) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  // Level 0 gives stored blocks, slightly larger than the input. Level 9 makes zlib search hardest
  // on data that hardly shrinks.
  for (int level : {0, 9}) {
    auto got = InflateHistorySync(Compress(raw, level));
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(*got == raw);
  }
  EXPECT_EQ(MaxHistorySyncSize, size_t{256} << 20);
}

// ---- Storage

TEST_F(HistoryTest, FullBlobStoresSecretsTokensSettingsAndMappings) {
  // A kit::Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded. This
  // pair is known before the blob arrives and lets the token of the 5511911111111 chat be filed
  // under 999@lid.
  ASSERT_FALSE(fake_.device->LIDs()->PutLIDMapping(ctx_, J("999@lid"), J("5511911111111@s.whatsapp.net")));
  hs::HistorySync blob = Chunk(hs::HistorySync::FULL, 1);
  blob.set_nctsalt("salt-bytes");
  blob.set_companionmetanonce("nonce-1");
  blob.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1690000000);
  auto* pn = blob.add_phonenumbertolidmappings();
  // The c.us server is the legacy form. It is rewritten to s.whatsapp.net before storing, and the
  // lookup further down uses the new form.
  pn->set_pnjid("5511955555555@c.us");
  pn->set_lidjid("555@lid");
  // The phone number has one colon too many and does not parse. The pair is logged and skipped
  // while the good one is kept, hence pair_count=1 below.
  auto* bad = blob.add_phonenumbertolidmappings();
  bad->set_pnjid("55:1:2@s.whatsapp.net");
  bad->set_lidjid("556@lid");
  blob.add_pushnames()->set_id("ignored in a FULL blob");

  // A chat that is already a LID owns its token directly, without a lookup.
  auto* lid_chat = blob.add_conversations();
  lid_chat->set_id("123456@lid");
  lid_chat->set_tctoken("token-lid");
  lid_chat->set_tctokentimestamp(1700000001);
  lid_chat->set_tctokensendertimestamp(1700000002);
  AddMessage(lid_chat, "M-OWN", true, "", "", "secret-own");
  auto* known = blob.add_conversations();
  known->set_id("5511911111111@s.whatsapp.net");
  known->set_tctoken("token-known");
  known->set_tctokentimestamp(1700000003);
  AddMessage(known, "M-PEER", false, "", "", "secret-peer");
  // No LID is known for this number, so its token is kept under the phone number itself.
  auto* unknown = blob.add_conversations();
  unknown->set_id("5511922222222@s.whatsapp.net");
  unknown->set_tctoken("token-unknown");
  unknown->set_tctokentimestamp(1700000004);
  auto* group = blob.add_conversations();
  group->set_id("120363000000000001@g.us");
  group->set_tctoken("token-group");  // no owner: not kept
  // Both participants are set and differ. The one in the key wins, so the secret must be found
  // under 5511933333333 and not under 5511900000000.
  AddMessage(group, "G-KEY", false, "5511933333333@s.whatsapp.net", "5511900000000@s.whatsapp.net", "secret-g1");
  AddMessage(group, "G-MSG", false, "", "5511944444444@s.whatsapp.net", "secret-g2");
  // Three messages that must not be stored: a group message naming no sender, one without an id
  // and one without a secret. That leaves M-OWN, M-PEER, G-KEY and G-MSG, the four secrets counted
  // in the log.
  AddMessage(group, "G-NONE", false, "", "", "secret-g3");
  AddMessage(group, "", true, "", "", "secret-noid");
  AddMessage(group, "G-NOSECRET", true, "", "", "");
  // A conversation with an empty id must neither stop the others from being stored nor change the
  // counts.
  blob.add_conversations()->set_id("");

  auto n = Inline(blob);
  // With true the call returns after storage is done, so the stores can be read straight away. The
  // background context is passed for the sake of its structured logger.
  auto got = syncer_->DownloadHistorySync(fake_.background, *n, true);
  ASSERT_TRUE(got.ok()) << got.error().text();

  auto secrets = fake_.device->MsgSecrets();
  struct Want {
    const char* chat;
    const char* sender;
    const char* id;
    const char* secret;  // empty: not stored
  } wants[] = {
      {"123456@lid", "5511987654321@s.whatsapp.net", "M-OWN", "secret-own"},
      {"5511911111111@s.whatsapp.net", "5511911111111@s.whatsapp.net", "M-PEER", "secret-peer"},
      {"120363000000000001@g.us", "5511933333333@s.whatsapp.net", "G-KEY", "secret-g1"},
      {"120363000000000001@g.us", "5511944444444@s.whatsapp.net", "G-MSG", "secret-g2"},
      {"120363000000000001@g.us", "5511900000000@s.whatsapp.net", "G-KEY", ""},
      {"120363000000000001@g.us", "5511987654321@s.whatsapp.net", "G-NOSECRET", ""},
  };
  // Looking up a secret that was not stored succeeds with an empty Secret, so the last two rows
  // check for absence through the same comparison.
  for (const auto& w : wants) {
    auto s = secrets->GetMessageSecret(ctx_, J(w.chat), J(w.sender), w.id);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->Secret, w.secret) << w.id;
  }
  EXPECT_TRUE(log_->Contains("INFO Stored 4 message secret keys from history sync"));
  EXPECT_TRUE(log_->Contains("INFO Stored 3 privacy tokens from history sync"));

  auto tokens = fake_.device->PrivacyTokens();
  struct Token {
    const char* user;
    const char* token;
    int64_t ts;
  } want_tokens[] = {
      {"123456@lid", "token-lid", 1700000001},
      {"999@lid", "token-known", 1700000003},
      {"5511922222222@s.whatsapp.net", "token-unknown", 1700000004},
  };
  for (const auto& w : want_tokens) {
    auto t = tokens->GetPrivacyToken(ctx_, J(w.user));
    ASSERT_TRUE(t.ok() && t->has_value()) << w.user;
    EXPECT_EQ((*t)->Token, w.token);
    EXPECT_EQ((*t)->Timestamp.Unix(), w.ts);
  }
  EXPECT_EQ((*tokens->GetPrivacyToken(ctx_, J("123456@lid")))->SenderTimestamp.Unix(), 1700000002);
  auto group_token = tokens->GetPrivacyToken(ctx_, J("120363000000000001@g.us"));
  EXPECT_TRUE(group_token.ok() && !group_token->has_value());

  EXPECT_EQ(*fake_.device->NCTSalt()->GetNCTSalt(ctx_), "salt-bytes");
  EXPECT_EQ(*fake_.device->LIDs()->GetLIDForPN(ctx_, J("5511955555555@s.whatsapp.net")), J("555@lid"));
  EXPECT_TRUE(records_->Has("Failed to parse phone number from history sync"));
  EXPECT_TRUE(records_->Has("Stored PN-LID mappings from history sync pair_count=1"));
  EXPECT_TRUE(fake_.PushNames().empty());

  // The device fields, as stored.
  auto stored = container_->GetFirstDevice(ctx_);
  // Read back through the container and not from fake_.device, which shows that the values reached
  // the database and not just memory.
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)->LIDMigrationTimestamp, 1690000000);
  EXPECT_EQ((*stored)->CompanionMetaNonce, "nonce-1");
  EXPECT_TRUE(records_->Has("Saved chat DB LID migration timestamp lid_migration_timestamp=1690000000"));
  EXPECT_TRUE(records_->Has("Saved companion meta nonce"));

  // A later blob: the migration time stays, a new nonce replaces the old.
  hs::HistorySync later = Chunk(hs::HistorySync::RECENT, 2);
  // A later time than the stored one, yet it has to be ignored: the first migration time to be set
  // is kept.
  later.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1695000000);
  later.set_companionmetanonce("nonce-2");
  ASSERT_TRUE(syncer_->DownloadHistorySync(fake_.background, *Inline(later), true).ok());
  stored = container_->GetFirstDevice(ctx_);
  EXPECT_EQ((*stored)->LIDMigrationTimestamp, 1690000000);
  EXPECT_EQ((*stored)->CompanionMetaNonce, "nonce-2");
}

TEST_F(HistoryTest, PushNameBlobStoresPushNamesAndNoSecrets) {
  hs::HistorySync blob = Chunk(hs::HistorySync::PUSH_NAME, 1);
  auto* p = blob.add_pushnames();
  p->set_id("5511911111111@s.whatsapp.net");
  p->set_pushname("Ana");
  // The blob also carries a message with a secret. A PUSH_NAME blob takes the push name branch
  // alone, so the conversations must be passed over.
  auto* conv = blob.add_conversations();
  conv->set_id("123@lid");
  AddMessage(conv, "M1", true, "", "", "secret");
  ASSERT_TRUE(syncer_->DownloadHistorySync(ctx_, *Inline(blob), true).ok());
  EXPECT_EQ(fake_.PushNames(), std::vector<std::string>{"5511911111111@s.whatsapp.net=Ana"});
  auto s = fake_.device->MsgSecrets()->GetMessageSecret(ctx_, J("123@lid"), J("5511987654321@s.whatsapp.net"), "M1");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Secret, "");
}

TEST_F(HistoryTest, AsynchronousStorageOutlivesTheCallersContext) {
  hs::HistorySync blob = Chunk(hs::HistorySync::FULL, 1);
  blob.set_nctsalt("late-salt");
  auto [ctx, cancel] = kit::WithCancel(ctx_);
  // With false the call may return before storage has finished. The context is cancelled right
  // afterwards, so the salt arrives only if storage runs on a context that does not end with the
  // caller's.
  ASSERT_TRUE(syncer_->DownloadHistorySync(ctx, *Inline(blob), false).ok());
  cancel();
  EXPECT_TRUE(Eventually([&] { return fake_.device->NCTSalt()->GetNCTSalt(ctx_).value_or("") == "late-salt"; }));
}

// ---- The loop

TEST_F(HistoryTest, LoopHandlesNotificationsInOrderAndEndsWhenIdle) {
  // The first blob is inline and needs no download, the next two do. The order of dispatch has to
  // be that of the queue all the same.
  ASSERT_FALSE(syncer_->Enqueue(ctx_, Inline(Chunk(hs::HistorySync::INITIAL_BOOTSTRAP, 1))));
  ASSERT_FALSE(syncer_->Enqueue(ctx_, Remote("/v/t62/hist-2", Chunk(hs::HistorySync::RECENT, 2))));
  ASSERT_FALSE(syncer_->Enqueue(ctx_, Remote("/v/t62/hist-3", Chunk(hs::HistorySync::RECENT, 3))));
  ASSERT_TRUE(fake_.WaitChunks(3));
  EXPECT_EQ(fake_.Chunks(), (std::vector<uint32_t>{1, 2, 3}));
  // Each blob is deleted once dispatched (the inline one has no path, which
  // the client's deletion skips).
  EXPECT_TRUE(Eventually([&] { return fake_.Deleted().size() == 3; }));
  EXPECT_EQ(fake_.Deleted(), (std::vector<std::string>{"", "/v/t62/hist-2", "/v/t62/hist-3"}));
  EXPECT_TRUE(log_->Contains("DEBUG Received history sync (type RECENT, chunk 3, progress 30)"));

  // Idle: 59 s keep the loop, the 60th ends it.
  ASSERT_TRUE(clock_->WaitForTimers(1));
  // The line above waits until the loop has armed its idle timer. Advancing earlier would move the
  // clock before the timer existed, and the 60 seconds would then count from a later start.
  clock_->Advance(59 * kit::kSecond);
  EXPECT_TRUE(syncer_->LoopRunning());
  clock_->Advance(1 * kit::kSecond);
  // The loop ends on its own thread some time after the clock has moved, so its end is waited for.
  ASSERT_TRUE(Eventually([&] { return !syncer_->LoopRunning(); }));

  // The next notification starts a new loop.
  ASSERT_FALSE(syncer_->Enqueue(ctx_, Inline(Chunk(hs::HistorySync::RECENT, 4))));
  // Four in total: the three chunks from before are still counted.
  ASSERT_TRUE(fake_.WaitChunks(4));
  EXPECT_TRUE(syncer_->LoopRunning());
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(60 * kit::kSecond);
  ASSERT_TRUE(Eventually([&] { return !syncer_->LoopRunning(); }));
}

TEST_F(HistoryTest, FailedBlobsAreLoggedNotDeletedAndTheLoopGoesOn) {
  auto missing = std::make_shared<Notification>();
  missing->set_directpath("/v/t62/gone");
  auto corrupt = std::make_shared<Notification>();
  corrupt->set_initialhistbootstrapinlinepayload("not zlib at all");
  auto empty_inline = std::make_shared<Notification>();
  // Setting the field to "" still marks it as present, which is what sets this case apart from a
  // notification with a path alone.
  empty_inline->set_initialhistbootstrapinlinepayload("");
  empty_inline->set_directpath("/v/t62/never-downloaded");
  ASSERT_FALSE(syncer_->Enqueue(ctx_, missing));
  ASSERT_FALSE(syncer_->Enqueue(ctx_, corrupt));
  ASSERT_FALSE(syncer_->Enqueue(ctx_, empty_inline));
  ASSERT_FALSE(syncer_->Enqueue(ctx_, Inline(Chunk(hs::HistorySync::RECENT, 9))));
  // Of the four blobs only the last is dispatched. Since they are handled in order, the three
  // failures have been logged by then and need no waiting.
  ASSERT_TRUE(fake_.WaitChunks(1));
  EXPECT_EQ(fake_.Chunks(), std::vector<uint32_t>{9});
  EXPECT_TRUE(log_->Contains(
      "ERROR Failed to download history sync: failed to download: download failed with status code 404"));
  EXPECT_TRUE(
      log_->Contains("ERROR Failed to download history sync: failed to prepare to decompress: zlib: invalid "
                     "header"));
  // An empty inline payload is the blob, not a reason to download.
  EXPECT_TRUE(log_->Contains("ERROR Failed to download history sync: failed to prepare to decompress: unexpected EOF"));
  EXPECT_TRUE(Eventually([&] { return fake_.Deleted().size() == 1; }));
  // The single deletion is that of the good inline blob, which has no path. The paths of the
  // failed blobs must not turn up here.
  EXPECT_EQ(fake_.Deleted(), std::vector<std::string>{""});
}

TEST_F(HistoryTest, AFailureOnTheLoopIsCaughtAndTheLoopRestartsForWaitingNotifications) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  fake_.on_dispatch = [&](const events::HistorySync&) {
    std::unique_lock<std::mutex> lk(m);
    // The first call blocks until released and then throws. Later calls return at once, so the
    // restarted loop can finish the second blob.
    if (++calls > 1) return;
    cv.wait(lk, [&] { return release; });
    throw std::runtime_error("handler broke");
  };
  ASSERT_FALSE(syncer_->Enqueue(ctx_, Inline(Chunk(hs::HistorySync::RECENT, 1))));
  // The first blob is being dispatched; the second waits in the queue.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(m);
    return calls == 1;
  }));
  // Queued while the first dispatch is still held, so the queue is not empty when the loop breaks
  // down. That is the condition for the restart.
  ASSERT_FALSE(syncer_->Enqueue(ctx_, Inline(Chunk(hs::HistorySync::RECENT, 2))));
  {
    std::lock_guard<std::mutex> lk(m);
    release = true;
  }
  cv.notify_all();
  // One chunk is enough: the hook threw before chunk 1 could be recorded, so chunk 2 is the first
  // in the list.
  ASSERT_TRUE(fake_.WaitChunks(1));
  EXPECT_EQ(fake_.Chunks(), std::vector<uint32_t>{2});
  EXPECT_TRUE(log_->Contains("ERROR History sync handler panicked: handler broke\nexception std::runtime_error"));
  EXPECT_TRUE(log_->Contains("WARN New history sync notifications appeared after loop stopped, restarting loop..."));
  // The failed blob was not deleted; the second was.
  EXPECT_TRUE(Eventually([&] { return fake_.Deleted().size() == 1; }));
  // The clock was never advanced, so the restarted loop cannot have reached its idle end.
  EXPECT_TRUE(syncer_->LoopRunning());
}

TEST_F(HistoryTest, AFullQueueHoldsTheProducerBack) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  fake_.on_dispatch = [&](const events::HistorySync&) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return release; });
  };
  ASSERT_FALSE(syncer_->Enqueue(ctx_, Inline(Chunk(hs::HistorySync::RECENT, 0))));
  ASSERT_TRUE(Eventually([&] { return syncer_->Queued() == 0; }));  // taken by the loop, held in dispatch
  // The blob held in dispatch no longer takes a place in the queue, so exactly
  // HistorySyncQueueSize more fit without blocking. If it had not been taken out first, the last
  // of these calls would have to wait.
  for (uint32_t i = 1; i <= HistorySyncQueueSize; i++) {
    ASSERT_FALSE(syncer_->Enqueue(ctx_, Inline(Chunk(hs::HistorySync::RECENT, i))));
  }
  EXPECT_EQ(syncer_->Queued(), HistorySyncQueueSize);
  // The 33rd waits; its context ends first and it is refused.
  auto [short_ctx, cancel] = kit::WithCancel(ctx_);
  // Structured bindings cannot be captured by reference in C++17, hence the copy into c. The queue
  // stays full while the hook holds the loop, so Enqueue fails with ErrCanceled whether the
  // cancellation comes before or during its wait.
  std::thread canceller([&, c = cancel] {
    ASSERT_TRUE(Eventually([&] { return syncer_->Queued() == HistorySyncQueueSize; }));
    c();
  });
  kit::Error err = syncer_->Enqueue(short_ctx, Inline(Chunk(hs::HistorySync::RECENT, 99)));
  canceller.join();
  EXPECT_TRUE(kit::Is(err, kit::ErrCanceled)) << err.text();
  // Released, the loop drains all in order.
  {
    std::lock_guard<std::mutex> lk(m);
    release = true;
  }
  cv.notify_all();
  // Chunk 0, held in dispatch, and the 32 queued ones make 33. The refused chunk 99 must not be
  // among them.
  ASSERT_TRUE(fake_.WaitChunks(HistorySyncQueueSize + 1));
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i <= HistorySyncQueueSize; i++) want.push_back(i);
  EXPECT_EQ(fake_.Chunks(), want);
}

// Writes the fuzz target's seeds when HISTORY_FUZZ_SEEDS names a directory:
// compressed blobs of each kind, so the fuzzer starts past the inflation.
TEST(FuzzSeeds, Write) {
  const char* dir = std::getenv("HISTORY_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "set HISTORY_FUZZ_SEEDS to write the seeds";
  hs::HistorySync full = Chunk(hs::HistorySync::FULL, 1);
  full.set_nctsalt("salt");
  full.set_companionmetanonce("nonce");
  full.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1690000000);
  auto* pn = full.add_phonenumbertolidmappings();
  pn->set_pnjid("5511955555555@c.us");
  pn->set_lidjid("555@lid");
  auto* lid_chat = full.add_conversations();
  lid_chat->set_id("123456@lid");
  lid_chat->set_tctoken("token");
  lid_chat->set_tctokentimestamp(1700000001);
  AddMessage(lid_chat, "M1", true, "", "", "secret");
  auto* pn_chat = full.add_conversations();
  pn_chat->set_id("5511911111111@s.whatsapp.net");
  // No timestamp is set for this token, so the seed also covers the zero default.
  pn_chat->set_tctoken("token2");
  AddMessage(pn_chat, "M2", false, "", "", "secret2");
  auto* group = full.add_conversations();
  group->set_id("120363000000000001@g.us");
  // G1 names its sender in the key and G2 in the message, so both ways of finding a group sender
  // are seeded.
  AddMessage(group, "G1", false, "5511933333333@s.whatsapp.net", "", "s3");
  AddMessage(group, "G2", false, "", "5511944444444@s.whatsapp.net", "s4");
  hs::HistorySync push = Chunk(hs::HistorySync::PUSH_NAME, 2);
  auto* p = push.add_pushnames();
  p->set_id("5511911111111@s.whatsapp.net");
  p->set_pushname("Ana");
  // The last seed is the full blob at level 0, where the message bytes lie uncompressed inside the
  // zlib stream.
  std::vector<std::string> seeds = {Encode(full), Encode(push), Encode(Chunk(hs::HistorySync::RECENT, 3)),
                                    Compress(full.SerializeAsString(), 0)};
  // Even first byte: compressed as it arrives; odd: encoded, compressed by
  // the target.
  for (size_t i = 0; i < seeds.size(); i++) {
    // Binary mode keeps newline bytes in the compressed data from being translated on platforms
    // that do so.
    std::ofstream(std::string(dir) + "/seed" + std::to_string(i), std::ios::binary) << '\0' << seeds[i];
  }
  std::vector<std::string> plain = {full.SerializeAsString(), push.SerializeAsString()};
  for (size_t i = 0; i < plain.size(); i++) {
    std::ofstream(std::string(dir) + "/plain" + std::to_string(i), std::ios::binary) << '\x01' << plain[i];
  }
}

}  // namespace
}  // namespace chatlane::history
