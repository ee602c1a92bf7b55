#include "vigil/src/engine/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdint>
#include <cstring>

#include "kit/format.h"
#include "kit/io.h"
#include "vigil/src/engine/input_file.h"

namespace vigil::engine {

namespace {

bool is_space_cp(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence at s[i]; its length in `len`, 0 when
// the bytes there are not one.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len = 0;
  if (c < 0x80) {
    len = 1;
    return c;
  }
  size_t n;
  uint32_t cp;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  len = n;
  return cp;
}

// Length of the white-space character ending at s[end-1], or 0.
size_t space_before(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    size_t len;
    const uint32_t cp = decode_at(s, end - n, len);
    if (len == n) return is_space_cp(cp) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    const uint32_t cp = decode_at(s, start, len);
    if (len == 0 || !is_space_cp(cp)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    const size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

bool has_non_space(std::string_view s) { return !trim_space(s).empty(); }

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, eight bytes at a time, need no decoding.
    uint64_t w;
    if (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), (w & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    size_t len;
    decode_at(s, i, len);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void Utf8Stream::add(std::string_view piece) {
  if (bad_) return;
  if (pending_size_ > 0) {
    // The character the last piece cut, finished from this one.
    const size_t take = std::min(pending_need_ - pending_size_, piece.size());
    std::memcpy(pending_ + pending_size_, piece.data(), take);
    pending_size_ += take;
    piece.remove_prefix(take);
    if (pending_size_ < pending_need_) return;
    if (!valid_utf8(std::string_view(pending_, pending_size_))) {
      bad_ = true;
      return;
    }
    pending_size_ = 0;
  }
  // A first byte among the last three whose character runs past the end
  // waits, with what follows it, for the next piece; the rest is checked
  // whole. (Bytes that are not UTF-8 whatever follows fail either way.)
  size_t cut = piece.size();
  size_t need = 0;
  for (size_t k = 1; k <= 3 && k <= piece.size(); ++k) {
    const auto c = static_cast<unsigned char>(piece[piece.size() - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > k) cut = piece.size() - k;
    break;
  }
  if (!valid_utf8(piece.substr(0, cut))) {
    bad_ = true;
    return;
  }
  pending_size_ = piece.size() - cut;
  std::memcpy(pending_, piece.data() + cut, pending_size_);
  pending_need_ = need;
}

std::string os_error_text(int err) { return kit::Sprintf("%s (os error %d)", std::strerror(err), err); }

int read_file(const std::string& path, std::string& out, size_t limit) {
  int fd = -1;
  uint64_t size = 0;
  if (const int err = open_regular_file(path, fd, &size)) return err;
  if (size > limit) {
    ::close(fd);
    return EFBIG;
  }
  const kit::Error err = kit::ReadAll(fd, out, limit);
  ::close(fd);
  if (err == kit::ErrTooLarge) return EFBIG;
  if (err) return kit::ErrnoOf(err) != 0 ? kit::ErrnoOf(err) : EIO;
  return 0;
}

}  // namespace vigil::engine
