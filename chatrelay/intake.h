// Intake: the incoming messages of the client, on their way into the inbox.
// Button and approval answers become inbox items of their own kind; other
// messages pass the filters (edits, texts out of limits, repeated IDs, the
// gateway's own sends, chats that are neither an allowed group nor the
// account's own chat) into the inbox. Every message's debug record goes to
// the ring, and the receipt of a message taken in is held until the item
// is on disk.
//
// It owns no state and no lock: it reads the account's addresses (Link)
// and the group names (JoinedGroups) first, under their own locks, then
// offers the item to the Inbox, which makes the checks against its tables
// and takes the item in one hold of its lock. A message of a client made
// before the last unlink (an older inbox epoch) is refused there.
//
// Thread safety: OnMessage is called from several client tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "chatlane/types/events/events.h"
#include "chatrelay/debug_ring.h"
#include "chatrelay/gateway_link.h"
#include "chatrelay/inbox.h"
#include "chatrelay/joined_groups.h"
#include "chatrelay/presence.h"
#include "kit/clock.h"

namespace chatrelay {

// The longest incoming message ID the intake takes in: the longest that
// every inbox route can carry in its path (intake.cpp). A message with a
// longer ID is left out, and its receipt sent.
extern const size_t kMaxIncomingID;

class Intake {
 public:
  // `before_commit` (null in the program) is called once a message's
  // checks outside the inbox are done, right before it is offered.
  Intake(Link& link, Inbox& inbox, JoinedGroups& groups, Presence& presence, DebugRing& debug,
         std::shared_ptr<kit::Clock> clock, std::function<void()> before_commit)
      : link_(link),
        inbox_(inbox),
        groups_(groups),
        presence_(presence),
        debug_(debug),
        clock_(std::move(clock)),
        before_commit_(std::move(before_commit)) {}

  // Takes in a message delivered by a client made in inbox epoch `epoch`;
  // false when a write of "state.json" that the message's receipt waits
  // for failed (the receipt is withheld then): the write of a message taken
  // in, and also the one that a message not taken in waits for while an
  // earlier write failed or the state writer is busy. When such a write is
  // due and `receipt` holds the message's receipt (link.h), the intake
  // takes the ticket and hands it to the state writer, which releases it
  // with the outcome of the write that holds the item; with an empty
  // ticket it writes here, before it returns. A message with nothing to
  // write leaves the ticket where it is.
  bool OnMessage(const chatlane::events::Message& event, uint64_t epoch, chatlane::types::ReceiptTicket& receipt);

 private:
  // True (and a line logged) when the message's ID is longer than
  // kMaxIncomingID.
  bool RefuseLongID(const chatlane::events::Message& event);
  bool handleInteraction(const chatlane::events::Message& event, uint64_t epoch);
  bool handleButtonValue(const chatlane::events::Message& event, std::string id, std::string label, uint64_t epoch);
  void handleApprovalButton(const chatlane::events::Message& event, const std::string& id, const std::string& label,
                            uint64_t epoch);
  void enqueueButtonLabel(const chatlane::events::Message& event, const std::string& label, const std::string& id,
                          uint64_t epoch);
  bool enqueueMessage(const chatlane::events::Message* event, uint64_t epoch);

  Link& link_;
  Inbox& inbox_;
  JoinedGroups& groups_;
  Presence& presence_;
  DebugRing& debug_;
  const std::shared_ptr<kit::Clock> clock_;
  const std::function<void()> before_commit_;
};

}  // namespace chatrelay
