/*
 * Builds a tree of nodes from JSON text and reads typed values back out of it, with errors that
 * point into the text. `parse_tree` refuses a byte-order mark, then runs nlohmann's SAX parser
 * over iterators that share one byte counter with `NodeBuilder`, whose events hang each value on
 * the innermost open container. The offsets noted on the way are what the `Reader` methods later
 * pass to `at` when a node has the wrong kind or is out of range.
 */
#include "vigil/src/json/tree.h"

#include <cmath>
#include <iterator>
#include <limits>

#include "kit/format.h"
#include "vigil/src/json/counting_iter.h"
#include "vigil/src/json/sax_common.h"

namespace vigil::json {

namespace {

// Each container is placed in its parent when it opens and filled there through the pointer on
// `stack_`. An event that returns false ends the parse.
class NodeBuilder : public SaxBase {
 public:
  NodeBuilder(std::string_view text, int max_depth, const size_t* pos, const MemberSink* sink = nullptr)
      : SaxBase(text, max_depth), sink_(sink) {
    // With the counter set, `fail` in the base names the current offset instead of 0.
    pos_ = pos;
  }

  Node result;

  bool null() { return put(Node{}); }
  bool boolean(bool b) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = b;
    return put(std::move(n));
  }
  bool number_integer(int64_t v) {
    Node n;
    n.end = number_end();
    // `-0` arrives here as 0 and becomes a Uint, so that Int is strictly negative; `i32`, `u64`
    // and `u32` rely on that.
    if (v >= 0) {
      n.kind = Node::Kind::Uint;
      n.unsigned_ = static_cast<uint64_t>(v);
    } else {
      n.kind = Node::Kind::Int;
      n.integer = v;
    }
    return put(std::move(n));
  }
  bool number_unsigned(uint64_t v) {
    Node n;
    n.end = number_end();
    n.kind = Node::Kind::Uint;
    n.unsigned_ = v;
    return put(std::move(n));
  }
  bool number_float(double v, const std::string&) {
    Node n;
    n.end = number_end();
    n.kind = Node::Kind::Float;
    n.number = v;
    return put(std::move(n));
  }
  bool string(std::string& s) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(s);
    return put(std::move(n));
  }
  // Only nlohmann's binary formats raise this event, JSON text does not.
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(size_t) {
    // Only containers count towards the depth: with a limit of 2, `[[1]]` passes and the third
    // bracket of `[[[` fails.
    if (!enter()) return false;
    Node n;
    n.kind = Node::Kind::Object;
    // The sink's object: the value of the first top-level member of its name.
    const bool sunk = sink_next_ && stack_.size() == 1;
    stack_.push_back(place(std::move(n)));
    if (sunk) sunk_ = stack_.back();
    return true;
  }
  bool key(std::string& k) {
    sink_next_ = false;
    // Size 1 means the top-level object itself. A repeated member of the sink's name finds
    // `sink_seen_` set and stays in the tree, even if the first one's value was not an object.
    if (sink_ != nullptr && !sink_seen_ && stack_.size() == 1 && k == sink_->key) sink_seen_ = sink_next_ = true;
    key_ = std::move(k);
    // The parser reports a key before it looks for the colon, so the counter stands just past the
    // closing quote.
    key_end_ = *pos_;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) {
    if (!enter()) return false;
    Node n;
    n.kind = Node::Kind::Array;
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool end_array() { return close(); }

 private:
  Node* place(Node n) {
    if (stack_.empty()) {
      result = std::move(n);
      return &result;
    }
    Node& top = *stack_.back();
    if (top.kind == Node::Kind::Array) {
      top.items.push_back(std::move(n));
      return &top.items.back();
    }
    // A container is placed at its start, so the pending key is used up before the keys inside it
    // overwrite `key_`.
    top.members.push_back(Member{std::move(key_), key_end_, std::move(n)});
    return &top.members.back().value;
  }
  // The parser reads one byte past a number to see where it ends.
  size_t number_end() const {
    // In `12,` the counter is 3 and the byte before it is the comma, so the end is 2; in a text
    // that is just `12` nothing was read past the number and 2 stands.
    size_t e = *pos_;
    if (e > 0 && e <= text_.size()) {
      const char c = text_[e - 1];
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
        --e;
      }
    }
    return e;
  }
  bool put(Node n) {
    // Zero means the end is not set yet: a value takes at least one byte, so no real end is 0.
    // Numbers come with theirs from `number_end`.
    if (n.end == 0) n.end = *pos_;
    place(std::move(n));
    if (stack_.empty()) finished();
    hand_over();
    return true;
  }
  bool close() {
    stack_.back()->end = *pos_;
    // Once the sink's object is done, its place may move as its parent grows.
    if (stack_.back() == sunk_) sunk_ = nullptr;
    // Popped before `hand_over`, which looks at the parent to tell whether the closed container
    // was a direct member of the sink's object.
    stack_.pop_back();
    leave();
    if (stack_.empty()) finished();
    hand_over();
    return true;
  }
  // A member of the sink's object is complete: it goes to the sink.
  void hand_over() {
    // Deeper values wait for the member around them: in a sink's object `{"a":1,"b":[2]}`, `a`
    // goes at the 1, nothing at the 2, and `b` at the closing bracket.
    if (sunk_ == nullptr || stack_.empty() || stack_.back() != sunk_ || sunk_->members.empty()) return;
    sink_->take(std::move(sunk_->members.back()));
    sunk_->members.pop_back();
  }

