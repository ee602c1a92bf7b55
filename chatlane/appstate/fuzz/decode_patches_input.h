// The input format of the DecodePatches fuzz target, shared with the test
// that writes its seeds:
//   byte 0: bit 0 validate MACs, bit 1 the first segment is a snapshot,
//           bit 2 start from a non-zero hash;
//   byte 1: the initial version;
//   then segments of a 2-byte big-endian length and that many bytes: the
//   encoded SyncdSnapshot (when flagged), then encoded SyncdPatches.
// The key the inputs are made with is kFuzzKeyID / kFuzzKeyData.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace chatlane::appstate::fuzzing {

inline const std::string kFuzzKeyID = "fuzz-key";
inline const std::string kFuzzKeyData(32, '\x11');

struct DecodeInput {
  bool validate = true;
  bool has_snapshot = false;
  bool nonzero_hash = false;
  uint8_t version = 0;
  std::vector<std::string> segments;
};

inline std::string EncodeInput(const DecodeInput& in) {
  std::string out;
  out.push_back(static_cast<char>((in.validate ? 1 : 0) | (in.has_snapshot ? 2 : 0) | (in.nonzero_hash ? 4 : 0)));
  out.push_back(static_cast<char>(in.version));
  for (const auto& s : in.segments) {
    size_t n = s.size() > 0xffff ? 0xffff : s.size();
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
    out.append(s.data(), n);
  }
  return out;
}

inline bool DecodeInputBytes(std::string_view data, DecodeInput* in) {
  if (data.size() < 2) return false;
  uint8_t flags = static_cast<uint8_t>(data[0]);
  in->validate = flags & 1;
  in->has_snapshot = flags & 2;
  in->nonzero_hash = flags & 4;
  in->version = static_cast<uint8_t>(data[1]);
  data.remove_prefix(2);
  while (data.size() >= 2 && in->segments.size() < 16) {
    size_t n = (static_cast<uint8_t>(data[0]) << 8) | static_cast<uint8_t>(data[1]);
    data.remove_prefix(2);
    n = n < data.size() ? n : data.size();
    in->segments.emplace_back(data.substr(0, n));
    data.remove_prefix(n);
  }
  return true;
}

}  // namespace chatlane::appstate::fuzzing
