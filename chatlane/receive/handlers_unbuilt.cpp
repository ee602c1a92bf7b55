// Stanza handlers whose areas are not built yet.
//
// The stanza table routes every tag it lists from the start, so the frame
// path, the queue and their tests are complete; until its area exists, a
// tag's handler here takes the stanza and does nothing with it. Each area
// removes its functions from this file when it adds them to its own
// (receive: message, status, appdata, receipt, call, notification).
#include "chatlane/client/client.h"

namespace chatlane {

void Client::handleEncryptedMessage(const kit::Context&, const NodePtr&) {}
void Client::handleUnencryptedMessage(const kit::Context&, const NodePtr&) {}
void Client::handleReceipt(const kit::Context&, const NodePtr&) {}
void Client::handleCallEvent(const kit::Context&, const NodePtr&) {}

}  // namespace chatlane
