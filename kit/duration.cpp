#include "kit/duration.h"

#include <cstdlib>

namespace kit {

namespace {

// Writes v / 10^prec with its fraction trimmed of trailing zeros into the
// front of buf[0..w), returning the new start. Mirrors the usual "1.5s" form.
int FormatFraction(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string Duration::String() const {
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  if (neg) u = -u;

  if (u < 1000000000ULL) {
    // Less than a second: use a smaller unit, such as "1.2ms".
    int prec = 0;
    std::string_view unit;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    w -= static_cast<int>(unit.size());
    unit.copy(buf + w, unit.size());
    w = FormatFraction(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9, &u);
    // u is now whole seconds.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace kit
