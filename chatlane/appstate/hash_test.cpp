// Keys, MACs and the LTHash against values computed outside this code
// (testdata/make_vectors.py: Python's hashlib and hmac, and the openssl
// command for AES-CBC), and the hash update's rules.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "chatlane/appstate/errors.h"
#include "chatlane/appstate/hash.h"
#include "chatlane/appstate/keys.h"
#include "chatlane/appstate/lthash/lthash.h"
#include "chatlane/util/hkdfutil/hkdfutil.h"
#include "kit/encoding.h"

namespace chatlane::appstate {
namespace {

// vectors: begin (made by testdata/make_vectors.py)
const std::map<std::string, std::string> kVectors = {
    {"key_data", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
    {"key_id", "00016b65792d31"},
    {"index_key", "61387bcf643616a68bd611a45516b3980418323087d78bf08c615645549434b4"},
    {"value_encryption_key", "900ba2843ba5fb0cee55cf2a4de9503dce68187d3f6b95b420b008bde66f5a20"},
    {"value_mac_key", "d0879f6b61f0bcba79faad3f47a8a768fd7fc04a6cc8b3ecefedfa087413226f"},
    {"snapshot_mac_key", "69b2e91be6587307c43c29b027a71fdd55be25f07ca726714115430d23093071"},
    {"patch_mac_key", "693845bdd996652aca9ca0b96d0f081abf29943303c5eb19bdb84f38b24c32ab"},
    {"index", "5b226d757465222c223535313139393939393939393940732e77686174736170702e6e6574225d"},
    {"value_blob",
     "101112131415161718191a1b1c1d1e1ff67cb44e87d3e137742172548e34ef5972c78c592f6493353bec6beda11fb7331ad137c70cec8434c"
     "d8694ba29ef12044391b0a988877e16af547427bab7427b16f5abf434b91f7dc5bcc2627a5daaeba6f33d2606f48807dc0aa708c50fd1f3"},
    {"index_mac", "56a979f61b26587d2123fdd6b30e7df73461d5ac7567aad5f9c6948eacc0aa29"},
    {"set_content_mac", "16f5abf434b91f7dc5bcc2627a5daaeba6f33d2606f48807dc0aa708c50fd1f3"},
    {"remove_content_mac", "fe84ee0a77d1c7f64773c2127b7b6f24de69fc99478e93a9dd6a5cec190f9ec8"},
    {"other_value_mac", "c9bb76c01ce8e3ad5d9a7cedb5e0f0a3ef62287a724a3059daeb8013f41c8c8f"},
    {"hash_of_both",
     "c670f1615f820f8a856c7266e399348f6274b169785347cefe9424e136459e6cf0a1580357b847594a84b94f11ac872bf9693fd880c561d14"
     "fda23371ba9c8349ad349471ab77e8b633f33297e388441257b7ad9d7bdcbdbee8221f51f7853ce9fb787b74d86af0da9a7f89692a1761fa0"
     "f5b4ffc925881eff13e49d3f01980f"},
    {"hash_of_other",
     "2cae2f64cb727799fd59e36f52720b01a84b29d7bb69c1db534d2dfa55be6e5f260dfb6498d2812cd736e48bf1398db5276255e0db34ca5b1"
     "03da12885f6b733e55419e3644f0ca2fb42cca7f3b019c9b5e73b1060c2b7188bfc9d947f8886c4f8319ed8ddc3c75d2c592044dd825b8d17"
     "9b53b688708a291b644917dab0c902"},
    {"snapshot_mac_v7", "14e14b6f7c35b4d2d494aaf2b7257920635980f9e4ae39ea2a2a779e1fe71bc1"},
    {"patch_mac_v8", "0a9c0f01091f463917ae93953756f11327abfa3956e61080c71ae1d0735ae3ab"},
    {"empty_patch_mac_v8", "c55ffdfc2245c20e7a3e9bb767889b1d87580edc8d7f7ca7b15f9c7c76bc82ec"},
};
// vectors: end

std::string V(const std::string& name) { return kit::HexDecode(kVectors.at(name)).value(); }
std::string Hex(std::string_view b) { return kit::HexEncode(b); }
// Shortens the conversion of an expanded key to the view that the MAC functions take; the view
// borrows from the key, so the key set must outlive it.
std::string_view K(const ExpandedAppStateKeys::Key& k) { return ExpandedAppStateKeys::View(k); }

constexpr auto kSet = serversync::SyncdMutation_SyncdOperation_SET;
constexpr auto kRemove = serversync::SyncdMutation_SyncdOperation_REMOVE;

// Pins each of the five expanded keys separately, so two keys swapped in the expansion would show
// up even though the derived bytes as a whole were right.
TEST(AppStateKeys, ExpandMatchesHKDFComputedElsewhere) {
  ExpandedAppStateKeys keys = expandAppStateKeys(V("key_data"));
  EXPECT_EQ(Hex(K(keys.Index)), kVectors.at("index_key"));
  EXPECT_EQ(Hex(K(keys.ValueEncryption)), kVectors.at("value_encryption_key"));
  EXPECT_EQ(Hex(K(keys.ValueMAC)), kVectors.at("value_mac_key"));
  EXPECT_EQ(Hex(K(keys.SnapshotMAC)), kVectors.at("snapshot_mac_key"));
  EXPECT_EQ(Hex(K(keys.PatchMAC)), kVectors.at("patch_mac_key"));
}

// Covers the functions that take a raw key; the keyed contexts are held to the same vectors in the
// next test.
TEST(AppStateMACs, ContentAndIndexMACsMatch) {
  ExpandedAppStateKeys keys = expandAppStateKeys(V("key_data"));
  std::string blob = V("value_blob");
  // Everything before the value MAC, that is the IV and the ciphertext: the 112-byte blob leaves
  // 80 bytes. The MAC cannot be part of its own input.
  std::string content = blob.substr(0, blob.size() - 32);
  EXPECT_EQ(Hex(generateContentMAC(kSet, content, V("key_id"), K(keys.ValueMAC))), kVectors.at("set_content_mac"));
  // Same content and key ID as above; only the leading operation byte differs, which is enough to
  // give another MAC.
  EXPECT_EQ(Hex(generateContentMAC(kRemove, content, V("key_id"), K(keys.ValueMAC))),
            kVectors.at("remove_content_mac"));
  // The MAC carried in the blob's tail is the one recomputed for a SET, which ties the blob layout
  // to the MAC function.
  EXPECT_EQ(Hex(ValueMACOf(blob)), kVectors.at("set_content_mac"));
  EXPECT_EQ(Hex(GenerateIndexMAC(V("index"), K(keys.Index))), kVectors.at("index_mac"));
  // The key ID's length enters through the trailing 8 bytes.
  EXPECT_NE(generateContentMAC(kSet, content, V("key_id") + "x", K(keys.ValueMAC)),
            generateContentMAC(kSet, content, V("key_id"), K(keys.ValueMAC)));
}

// The contexts keyed once give the same MACs on every use, whatever came
// before, as a fresh keying does.
TEST(AppStateMACs, KeyedContextsMatchOnEveryUse) {
  ExpandedAppStateKeys keys = expandAppStateKeys(V("key_data"));
  std::string blob = V("value_blob");
  std::string content = blob.substr(0, blob.size() - 32);
  MutationMACs macs(keys);
  EXPECT_TRUE(macs.Of(keys));
  // Derived from different key data, so both keys that Of compares differ from those in `macs`.
  ExpandedAppStateKeys other = expandAppStateKeys(std::string(32, 'o'));
  EXPECT_FALSE(macs.Of(other));
  std::array<uint8_t, kValueMACSize> mac;
  // Takes the 32-byte MAC array as well as the 64-byte Digest. The length is passed in because a
  // SHA-256 Sum fills only the first 32 bytes of a Digest, and the rest must not be compared.
  auto hex = [](const auto& d, size_t n) { return Hex(std::string_view(reinterpret_cast<const char*>(d.data()), n)); };
  // The first round uses freshly keyed contexts; the later ones start from contexts that have
  // already finished other messages, so state left over from an earlier Sum would change the
  // results.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    generateContentMAC(macs, kSet, content, V("key_id"), &mac);
    EXPECT_EQ(hex(mac, 32), kVectors.at("set_content_mac"));
    // Runs on the same context straight after the SET, with only the operation byte changed.
    generateContentMAC(macs, kRemove, content, V("key_id"), &mac);
    EXPECT_EQ(hex(mac, 32), kVectors.at("remove_content_mac"));
    KeyedHMAC::Digest index_mac;
    macs.Index.Sum({V("index")}, &index_mac);
    EXPECT_EQ(hex(index_mac, 32), kVectors.at("index_mac"));
    // Parts split anywhere, an empty one among them, and the full SHA-512.
    std::string index = V("index");
    // Cuts the index after 5 bytes with an empty part between. Part boundaries do not enter the
    // HMAC, so the result must equal the one for the index in one piece.
    macs.Index.Sum({index.substr(0, 5), "", index.substr(5)}, &index_mac);
    EXPECT_EQ(hex(index_mac, 32), kVectors.at("index_mac"));
    // Asks for all 64 bytes, where the content MAC uses only 32, and compares them with a fresh
    // keying. It also leaves the Content context finished on an unrelated message before the next
    // round.
    EXPECT_EQ(macs.Content.SumString({"a", "bc"}, 64), concatAndHMAC(HashFunc::kSHA512, K(keys.ValueMAC), {"abc"}));
  }
  // An empty key, as HMAC pads it.
  KeyedHMAC empty(HashFunc::kSHA256, "");
  EXPECT_EQ(empty.SumString({"x"}, 32), concatAndHMAC(HashFunc::kSHA256, "", {"x"}));
  // HMAC pads a short key with zero bytes up to the hash's block size, so an empty key and 32 zero
  // bytes become the same padded key. FixedInfoHKDF relies on this for its empty salt.
  EXPECT_EQ(empty.SumString({"x"}, 32), concatAndHMAC(HashFunc::kSHA256, std::string(32, '\0'), {"x"}));
}

// Follows the chain between the two MACs: the snapshot MAC made from the state becomes the first
// input of the patch MAC.
TEST(AppStateMACs, SnapshotAndPatchMACsMatch) {
  ExpandedAppStateKeys keys = expandAppStateKeys(V("key_data"));
  HashState state;
  state.Version = 7;
  std::string both = V("hash_of_both");
  // The vector must decode to exactly 128 bytes, the size of Hash, since the copy goes by the
  // length of the source.
  std::copy(both.begin(), both.end(), state.Hash.begin());
  const WAPatchName regular("regular");
  std::string snapshot_mac = state.generateSnapshotMAC(regular, K(keys.SnapshotMAC));
  EXPECT_EQ(Hex(snapshot_mac), kVectors.at("snapshot_mac_v7"));
  // Only the version, or only the name, changes it.
  HashState v8 = state;
  // Works on a copy, so `state` stays at version 7 for the name check that follows.
  v8.Version = 8;
  EXPECT_NE(v8.generateSnapshotMAC(regular, K(keys.SnapshotMAC)), snapshot_mac);
  EXPECT_NE(state.generateSnapshotMAC(WAPatchName("regular_low"), K(keys.SnapshotMAC)), snapshot_mac);

  serversync::SyncdPatch patch;
  patch.set_snapshotmac(snapshot_mac);
  // With no mutations the input is just the snapshot MAC, the version and the name. The version is
  // the argument 8, not the 7 held in `state`.
  EXPECT_EQ(Hex(generatePatchMAC(patch, regular, K(keys.PatchMAC), 8)), kVectors.at("empty_patch_mac_v8"));
  auto* set = patch.add_mutations();
  set->set_operation(kSet);
  set->mutable_record()->mutable_value()->set_blob(V("value_blob"));
  auto* remove = patch.add_mutations();
  remove->set_operation(kRemove);
  // Only the last 32 bytes of this 80-byte blob enter the patch MAC, so the 48 filler bytes in
  // front have no effect on the result.
  remove->mutable_record()->mutable_value()->set_blob(std::string(48, 'x') + V("other_value_mac"));
  // The value MACs enter in the order of the mutations, the SET before the REMOVE, and a REMOVE
  // counts like a SET. Unlike the LTHash, this MAC depends on that order.
  EXPECT_EQ(Hex(generatePatchMAC(patch, regular, K(keys.PatchMAC), 8)), kVectors.at("patch_mac_v8"));
}

TEST(LTHash, MatchesSummationComputedElsewhere) {
  std::array<uint8_t, 128> h{};
  // Starting from the all-zero hash with nothing to subtract, the result is the plain sum of the
  // two expanded items.
  lthash::WAPatchIntegrity.SubtractThenAddInPlace(h, {}, {V("set_content_mac"), V("other_value_mac")});
  EXPECT_EQ(Hex({reinterpret_cast<char*>(h.data()), h.size()}), kVectors.at("hash_of_both"));
  std::string set_mac = V("set_content_mac");
  // Taking one item out of the sum must leave exactly what adding the other alone would give,
  // without recomputing from the remaining items.
  lthash::WAPatchIntegrity.SubtractThenAddInPlace(h, {set_mac}, {});
  EXPECT_EQ(Hex({reinterpret_cast<char*>(h.data()), h.size()}), kVectors.at("hash_of_other"));
}

TEST(LTHash, AddThenSubtractRestoresAndOrderDoesNotMatter) {
  std::string a = V("set_content_mac"), b = V("other_value_mac");
  std::array<uint8_t, 128> ab{}, ba{}, zero{};
  // With `false` multipleOp adds. One call takes both items together, while `ba` gets them in two
  // calls and in the opposite order.
  lthash::WAPatchIntegrity.multipleOp(ab, {a, b}, false);
  lthash::WAPatchIntegrity.multipleOp(ba, {b}, false);
  lthash::WAPatchIntegrity.multipleOp(ba, {a}, false);
  EXPECT_EQ(ab, ba);
  lthash::WAPatchIntegrity.SubtractThenAddInPlace(ab, {a, b}, {});
  // Subtraction undoes addition lane by lane, so the hash returns to all zeros, the state of an
  // empty collection.
  EXPECT_EQ(ab, zero);
  // Eight distinct bytes make any change of byte order visible: the most significant byte, 01, has
  // to come first.
  EXPECT_EQ(uint64ToBytes(0x0102030405060708ull), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

// Every LTHash expands its items with its own Info and Size, one after
// another on one thread: the lanes are HKDF-SHA256's bytes.
TEST(LTHash, EachParameterSetExpandsWithItsOwnInfo) {
  const std::string item = V("set_content_mac");
  // Recomputes the sum independently of LTHash. The derived bytes are read as little-endian 16-bit
  // lanes, and each is added to a base lane of 0x0101. Bytes 34 12 are lane 0x1234, which becomes
  // 0x1335 and is written as 35 13.
  auto expected = [&](const lthash::LTHash& l) {
    std::string out(l.Size, '\0');
    std::string e = hkdfutil::SHA256(item, {}, l.Info, l.Size);
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
      uint16_t lane = static_cast<uint16_t>(static_cast<uint8_t>(e[i]) | (static_cast<uint8_t>(e[i + 1]) << 8));
      // The cast keeps the low 16 bits, so a lane wraps on its own and carries nothing into the
      // next: 0xffff + 0x0101 gives 0x0100.
      lane = static_cast<uint16_t>(0x0101 + lane);
      out[i] = static_cast<char>(lane & 0xff);
      out[i + 1] = static_cast<char>(lane >> 8);
    }
    return Hex(out);
  };
  const lthash::LTHash other{"Other Integrity", 64};
  // FixedInfoHKDF aborts on an empty info, so a parameter set without one has to be expanded by
  // another route and needs its own case.
  const lthash::LTHash no_info{"", 32};
  // The first set comes round again at the end, after others with a different Info and Size, to
  // catch an expansion that keeps using the parameters of the set before it.
  for (const lthash::LTHash* l : {&lthash::WAPatchIntegrity, &other, &no_info, &lthash::WAPatchIntegrity}) {
    SCOPED_TRACE(l->Info);
    // Every byte is 1, so each lane starts at 0x0101, the base used in `expected`. A non-zero base
    // shows that the item is added to what is there and does not overwrite it.
    std::vector<uint8_t> base(l->Size, 1);
    l->multipleOp(base, {item}, false);
    EXPECT_EQ(Hex({reinterpret_cast<char*>(base.data()), base.size()}), expected(*l));
  }
}

// The hash update: SETs add, a known previous value is subtracted, a REMOVE
// without one is a warning, and a lookup failure ends the update untouched.
TEST(HashUpdate, RulesOfOnePatch) {
  // The new blob is 64 bytes: 16 for the IV, 16 of ciphertext and a value MAC of 32 'n'
  // characters. Nothing is decrypted or verified in the hash update, so plain filler will do.
  std::string old_mac(32, 'o'), new_blob = std::string(16, 'i') + std::string(16, 'c') + std::string(32, 'n');
  serversync::SyncdRecord set_record, remove_record;
  set_record.mutable_index()->set_blob("idx-set");
  set_record.mutable_value()->set_blob(new_blob);
  remove_record.mutable_index()->set_blob("idx-gone");
  remove_record.mutable_value()->set_blob(new_blob);
  // The references borrow both records, which therefore have to stay alive through every update
  // below.
  std::vector<MutationRef> refs = {{kSet, &set_record}, {kRemove, &remove_record}};
  // Knows a previous value for "idx-set" alone. The REMOVE of "idx-gone" gets an empty optional,
  // which means no earlier value and is not an error.
  PreviousValueLookup lookup = [&](std::string_view index_mac, size_t) -> kit::Result<std::optional<std::string>> {
    if (index_mac == "idx-set") return std::optional<std::string>(old_mac);
    return std::optional<std::string>();
  };
  HashState state;
  std::vector<kit::Error> warnings;
  // An Error tests true when it holds a failure, so false here means success. The unmatched REMOVE
  // must not fail the update.
  ASSERT_FALSE(state.updateHash(refs, lookup, &warnings));
  std::array<uint8_t, 128> expected{};
  // The old MAC goes out and the new one comes in, both from the SET. The REMOVE carries the same
  // blob, yet its value MAC must not be added, and there was nothing to subtract for it.
  lthash::WAPatchIntegrity.SubtractThenAddInPlace(expected, {old_mac}, {std::string(32, 'n')});
  EXPECT_EQ(state.Hash, expected);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(kit::Is(warnings[0], ErrMissingPreviousSetValueMAC));
  // The index MAC is printed in upper-case hex, since it is raw bytes in general and not readable
  // text.
  EXPECT_EQ(warnings[0].text(), "missing value MAC of previous SET operation for " + kit::HexEncodeUpper("idx-gone"));

  HashState untouched;
  PreviousValueLookup failing = [](std::string_view, size_t) -> kit::Result<std::optional<std::string>> {
    return kit::NewError("disk on fire");
  };
  // The lookup fails on the first mutation, after its new value MAC has already been collected;
  // the hash must still not receive it.
  kit::Error err = untouched.updateHash(refs, failing, &warnings);
  EXPECT_EQ(err.text(), "failed to get value MAC of previous SET operation: disk on fire");
  EXPECT_TRUE(untouched.HashIsZero());

  // A value blob too short for IV, a block and its MAC is refused unread.
  serversync::SyncdRecord short_record;
  // One byte under the minimum of 48, to pin the exact limit.
  short_record.mutable_value()->set_blob(std::string(47, 'x'));
  std::vector<MutationRef> too_short = {{kSet, &set_record}, {kRemove, &short_record}};
  // The first mutation is valid and gets collected, so the failure comes midway. Index 1 is
  // reported as mutation #2 because the message counts from one.
  err = untouched.updateHash(too_short, lookup, &warnings);
  EXPECT_TRUE(kit::Is(err, ErrValueBlobTooShort));
  EXPECT_EQ(err.text(), "mutation #2: value blob too short (47 bytes, at least 48 needed)");
  // The valid SET ahead of the short blob must leave no trace: a list is applied as a whole or not
  // at all.
  EXPECT_TRUE(untouched.HashIsZero());
}

}  // namespace
}  // namespace chatlane::appstate
