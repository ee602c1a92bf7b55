/*
 * Builds the hash index over the token dictionaries and answers lookups in both directions. The
 * constructor places every token in an open-addressing table, and Get builds that table once and
 * shares it. The two text lookups read the same combined code and split it by range, while
 * GetDoubleToken goes straight to the tables.
 */
#include "chatlane/binary/token/token.h"

#include <algorithm>
#include <cstdlib>

#include "kit/format.h"

namespace chatlane::binary::token {

TokenIndex::TokenIndex() {
  auto add = [this](std::string_view text, uint16_t code) {
    // Size 0 marks a free slot, and Find refuses anything above kLongest, so neither kind of text
    // could be found again.
    if (text.empty() || text.size() > kLongest) std::abort();
    uint64_t head = Head(text.data(), text.size());
    size_t slot = Hash(head, text.size());
    while (slots_[slot].size != 0) {
      // No text occurs twice across the dictionaries.
      const Slot& other = slots_[slot];
      if (std::string_view(other.text, other.size) == text) std::abort();
      // The probe must step and wrap exactly as Find does. With 1259 tokens in 4096 slots a free
      // one always turns up.
      slot = (slot + 1) & (kSlots - 1);
    }
    slots_[slot] = Slot{head, Tail(text.data(), text.size()), text.data(), code, static_cast<uint8_t>(text.size())};
    auto only = [text](std::string_view alphabet) {
      return text.find_first_not_of(alphabet) == std::string_view::npos;
    };
    if (only("0123456789-.") || only("0123456789ABCDEF")) longest_packable_ = std::max(longest_packable_, text.size());
  };
  for (size_t i = 1; i < SingleByteTokenTable.size(); i++) {
    add(SingleByteTokenTable[i], static_cast<uint16_t>(i));
  }
  for (size_t d = 0; d < DoubleByteTokenTables.size(); d++) {
    for (size_t i = 0; i < DoubleByteTokenTables[d].size(); i++) {
      // Entry 15 of dictionary 0 becomes 236 * 256 + 15 = 60431.
      add(DoubleByteTokenTables[d][i], static_cast<uint16_t>((Dictionary0 + d) << 8 | i));
    }
  }
}

const TokenIndex& TokenIndex::Get() {
  static const TokenIndex kIndex;
  return kIndex;
}

std::optional<uint8_t> IndexOfSingleToken(std::string_view text) {
  uint16_t code = TokenIndex::Get().Find(text);
  if (code == 0 || code > 0xFF) return std::nullopt;
  return static_cast<uint8_t>(code);
}

std::optional<DoubleByteTokenIndex> IndexOfDoubleByteToken(std::string_view text) {
  uint16_t code = TokenIndex::Get().Find(text);
  // This also covers 0, the code for no token.
  if (code <= 0xFF) return std::nullopt;
  return DoubleByteTokenIndex{static_cast<uint8_t>((code >> 8) - Dictionary0), static_cast<uint8_t>(code)};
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
