/*
 * Scans first, so that a node with nothing to hide is formatted directly and a copy is made just
 * for the redacted case; both passes look at direct children alone.
 */
#include "chatlane/core/node_log.h"

namespace chatlane::core {

std::string LoggedNode::String() const {
  bool secret = false;
  for (const binary::Node& child : node.GetChildren()) {
    secret = secret || (child.Tag.view() == "media_conn" && child.Attrs.Find("auth") != nullptr);
  }
  if (!secret) return node.String();
  // The caller's node is const and stays unchanged.
  binary::Node copy = node;
  if (auto* children = copy.Content.MutableChildren()) {
    for (binary::Node& child : *children) {
      if (child.Tag.view() == "media_conn" && child.Attrs.Find("auth") != nullptr) {
        child.Attrs.Set("auth", binary::Value("[redacted]"));
      }
    }
  }
  return copy.String();
}

}  // namespace chatlane::core
