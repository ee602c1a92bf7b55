// The least a journal of this format costs on this machine: each line of a
// journal written again with its own write(2) to a fresh O_APPEND file (one
// write per record, no flush to disk: what the format asks of every append),
// and the 64-bit FNV-1a chain hash over the bytes each record's hash covers
// ("<seq>|<kind>|<prevHash>|<payload>") written as 16 hex digits, two a
// table lookup. Nothing else: no reading of events, no decisions, no JSON
// writing, no clock read inside the timed loop.
//
//   vigil_journal_floor JOURNAL OUT
//
// JOURNAL is read into memory first (not timed); OUT is created anew (an
// existing file is replaced) and removed at the end. Each computed hash is
// compared with the one the line stores, so the work is exactly the
// journal's. The hash alone is timed in a pass of its own before the timed
// pass of hash and write, so that timing it costs the write pass nothing.
// Prints one line: {"records":N,"bytes":B,"hashedBytes":H,"seconds":S,
// "hashSeconds":T,"userSeconds":U,"systemSeconds":K}, U and K the CPU time
// of the timed pass of hash and write.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kit/io.h"

namespace {

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Eight bytes a loop turn, as the journal's: the chain is the same, and its
// instruction count is not inflated by counting.
uint64_t fnv(uint64_t h, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    h = (h ^ p[0]) * kFnvPrime;
    h = (h ^ p[1]) * kFnvPrime;
    h = (h ^ p[2]) * kFnvPrime;
    h = (h ^ p[3]) * kFnvPrime;
    h = (h ^ p[4]) * kFnvPrime;
    h = (h ^ p[5]) * kFnvPrime;
    h = (h ^ p[6]) * kFnvPrime;
    h = (h ^ p[7]) * kFnvPrime;
  }
  for (; n > 0; --n, ++p) h = (h ^ *p) * kFnvPrime;
  return h;
}

// The two lower-case hex digits of every byte.
struct HexPairs {
  char digits[256][2];
  constexpr HexPairs() : digits() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      digits[b][0] = kHex[b >> 4];
      digits[b][1] = kHex[b & 0xF];
    }
  }
};
constexpr HexPairs kHexPairs;

// The text of a string member `"key":"..."` (hash, prevHash, kind: no
// escapes in them), or nothing.
bool text_of(std::string_view line, std::string_view key, std::string_view* out) {
  const std::string pat = "\"" + std::string(key) + "\":\"";
  const size_t at = line.find(pat);
  if (at == std::string_view::npos) return false;
  const size_t from = at + pat.size();
  const size_t to = line.find('"', from);
  if (to == std::string_view::npos) return false;
  *out = line.substr(from, to - from);
  return true;
}

// The pieces a record's hash covers, taken from its line as vigil writes it:
// {"seq":N,"at":..,"kind":"K","hash":"H","prevHash":"P","payload":PAYLOAD}
struct Hashed {
  std::string_view seq, kind, hash, prev, payload;
};

bool split(std::string_view line, Hashed* h) {
  constexpr std::string_view kSeq = "{\"seq\":";
  constexpr std::string_view kPayload = ",\"payload\":";
  if (line.substr(0, kSeq.size()) != kSeq) return false;
  const size_t comma = line.find(',');
  h->seq = line.substr(kSeq.size(), comma - kSeq.size());
  const size_t p = line.find(kPayload);
  if (p == std::string_view::npos || line.back() != '}') return false;
  const std::string_view head = line.substr(0, p);
  if (!text_of(head, "kind", &h->kind) || !text_of(head, "hash", &h->hash) || !text_of(head, "prevHash", &h->prev)) {
    return false;
  }
  h->payload = line.substr(p + kPayload.size(), line.size() - 1 - p - kPayload.size());
  return true;
}

// The chain hash of record `h`, as its 16 hex digits.
void hash_of(const Hashed& h, char* hex) {
  uint64_t v = fnv(kFnvBasis, h.seq);
  v = fnv(v, "|");
  v = fnv(v, h.kind);
  v = fnv(v, "|");
  v = fnv(v, h.prev);
  v = fnv(v, "|");
  v = fnv(v, h.payload);
  for (int k = 7; k >= 0; --k) {
    std::memcpy(hex + 2 * k, kHexPairs.digits[v & 0xFF], 2);
    v >>= 8;
  }
}

bool check(const std::vector<Hashed>& hashed, size_t i, const char* hex) {
  if (std::string_view(hex, 16) == hashed[i].hash) return true;
  std::fprintf(stderr, "hash of record %zu: computed %.16s, stored %.*s\n", i + 1, hex,
               static_cast<int>(hashed[i].hash.size()), hashed[i].hash.data());
  return false;
}

// The hash of every record alone.
[[gnu::noinline]] bool hash_pass(const std::vector<Hashed>& hashed) {
  for (size_t i = 0; i < hashed.size(); ++i) {
    char hex[16];
    hash_of(hashed[i], hex);
    if (!check(hashed, i, hex)) return false;
  }
  return true;
}

// The timed pass: the hash of each record, then its line in one write. A
// function of its own, so that an instruction count can take it alone
// (callgrind --toggle-collect='*hash_and_write*').
[[gnu::noinline]] bool hash_and_write(const std::vector<Hashed>& hashed, const std::vector<std::string_view>& lines,
                                      int out) {
  for (size_t i = 0; i < lines.size(); ++i) {
    char hex[16];
    hash_of(hashed[i], hex);
    if (!check(hashed, i, hex)) return false;
    if (const kit::Error err = kit::WriteAll(out, lines[i])) {
      std::fprintf(stderr, "write: %s\n", err.text().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vigil_journal_floor JOURNAL OUT\n");
    return 2;
  }
  std::string text;
  {
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(argv[1]);
      return 1;
    }
    if (const kit::Error err = kit::ReadAll(fd, text)) {
      std::fprintf(stderr, "%s: %s\n", argv[1], err.text().c_str());
      return 1;
    }
    ::close(fd);
  }
  // Lines with their "\n", and the pieces each hash covers.
  std::vector<std::string_view> lines;
  std::vector<Hashed> hashed;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size() - 1;
    const std::string_view line(text.data() + pos, nl + 1 - pos);
    Hashed h;
    if (!split(line.substr(0, line.size() - 1), &h)) {
      std::fprintf(stderr, "not a journal line: %.80s\n", line.data());
      return 1;
    }
    lines.push_back(line);
    hashed.push_back(h);
    pos = nl + 1;
  }

  ::unlink(argv[2]);
  const int out = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    std::perror(argv[2]);
    return 1;
  }
  // The hash alone.
  uint64_t hashed_bytes = 0;
  const auto hash_start = std::chrono::steady_clock::now();
  if (!hash_pass(hashed)) return 1;
  const double hash_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - hash_start).count();
  for (const Hashed& h : hashed) hashed_bytes += h.seq.size() + h.kind.size() + h.prev.size() + h.payload.size() + 3;

  // The journal's work: the hash of each record, then its line in one write.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  if (!hash_and_write(hashed, lines, out)) return 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  auto since = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
  };
  ::close(out);
  ::unlink(argv[2]);
  std::printf(
      "{\"records\":%zu,\"bytes\":%zu,\"hashedBytes\":%llu,\"seconds\":%.3f,"
      "\"hashSeconds\":%.3f,\"userSeconds\":%.3f,\"systemSeconds\":%.3f}\n",
      lines.size(), text.size(), static_cast<unsigned long long>(hashed_bytes), seconds, hash_seconds,
      since(before.ru_utime, after.ru_utime), since(before.ru_stime, after.ru_stime));
  return 0;
}
