// A byte iterator over a text that publishes how far the parser has read, so
// the SAX handlers know where each value ended. Private to the json directory.
#pragma once

#include <cstddef>
#include <iterator>

namespace vigil::json {

struct CountingIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* base = nullptr;
  size_t* pos = nullptr;

  reference operator*() const { return *p; }
  CountingIter& operator++() {
    ++p;
    *pos = static_cast<size_t>(p - base);
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIter& o) const { return p == o.p; }
  bool operator!=(const CountingIter& o) const { return p != o.p; }
};

}  // namespace vigil::json
