/*
 * Turns a received frame into its payload by dropping the flag byte and inflating the rest when
 * the flag asks for it. UnpackWithLimit reads the flag, has the zlib header checked, then passes
 * the same bytes, header included, to Inflate. Inflate works in fixed chunks and stops once the
 * output would pass the limit.
 */
#include <zlib.h>

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/errors.h"
#include "kit/format.h"

namespace chatlane::binary {

namespace {

constexpr uint8_t kCompressedFlag = 0x02;

// Checks the two-byte zlib header (RFC 1950) so that a bad header is told
// apart from bad data, as callers log the two differently.
kit::Error CheckZlibHeader(std::string_view data) {
  if (data.size() < 2) return ErrUnexpectedEOF;
  uint8_t cmf = static_cast<uint8_t>(data[0]);
  uint8_t flg = static_cast<uint8_t>(data[1]);
  // The method must be 8 (deflate), the window code at most 7, and the two bytes a multiple of 31:
  // 0x78 0x9C is 30876, or 31 * 996.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) return ErrZlibHeader;
  if ((flg & 0x20) != 0) return ErrZlibDictionary;
  return {};
}

kit::Result<std::string> Inflate(std::string_view data, size_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return kit::Errorf("failed to create zlib reader: %s", "out of memory");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char chunk[16384];
  kit::Error err;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof(chunk) - zs.avail_out;
    // Tested before appending, so the result never grows past the limit; output of exactly that
    // size is accepted.
    if (out.size() + produced > limit) {
      err = kit::Errorf("%w: more than %d bytes", ErrFrameTooLarge, limit);
      break;
    }
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR) {
      // zlib reports a wrong checksum with the same code as corrupt data, so only its message
      // separates them.
      err =
          (zs.msg != nullptr && std::string_view(zs.msg) == "incorrect data check") ? ErrZlibChecksum : ErrZlibCorrupt;
      break;
    }
    if (rc == Z_MEM_ERROR) {
      err = kit::NewError("zlib: out of memory");
      break;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0)) {
      // No progress possible: the stream ended before its end marker.
      err = ErrUnexpectedEOF;
      break;
    }
  }
  // Every way out of the loop is a break, so the zlib state is released here on success and
  // failure alike.
  inflateEnd(&zs);
  if (err) return err;
  return out;
}

}  // namespace

kit::Result<std::string> UnpackWithLimit(std::string_view frame, size_t limit) {
  if (frame.empty()) return ErrEmptyFrame;
  uint8_t flag = static_cast<uint8_t>(frame[0]);
  std::string_view rest = frame.substr(1);
  if ((flag & kCompressedFlag) == 0) return std::string(rest);
  if (kit::Error err = CheckZlibHeader(rest)) return kit::Errorf("failed to create zlib reader: %w", err);
  return Inflate(rest, limit);
}

kit::Result<std::string> Unpack(std::string_view frame) { return UnpackWithLimit(frame, MaxInflatedSize); }

}  // namespace chatlane::binary
