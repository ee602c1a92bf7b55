// The holds an event handler puts on its message's delivery receipt.
#include "chatlane/receive/receipt_hold.h"

namespace chatlane::receive {

namespace {

// The holds of the message being handled on this thread, if any.
thread_local std::vector<std::shared_ptr<ReceiptHoldState>>* currentHolds = nullptr;

}  // namespace

std::shared_ptr<ReceiptHold> HoldReceipt() {
  if (currentHolds == nullptr) return nullptr;
  auto state = std::make_shared<ReceiptHoldState>();
  currentHolds->push_back(state);
  return std::make_shared<ReceiptHold>(std::move(state));
}

ReceiptHoldScope::ReceiptHoldScope(std::vector<std::shared_ptr<ReceiptHoldState>>* holds) : previous_(currentHolds) {
  currentHolds = holds;
}

ReceiptHoldScope::~ReceiptHoldScope() { currentHolds = previous_; }

}  // namespace chatlane::receive
