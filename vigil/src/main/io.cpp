#include "vigil/src/main/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/format.h"

namespace vigil::cli {

std::string SysErrorText(int code) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(code, buf, sizeof buf);
#else
  const char* text = strerror_r(code, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
  return kit::Sprintf("%s (os error %d)", text, code);
}

kit::Error SysError(int code) { return kit::NewError(SysErrorText(code)); }

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Runs of ASCII are the common case: skip them eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n + 1) return false;
    for (size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += n + 1;
  }
  return true;
}

bool IsUnicodeSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

size_t DecodeUtf8At(std::string_view s, size_t i, uint32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (b >= 0x80 && b < 0xC0) n = 1;
  if (i + n > s.size()) n = 1;
  uint32_t v = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *cp = v;
  return n;
}

std::string_view TrimUnicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    uint32_t cp;
    size_t n = DecodeUtf8At(s, b, &cp);
    if (!IsUnicodeSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp;
    if (start + DecodeUtf8At(s, start, &cp) != e || !IsUnicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

kit::Result<size_t> FdSource::Read(char* dst, size_t cap) {
  for (;;) {
    ssize_t n = ::read(fd_, dst, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return SysError(errno);
  }
}

BufferedReader::BufferedReader(ByteSource* src) : src_(src) {}

kit::Result<size_t> BufferedReader::Read(char* dst, size_t cap) {
  if (pos_ == end_ && cap >= kBufferSize) return src_->Read(dst, cap);
  if (pos_ == end_) {
    size_t n = TRY(src_->Read(buf_, kBufferSize));
    pos_ = 0;
    end_ = n;
  }
  size_t n = std::min(cap, end_ - pos_);
  std::memcpy(dst, buf_ + pos_, n);
  pos_ += n;
  return n;
}

kit::Result<size_t> BufferedReader::ReadLine(std::string& line, size_t max, const kit::Error& too_long) {
  const size_t start = line.size();
  for (;;) {
    if (pos_ == end_) {
      size_t n = TRY(src_->Read(buf_, kBufferSize));
      pos_ = 0;
      end_ = n;
      if (n == 0) break;
    }
    const char* from = buf_ + pos_;
    const void* lf = std::memchr(from, '\n', end_ - pos_);
    size_t take = lf ? static_cast<const char*>(lf) - from + 1 : end_ - pos_;
    if (line.size() - start + take > max) return too_long;
    line.append(from, take);
    pos_ += take;
    if (lf) break;
  }
  std::string_view added(line.data() + start, line.size() - start);
  if (!IsValidUtf8(added)) return kit::NewError(std::string(kNotUtf8));
  return added.size();
}

}  // namespace vigil::cli
