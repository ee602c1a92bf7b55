/*
 * Maps a JSON node onto a record's declared fields, or reads a list of strings or booleans, and
 * returns the reader's error at the first mismatch. The slots from read_fields point into the node
 * passed in, so that tree must outlive them; callers decide which fields may be absent.
 */
#include "vigil/src/main/struct_reader.h"

#include "kit/format.h"

namespace vigil::cli {

kit::Result<std::vector<const json::Node*>> read_fields(const json::Reader& r, const json::Node& n,
                                                        std::string_view what,
                                                        const std::vector<std::string_view>& fields) {
  std::vector<const json::Node*> slots(fields.size(), nullptr);
  if (n.kind == json::Node::Kind::Object) {
    for (const json::Member& m : n.members) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (m.key != fields[i]) continue;
        // A filled slot means the key came before. An explicit JSON null fills it too, so it
        // differs from an absent field.
        if (slots[i] != nullptr) return r.duplicate_field(m, fields[i]);
        slots[i] = &m.value;
      }
    }
    return slots;
  }
  if (n.kind == json::Node::Kind::Array) {
    // With fields a and b, [1] fills a and leaves b null, while [1,2,3] is refused.
    if (n.items.size() > fields.size()) {
      return r.at(n.end,
                  kit::Sprintf("invalid length %d, expected %s with %d elements", n.items.size(), what, fields.size()));
    }
    for (size_t i = 0; i < n.items.size(); ++i) slots[i] = &n.items[i];
    return slots;
  }
  return r.invalid_type(n, what);
}

kit::Result<std::vector<std::string>> read_string_list(const json::Reader& r, const json::Node& n) {
  if (n.kind != json::Node::Kind::Array) return r.invalid_type(n, "a sequence");
  std::vector<std::string> out;
  out.reserve(n.items.size());
  // The first item that is not a string ends the reading, and no partial list is returned.
  for (const json::Node& item : n.items) out.push_back(TRY(r.string(item)));
  return out;
}

kit::Result<std::vector<bool>> read_bool_list(const json::Reader& r, const json::Node& n) {
  if (n.kind != json::Node::Kind::Array) return r.invalid_type(n, "a sequence");
  std::vector<bool> out;
  out.reserve(n.items.size());
  for (const json::Node& item : n.items) out.push_back(TRY(r.boolean(item)));
  return out;
}

}  // namespace vigil::cli
