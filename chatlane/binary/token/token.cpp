#include "chatlane/binary/token/token.h"

#include <unordered_map>

#include "kit/format.h"

namespace chatlane::binary::token {

namespace {

struct Maps {
  std::unordered_map<std::string_view, uint8_t> single;
  std::unordered_map<std::string_view, DoubleByteTokenIndex> dbl;

  Maps() {
    single.reserve(SingleByteTokenTable.size());
    for (size_t i = 1; i < SingleByteTokenTable.size(); i++) {
      single.emplace(SingleByteTokenTable[i], static_cast<uint8_t>(i));
    }
    dbl.reserve(4 * 256);
    for (size_t d = 0; d < DoubleByteTokenTables.size(); d++) {
      for (size_t i = 0; i < DoubleByteTokenTables[d].size(); i++) {
        dbl.emplace(DoubleByteTokenTables[d][i],
                    DoubleByteTokenIndex{static_cast<uint8_t>(d), static_cast<uint8_t>(i)});
      }
    }
  }
};

const Maps& GetMaps() {
  static const Maps maps;
  return maps;
}

}  // namespace

std::optional<uint8_t> IndexOfSingleToken(std::string_view text) {
  const auto& m = GetMaps().single;
  auto it = m.find(text);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::optional<DoubleByteTokenIndex> IndexOfDoubleByteToken(std::string_view text) {
  const auto& m = GetMaps().dbl;
  auto it = m.find(text);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

kit::Result<std::string_view> GetDoubleToken(int dictionary, int index) {
  if (dictionary < 0 || dictionary >= static_cast<int>(DoubleByteTokenTables.size())) {
    return kit::Errorf("index out of double byte token bounds %d-%d", dictionary, index);
  }
  if (index < 0 || index >= static_cast<int>(DoubleByteTokenTables[dictionary].size())) {
    return kit::Errorf("index out of double byte token index %d bounds %d", dictionary, index);
  }
  return DoubleByteTokenTables[dictionary][index];
}

}  // namespace chatlane::binary::token