  // The open containers, outermost first. The pointers lead into `result` and the parents'
  // vectors; they hold because a parent gets no new element while a child is open.
  std::vector<Node*> stack_;
  std::string key_;
  size_t key_end_ = 0;
  const MemberSink* sink_;
  bool sink_seen_ = false;  // the first top-level member of the sink's name was met
  bool sink_next_ = false;  // the value being read is that member's
  Node* sunk_ = nullptr;    // the sink's object while it is read
};

std::string shortest(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

}  // namespace

// An empty `take` turns the sink off, so the whole tree is kept.
kit::Result<Node> parse_tree(std::string_view text, int max_depth) { return parse_tree(text, max_depth, MemberSink{}); }

kit::Result<Node> parse_tree(std::string_view text, int max_depth, const MemberSink& sink) {
  if (kit::Error err = SaxBase::refuse_bom(text)) return err;
  size_t pos = 0;
  NodeBuilder b(text, max_depth, &pos, sink.take ? &sink : nullptr);
  bool ok = false;
  // Syntax errors come through `parse_error`; what is caught here was thrown on the way, for
  // instance by the sink's `take`, and its text gets no position.
  try {
    CountingIter first{text.data(), text.data(), &pos};
    CountingIter last{text.data() + text.size(), text.data(), &pos};
    ok = nlohmann::json::sax_parse(first, last, &b);
  } catch (const std::exception& e) {
    return kit::NewError(e.what());
  }
  // Members handed to the sink before the error are not taken back, so the caller must be ready to
  // drop them.
  if (!ok) return b.error();
  return std::move(b.result);
}

Value to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return Value(nullptr);
    case Node::Kind::Bool:
      return Value(n.boolean);
    case Node::Kind::Int:
      return Value(n.integer);
    case Node::Kind::Uint:
      return Value(n.unsigned_);
    case Node::Kind::Float:
      return Value(n.number);
    case Node::Kind::String:
      return Value(n.text);
    case Node::Kind::Array: {
      Value a = Value::array();
      for (const Node& e : n.items) a.push_back(to_value(e));
      return a;
    }
    case Node::Kind::Object: {
      Value o = Value::object();
      for (const Member& m : n.members) o[m.key] = to_value(m.value);
      return o;
    }
  }
  return Value(nullptr);
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return kit::Sprintf("boolean `%t`", n.boolean);
    case Node::Kind::Int:
      return kit::Sprintf("integer `%d`", n.integer);
    case Node::Kind::Uint:
      return kit::Sprintf("integer `%d`", n.unsigned_);
    case Node::Kind::Float:
      return "floating point `" + shortest(n.number) + "`";
    case Node::Kind::String: {
      std::string s = "string ";
      append_string(s, n.text);
      return s;
    }
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

