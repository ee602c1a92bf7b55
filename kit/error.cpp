/*
 * Builds error nodes and answers questions about them through the handles that share them.
 * NewError and WrapErrors fill a node and then pass it to Access::Make as a pointer to const, so
 * it is not changed afterwards. A handle without a node stands for success.
 */
#include "kit/error.h"

namespace kit {

namespace {
// These give text() and causes() something lasting to refer to when there is no node.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }

std::string_view Error::type_name() const {
  if (!node_) return "<nil>";
  // A typed payload that defines no name falls through to the cause count.
  if (!node_->type_name.empty()) return node_->type_name;
  switch (node_->causes.size()) {
    case 0:
      return "*errors.errorString";
    case 1:
      return "*fmt.wrapError";
    default:
      return "*fmt.wrapErrors";
  }
}

Error NewError(std::string text) {
  auto node = std::make_shared<error_detail::Node>();
  node->text = std::move(text);
  return error_detail::Access::Make(std::move(node));
}

Error WrapErrors(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<error_detail::Node>();
  node->text = std::move(text);
  // Dropping successes here also affects type_name(), which counts the causes that remain.
  std::erase_if(causes, [](const Error& e) { return !e; });
  node->causes = std::move(causes);
  return error_detail::Access::Make(std::move(node));
}

bool Is(const Error& err, const Error& target) {
  // Comes before the null checks so that two successes match; past them both handles have a node.
  if (err == target) return true;
  if (!err || !target) return false;
  const auto& n = *err.node_;
  if (n.is != nullptr && n.is(n.payload.get(), target)) return true;
  for (const Error& c : n.causes) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace kit
