// Recovery snapshots: ParseRecovery and Processor::ProcessRecovery.

#include "chatlane/appstate/recovery.h"

#include <zlib.h>

#include "chatlane/appstate/errors.h"
#include "chatlane/appstate/processor.h"
#include "chatlane/proto/protoutil.h"
#include "kit/format.h"

namespace chatlane::appstate {

namespace {

const kit::Error ErrGzipHeader = kit::NewError("gzip: invalid header");
const kit::Error ErrGzipChecksum = kit::NewError("gzip: invalid checksum");
// Covers both a header that stops short and a compressed stream that ends before its trailer.
const kit::Error ErrUnexpectedEOF = kit::NewError("unexpected EOF");

// The gzip member header (RFC 1952): magic, method deflate, flags, and the
// optional fields the flags announce. Returns its length.
kit::Result<size_t> GzipHeaderLength(std::string_view data) {
  // Ten bytes are the fixed part of the header. Empty input gives plain EOF, 1 to 9 bytes the
  // unexpected kind.
  if (data.size() < 10) return data.empty() ? kit::NewError("EOF") : ErrUnexpectedEOF;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  if (byte(0) != 0x1f || byte(1) != 0x8b || byte(2) != 8) return ErrGzipHeader;
  uint8_t flags = byte(3);
  // The top three flag bits are reserved and must be zero.
  if ((flags & 0xe0) != 0) return ErrGzipHeader;
  size_t at = 10;
  if (flags & 0x04) {  // FEXTRA
    if (data.size() < at + 2) return ErrUnexpectedEOF;
    // A two-byte little-endian length precedes the extra bytes: 04 00 at offset 10 moves `at` to
    // 10 + 2 + 4 = 16. A large length can move it past the end, which the steps below allow for.
    at += 2 + (byte(at) | (byte(at + 1) << 8));
  }
  for (uint8_t text_flag : {uint8_t{0x08}, uint8_t{0x10}}) {  // FNAME, FCOMMENT: zero-terminated
    if ((flags & text_flag) == 0) continue;
    // Clamped to the end, the search finds no terminator, so an overlong extra field also ends as
    // an unexpected EOF.
    size_t end = data.find('\0', std::min(at, data.size()));
    if (end == std::string_view::npos) return ErrUnexpectedEOF;
    at = end + 1;
  }
  if (flags & 0x02) at += 2;  // FHCRC
  if (at > data.size()) return ErrUnexpectedEOF;
  return at;
}

// Inflates every gzip member of `data`, refusing more than `max_size` bytes
// of output.
kit::Result<std::string> Gunzip(std::string_view data, size_t max_size) {
  // Only success or failure matters here. The length is dropped because zlib starts at byte 0 and
  // reads the header again itself.
  if (auto header = GzipHeaderLength(data); !header.ok()) {
    return kit::Errorf("failed to start decompressing: %w", header.error());
  }
  z_stream zs{};
  // 16 + MAX_WBITS: gzip framing, checked by zlib as it reads.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return kit::Errorf("failed to start decompressing: %s", "zlib");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[65536];
  kit::Error read_err;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof(chunk) - zs.avail_out;
    // Checked before the append, so `out` never grows past the limit and at most one chunk is
    // inflated in vain. Exactly `max_size` bytes pass: with 1048576, sixteen full chunks are
    // accepted and one more byte is refused. The total runs across members, so splitting the data
    // into several does not raise the limit.
    if (out.size() + produced > max_size) {
      read_err = kit::Errorf("%w: more than %d bytes", ErrRecoveryTooLarge, max_size);
      break;
    }
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) {
      // The only exit without an error: a member has ended and no input is left.
      if (zs.avail_in == 0) break;
      // Another member follows (concatenated gzip streams read as one).
      std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (auto header = GzipHeaderLength(rest); !header.ok()) {
        read_err = header.error();
        break;
      }
      // Readies zlib for a new member but leaves next_in and avail_in alone, so reading goes on
      // right after the previous trailer.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      // zlib words trailer mismatches as "incorrect data check" and "incorrect length check"; the
      // shared word sets them apart from corrupt deflate data.
      bool checksum = zs.msg != nullptr && std::string_view(zs.msg).find("check") != std::string_view::npos;
      read_err = checksum ? ErrGzipChecksum : kit::Errorf("flate: corrupt input (%s)", zs.msg ? zs.msg : "");
      break;
    }
    if (rc == Z_MEM_ERROR) {
      read_err = kit::NewError("zlib: out of memory");
      break;
    }
    // Each pass offers an empty chunk, so a lack of progress means the input ran out, not the
    // output space. A pass that used up the input but still produced bytes is let through, and the
    // next pass ends here.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0)) {
      read_err = ErrUnexpectedEOF;
      break;
    }
  }
  // The reader is closed before its read error is looked at; the read
  // error wins.
  int close_rc = inflateEnd(&zs);
  if (read_err) return kit::Errorf("failed to decompress: %w", read_err);
  if (close_rc != Z_OK) return kit::Errorf("failed to close decompress reader: %s", "zlib stream error");
  return out;
}

}  // namespace

