// MutationEvents: what decoded app-state mutations become for the
// application (typed event records) and for the device store (chat
// settings, contact names, the push name, the NCT salt, bot root secrets).
//
// The sync code calls collectEventsToDispatch with the mutations of one
// fetch or recovery and dispatches the events it collects. The fields are
// the client's: its device, its logger and its two app-state switches,
// copied in by the caller before each use.
//
// Thread safety: the methods keep no state of their own and may run on
// several tasks at once; the store serialises its writes. The push name is
// written to the shared Device record under the record's lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "chatlane/appstate/decode.h"
#include "chatlane/store/device.h"
#include "chatlane/types/events/events.h"
#include "chatlane/util/log/log.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace chatlane::appstate {

class MutationEvents {
 public:
  std::shared_ptr<store::Device> Store;
  std::shared_ptr<waLog::Logger> Log = waLog::DiscardLogger();
  // Also emit mutation events during full syncs and recoveries.
  bool EmitAppStateEventsOnFullSync = false;
  // Write each mutation's record at debug rather than trace level.
  bool AppStateDebugLogs = false;

  // Applies the store side of every mutation of collection `name` and, when
  // `events` is given, appends the events in mutation order. A full sync of
  // "critical_unblock_low" without event emission stores its contacts with
  // one bulk call; that call's failure is the only error returned (store
  // failures of single mutations are logged and the walk goes on).
  // The updates go to the store in one transaction, which runs to its end
  // once called, whether or not `ctx` ends meanwhile. Only a transaction
  // that cannot begin, or whose commit fails, makes the updates go one by
  // one on `ctx`; once `ctx` has ended, each of those fails and is logged.
  // The events are collected in every case.
  kit::Error collectEventsToDispatch(const kit::Context& ctx, const WAPatchName& name, std::vector<Mutation> mutations,
                                     bool full_sync, std::vector<events::Event>* events);

  // Splits off the "contact" mutations (with at least two index elements)
  // as contact entries; the others keep their order.
  static std::pair<std::vector<Mutation>, std::vector<store::ContactEntry>> filterContacts(
      std::vector<Mutation> mutations);

  // The event of one mutation, or none, after its store update.
  std::optional<events::Event> dispatchAppState(const kit::Context& ctx, const WAPatchName& name, bool full_sync,
                                                const Mutation& mutation);

  // The NCT salt operations of the send area (storeNCTSalt, clearNCTSalt),
  // set by the caller; without them an "nct_salt_sync" mutation fails (and
  // is logged) like a failed store write.
  std::function<kit::Error(const kit::Context& ctx, std::string_view salt)> StoreNCTSalt;
  std::function<kit::Error(const kit::Context& ctx)> ClearNCTSalt;

 private:
  // dispatchAppState without the mutation's record: the store update and
  // the event of one mutation.
  std::optional<events::Event> ApplyMutation(const kit::Context& ctx, bool full_sync, const Mutation& m);
  // ---- The steps of dispatchAppState, one per family of index kinds. The
  // store serialises its writes; the push name is written under the Device
  // record's lock, which no step holds when called.
  // What every event carries: the JID of its index's second element, the
  // action's time (Unix 0 for a REMOVE, which has no action) and the
  // full-sync flag.
  struct EventBasics {
    types::JID jid;
    kit::Time ts;
    bool full_sync = false;
  };
  // The event of a chat-setting mutation and the error of its store write.
  struct StoredEvent {
    std::optional<events::Event> event;
    kit::Error store_err;
  };
  // Stores or clears the NCT salt (a failure is logged).
  void UpdateNCTSalt(const kit::Context& ctx, const Mutation& m);
  // "mute", "pin_v1", "archive" and "contact": the event and the chat
  // settings' or contacts' write.
  StoredEvent ChatSettingEvent(const kit::Context& ctx, const Mutation& m, const EventBasics& basics);
  // "star" and "deleteMessageForMe": the event of one message.
  std::optional<events::Event> MessageEvent(const Mutation& m, const EventBasics& basics);
  // "clearChat", "deleteChat", "markChatAsRead" and "userStatusMute".
  std::optional<events::Event> ChatEvent(const Mutation& m, const EventBasics& basics);
  // "label_edit", "label_jid" and "label_message".
  std::optional<events::Event> LabelEvent(const Mutation& m, const EventBasics& basics);
  // "setting_pushName" (the push name saved to the device) and
  // "setting_unarchiveChats".
  std::optional<events::Event> SettingEvent(const kit::Context& ctx, const Mutation& m, const EventBasics& basics);
};

}  // namespace chatlane::appstate
