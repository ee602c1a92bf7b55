// HTTPHeader: the header fields of one HTTP request or response, by name.
//
// HTTP header names compare without regard to case, so "Origin" and
// "origin" name one field; the map keeps the spelling of the name it was
// first given.
//
// Thread safety: a plain value, owned by its holder.
#pragma once

#include <strings.h>

#include <map>
#include <string>

namespace kit {

// Orders header names without regard to case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using HTTPHeader = std::map<std::string, std::string, HeaderNameLess>;

}  // namespace kit