kit::Error Reader::at(size_t offset, std::string_view message) const {
  return kit::NewError(std::string(message) + position_suffix(text_, offset));
}

kit::Error Reader::invalid_type(const Node& n, std::string_view expected) const {
  return at(n.end, "invalid type: " + describe(n) + ", expected " + std::string(expected));
}

kit::Error Reader::invalid_value(const Node& n, std::string_view expected) const {
  return at(n.end, "invalid value: " + describe(n) + ", expected " + std::string(expected));
}

kit::Error Reader::duplicate_field(const Member& m, std::string_view key) const {
  return at(m.key_end, "duplicate field `" + std::string(key) + "`");
}

kit::Error Reader::missing_field(const Node& obj, std::string_view key) const {
  return at(obj.end, "missing field `" + std::string(key) + "`");
}

kit::Result<std::string> Reader::string(const Node& n) const {
  if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
  return n.text;
}

kit::Result<bool> Reader::boolean(const Node& n) const {
  if (n.kind != Node::Kind::Bool) return invalid_type(n, "a boolean");
  return n.boolean;
}

kit::Result<int64_t> Reader::i64(const Node& n) const {
  if (n.kind == Node::Kind::Int) return n.integer;
  if (n.kind == Node::Kind::Uint) {
    // 9223372036854775807 passes and one more is an invalid value. An integer too large for 64
    // bits reaches the tree as a Float and so fails as an invalid type.
    if (n.unsigned_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return invalid_value(n, "i64");
    }
    return static_cast<int64_t>(n.unsigned_);
  }
  return invalid_type(n, "i64");
}

kit::Result<int32_t> Reader::i32(const Node& n) const {
  if (n.kind == Node::Kind::Int) {
    // The lower bound is enough, since an Int is negative: -2147483648 passes, -2147483649 does
    // not.
    if (n.integer < std::numeric_limits<int32_t>::min()) return invalid_value(n, "i32");
    return static_cast<int32_t>(n.integer);
  }
  if (n.kind == Node::Kind::Uint) {
    if (n.unsigned_ > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return invalid_value(n, "i32");
    }
    return static_cast<int32_t>(n.unsigned_);
  }
  return invalid_type(n, "i32");
}

kit::Result<uint64_t> Reader::u64(const Node& n) const {
  if (n.kind == Node::Kind::Uint) return n.unsigned_;
  // A negative integer has the right form but is out of range, hence "invalid value" and not
  // "invalid type".
  if (n.kind == Node::Kind::Int) return invalid_value(n, "u64");
  return invalid_type(n, "u64");
}

kit::Result<uint32_t> Reader::u32(const Node& n) const {
  if (n.kind == Node::Kind::Uint) {
    if (n.unsigned_ > std::numeric_limits<uint32_t>::max()) return invalid_value(n, "u32");
    return static_cast<uint32_t>(n.unsigned_);
  }
  if (n.kind == Node::Kind::Int) return invalid_value(n, "u32");
  return invalid_type(n, "u32");
}

kit::Result<double> Reader::f64(const Node& n) const {
  switch (n.kind) {
    case Node::Kind::Float:
      return n.number;
    case Node::Kind::Int:
      // Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 becomes
      // 9007199254740992.
      return static_cast<double>(n.integer);
    case Node::Kind::Uint:
      return static_cast<double>(n.unsigned_);
    default:
      return invalid_type(n, "f64");
  }
}

}  // namespace vigil::json
