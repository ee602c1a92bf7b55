/*
 * Makes user text literal inside a LIKE pattern by backslash-escaping its special characters:
 * "12%" becomes "12\%".
 */
#include "chatlane/store/sqlstore/sqlstore.h"

namespace chatlane::sqlstore {

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace chatlane::sqlstore