kit::Result<syncdrecovery::SyncdSnapshotRecovery> ParseRecovery(const SyncDSnapshotFatalRecoveryResponse& response,
                                                                size_t max_size) {
  // Declared outside the branch because `bytes` views it until Unmarshal has read it.
  std::string inflated;
  std::string_view bytes = response.collectionsnapshot();
  if (response.iscompressed()) {
    inflated = TRY(Gunzip(bytes, max_size));
    bytes = inflated;
  }
  syncdrecovery::SyncdSnapshotRecovery recovery;
  TRY(proto::Unmarshal(bytes, &recovery));
  return recovery;
}

kit::Result<std::vector<Mutation>> Processor::ProcessRecovery(const kit::Context& ctx,
                                                              const syncdrecovery::SyncdSnapshotRecovery& recovery) {
  const std::string& lthash = recovery.collectionlthash();
  // Comes before any key lookup or store write, so a hash of the wrong length changes nothing.
  if (lthash.size() != 128) return kit::Errorf("invalid lthash length: %d", lthash.size());
  const uint64_t version = recovery.version().version();
  const std::string& name = recovery.collectionname();

  std::vector<Mutation> mutations;
  std::vector<store::AppStateMutationMAC> macs;
  mutations.reserve(recovery.mutationrecords_size());
  macs.reserve(recovery.mutationrecords_size());
  // All records are decoded before the transaction opens, so a missing key or a bad index returns
  // with the stored collection untouched. Messages number the records from 1.
  for (int i = 0; i < recovery.mutationrecords_size(); i++) {
    const auto& record = recovery.mutationrecords(i);
    auto keys = getAppStateKey(ctx, record.keyid());
    if (!keys.ok())
      return kit::Errorf("failed to get key %x for mutation #%d: %w", record.keyid(), i + 1, keys.error());
    auto index = DecodeIndex(record.value().index());
    if (!index.ok()) return kit::Errorf("failed to unmarshal index for mutation #%d: %w", i + 1, index.error());
    Mutation& m = mutations.emplace_back();
    m.KeyID = record.keyid();
    m.Operation = serversync::SyncdMutation_SyncdOperation_SET;
    // A record without a value still yields a SET mutation, with Action left unset.
    if (record.value().has_value()) {
      m.Action = std::make_shared<const syncaction::SyncActionValue>(record.value().value());
    }
    // The record's own version, which may differ from the collection version kept in PatchVersion
    // below.
    m.Version = record.value().version();
    m.Index = std::move(*index);
    // Computed over the index text as received, not over a re-encoding of the parsed m.Index,
    // which might differ in its bytes. The value MAC is copied from the record instead.
    m.IndexMAC = GenerateIndexMAC(record.value().index(), ExpandedAppStateKeys::View(keys->Index));
    m.ValueMAC = record.mac();
    m.PatchVersion = version;
    macs.push_back({m.IndexMAC, m.ValueMAC});
  }

  auto app_state = Store->AppState();
  // One transaction, as for a patch: the collection is replaced whole or not
  // at all.
  kit::Error err = Store->EventBuffer()->DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
    // Has to come first: after the put it would remove the version just written.
    if (kit::Error e = app_state->DeleteAppStateVersion(tx, name)) {
      return kit::Errorf("failed to reset app state version in database: %w", e);
    }
    if (kit::Error e = app_state->PutAppStateVersion(tx, name, version, lthash)) {
      return kit::Errorf("failed to update app state version in the database: %w", e);
    }
    if (kit::Error e = app_state->PutAppStateMutationMACs(tx, name, version, macs)) {
      return kit::Errorf("failed to insert added mutation MACs to the database: %w", e);
    }
    return {};
  });
  // The mutations are handed out only once the transaction has succeeded, so a caller never acts
  // on records that were not stored.
  if (err) return err;
  return mutations;
}

}  // namespace chatlane::appstate
