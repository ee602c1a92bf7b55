// Shared part of vigil's SAX handlers on nlohmann-json's parser: the nesting
// limit, the recognition of trailing characters and the error texts. Private
// to the json directory.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "vigil/src/json/json.h"

namespace vigil::json {

class SaxBase {
 public:
  SaxBase(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  bool parse_error(size_t position, const std::string&, const nlohmann::json::exception& ex) {
    if (!error_) {
      if (done_) {
        error_ = kit::NewError("trailing characters" + position_suffix(text_, position));
      } else {
        error_ = kit::NewError(detail_of(ex.what()) + position_suffix(text_, position));
      }
    }
    return false;
  }

  const kit::Error& error() const { return error_; }
  // The handler refused the text (not the parser): the error names position
  // 0 unless the position was tracked.
  bool refused() const { return refused_; }

  // nlohmann's lexer skips a leading byte-order mark; JSON text has none.
  static kit::Error refuse_bom(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
      return kit::NewError("expected value" + position_suffix(text, 1));
    }
    return {};
  }

 protected:
  // Called on every start of an array or object; false past the limit.
  bool enter() {
    if (++depth_ > max_depth_) {
      fail("recursion limit exceeded");
      return false;
    }
    return true;
  }
  void leave() { --depth_; }
  // The top-level value is complete; anything but white space is trailing.
  void finished() { done_ = true; }
  // Fails at the position the caller names (the end of what was read).
  void fail_at(size_t offset, std::string_view message) {
    if (!error_) error_ = kit::NewError(std::string(message) + position_suffix(text_, offset));
  }
  void fail(std::string_view message) {
    refused_ = true;
    fail_at(pos_ != nullptr ? *pos_ : 0, message);
  }

  std::string_view text_;
  const size_t* pos_ = nullptr;  // bytes consumed so far, when tracked

 private:
  // nlohmann's text is "[json.exception.parse_error.101] parse error at line
  // 1, column 2: <detail>"; keep the detail, the position is added by us.
  static std::string detail_of(std::string_view what) {
    const size_t col = what.find("column ");
    if (col != std::string_view::npos) {
      const size_t colon = what.find(": ", col);
      if (colon != std::string_view::npos) return std::string(what.substr(colon + 2));
    }
    const size_t bracket = what.find("] ");
    if (bracket != std::string_view::npos) return std::string(what.substr(bracket + 2));
    return std::string(what);
  }

  int max_depth_;
  int depth_ = 0;
  bool done_ = false;
  bool refused_ = false;
  kit::Error error_;
};

}  // namespace vigil::json
