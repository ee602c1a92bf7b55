// A JSON document kept exactly as written, for the strict record readers of
// the state file and the journal.
//
// Unlike `Value`, a `Node` keeps every member of an object in document order,
// repeated keys included, and remembers where in the text each value and key
// ended, so a reader can refuse a duplicate field or a value of the wrong
// form with the line and column of the offending spot.
//
// `Reader` carries the text and builds the error messages; reading is a pure
// function of the text, so everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"
#include "vigil/src/json/json.h"

namespace vigil::json {

struct Member;

struct Node {
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;          // Kind::Int: a negative integer
  uint64_t unsigned_ = 0;       // Kind::Uint: a non-negative integer
  double number = 0;            // Kind::Float
  std::string text;             // Kind::String
  std::vector<Node> items;      // Kind::Array
  std::vector<Member> members;  // Kind::Object, in document order
  size_t end = 0;               // byte offset just past the value
};

struct Member {
  std::string key;
  size_t key_end = 0;  // byte offset just past the key's closing quote
  Node value;
};

// Reads one JSON text into a Node tree (same syntax rules as `parse`).
kit::Result<Node> parse_tree(std::string_view text, int max_depth = kMaxDepth);

// Hands over the members of one large object as they are read, so that a
// reader can turn each into its record at once and the tree never holds them
// all: the object is the value of the first member named `key` of the
// top-level object, when that value is an object. Each of its members goes to
// `take` as soon as it is complete and is left out of the tree (the object
// stays, without members). The syntax rules and errors are those of
// parse_tree.
struct MemberSink {
  std::string_view key;
  std::function<void(Member&&)> take;
};
kit::Result<Node> parse_tree(std::string_view text, int max_depth, const MemberSink& sink);

// The Value of a node; a key repeated in an object keeps its later value.
Value to_value(const Node& n);

// How a node's form is named in "invalid type" messages: `string "x"`,
// "integer `5`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map".
std::string describe(const Node& n);

// Error texts of the strict readers, each ending with the position.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }

  kit::Error at(size_t offset, std::string_view message) const;
  // "invalid type: <describe(n)>, expected <expected>"
  kit::Error invalid_type(const Node& n, std::string_view expected) const;
  // "invalid value: <describe(n)>, expected <expected>"
  kit::Error invalid_value(const Node& n, std::string_view expected) const;
  // "duplicate field `<key>`", at the repeated key
  kit::Error duplicate_field(const Member& m, std::string_view key) const;
  // "missing field `<key>`", at the end of the object
  kit::Error missing_field(const Node& obj, std::string_view key) const;

  // Typed reads that fail with the messages above.
  kit::Result<std::string> string(const Node& n) const;
  kit::Result<bool> boolean(const Node& n) const;
  kit::Result<int64_t> i64(const Node& n) const;
  kit::Result<int32_t> i32(const Node& n) const;
  kit::Result<uint64_t> u64(const Node& n) const;
  kit::Result<uint32_t> u32(const Node& n) const;
  kit::Result<double> f64(const Node& n) const;

 private:
  std::string_view text_;
};

}  // namespace vigil::json
