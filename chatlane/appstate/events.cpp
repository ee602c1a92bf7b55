// From decoded mutations to events and store updates.

#include "chatlane/appstate/events.h"

#include <mutex>
#include <shared_mutex>

#include "chatlane/proto/protoutil.h"
#include "chatlane/util/log/record.h"
#include "kit/encoding.h"
#include "kit/format.h"

namespace chatlane::appstate {

namespace {

namespace ev = ::chatlane::events;

const kit::Error ErrNoNCTSaltOperations = kit::NewError("no NCT salt operations");
using types::JID;

// ParseJID, keeping what was parsed when the text is not a valid JID (the
// index is the service's, and a malformed JID there is used as it comes).
JID ParseIndexJID(std::string_view text) {
  JID partial;
  auto parsed = types::ParseJID(text, &partial);
  return parsed.ok() ? *parsed : partial;
}

// The action field `field` of the mutation's value, sharing its lifetime,
// or null when the value or the field is absent.
template <class A>
std::shared_ptr<const A> ActionField(const Mutation& m, bool (syncaction::SyncActionValue::*has)() const,
                                     const A& (syncaction::SyncActionValue::*get)() const) {
  if (!m.Action || !((*m.Action).*has)()) return nullptr;
  return std::shared_ptr<const A>(m.Action, &((*m.Action).*get)());
}
#define ACTION(m, name) ActionField(m, &syncaction::SyncActionValue::has_##name, &syncaction::SyncActionValue::name)

void WriteMutationRecord(const kit::Context& ctx, const WAPatchName& name, const Mutation& m, bool debug_logs) {
  waLog::RecordLogger* logger = waLog::RecordLoggerOf(ctx);
  if (logger == nullptr) return;
  waLog::RecordLevel level = debug_logs ? waLog::RecordLevel::kDebug : waLog::RecordLevel::kTrace;
  if (!logger->Enabled(level)) return;
  bool with_action = !debug_logs || logger->Enabled(waLog::RecordLevel::kTrace);
  std::vector<waLog::Field> fields;
  fields.push_back({"patch_name", name.str()});
  fields.push_back({"patch_version", m.PatchVersion});
  fields.push_back({"operation", serversync::SyncdMutation_SyncdOperation_Name(m.Operation)});
  fields.push_back({"version", int64_t{m.Version}});
  fields.push_back({"index", m.Index});
  fields.push_back({"index_mac", kit::HexEncode(m.IndexMAC)});
  fields.push_back({"value_mac", kit::HexEncode(m.ValueMAC)});
  if (with_action) fields.push_back({"action", m.Action ? proto::TextForm(*m.Action) : std::string()});
  logger->Record(level, "Received app state mutation", std::move(fields));
}

// The bot's root secrets: all stored as message secrets of the bot chat,
// the active one with the greatest epoch recorded in the chat's settings.
void StoreRootSecrets(const kit::Context& ctx, store::Device* device, const Mutation& m,
                      const std::shared_ptr<waLog::Logger>& log) {
  JID bot = ParseIndexJID(m.Index[1]);
  JID own_lid = device != nullptr ? device->GetLID() : JID();
  std::vector<store::MessageSecretInsert> inserts;
  std::vector<std::string> ids;
  const syncaction::WASARootSecretAction* action =
      m.Action && m.Action->has_wasarootsecretaction() ? &m.Action->wasarootsecretaction() : nullptr;
  if (action != nullptr) {
    for (const auto& entry : action->secrets()) {
      inserts.push_back({bot, own_lid, entry.id(), entry.rootsecret()});
      ids.push_back(entry.id());
    }
  }
  if (device == nullptr) return;
  if (kit::Error err = device->MsgSecrets()->PutMessageSecrets(ctx, inserts)) {
    log->Errorf("Failed to update device store after app state mutation: %v", err);
    return;
  }
  if (auto settings = device->ChatSettings()) {
    const syncaction::WASARootSecretAction_RootSecretEntry* active = nullptr;
    if (action != nullptr) {
      for (const auto& entry : action->secrets()) {
        if (entry.status() != syncaction::WASARootSecretAction_RootSecretEntry_Status_ACTIVE) continue;
        if (active == nullptr || entry.epoch() > active->epoch()) active = &entry;
      }
    }
    if (kit::Error err = settings->PutWASARootSecretID(ctx, bot, active != nullptr ? active->id() : std::string())) {
      log->Errorf("Failed to update device store after app state mutation: %v", err);
      return;
    }
  }
  if (waLog::RecordLogger* logger = waLog::RecordLoggerOf(ctx);
      logger != nullptr && logger->Enabled(waLog::RecordLevel::kDebug)) {
    logger->Record(waLog::RecordLevel::kDebug, "Stored WASA root secrets from app state",
                   {{"ids", std::move(ids)}, {"bot_jid", bot.String()}});
  }
}

}  // namespace

std::pair<std::vector<Mutation>, std::vector<store::ContactEntry>> MutationEvents::filterContacts(
    std::vector<Mutation> mutations) {
  std::vector<Mutation> others;
  std::vector<store::ContactEntry> contacts;
  others.reserve(mutations.size());
  for (Mutation& m : mutations) {
    if (m.Index.size() >= 2 && m.Index[0] == "contact") {
      store::ContactEntry& entry = contacts.emplace_back();
      entry.JID = ParseIndexJID(m.Index[1]);
      if (m.Action && m.Action->has_contactaction()) {
        entry.FirstName = m.Action->contactaction().firstname();
        entry.FullName = m.Action->contactaction().fullname();
      }
    } else {
      others.push_back(std::move(m));
    }
  }
  return {std::move(others), std::move(contacts)};
}

kit::Error MutationEvents::collectEventsToDispatch(const kit::Context& ctx, const WAPatchName& name,
                                                   std::vector<Mutation> mutations, bool full_sync,
                                                   std::vector<events::Event>* events) {
  const bool bulk = name == WAPatchCriticalUnblockLow && full_sync && !EmitAppStateEventsOnFullSync;
  std::vector<store::ContactEntry> contacts;
  if (bulk) {
    auto [others, entries] = filterContacts(std::move(mutations));
    mutations = std::move(others);
    contacts = std::move(entries);
    Log->Debugf("Mass inserting app state snapshot with %d contacts into the store", contacts.size());
  }
  // The one bulk call of a contact snapshot; its failure is the error
  // returned, and the other mutations are then left alone.
  auto store_contacts = [&](const kit::Context& c) -> kit::Error {
    if (!bulk) return {};
    if (kit::Error err = Store->Contacts()->PutAllContactNames(c, contacts)) {
      return kit::Errorf("failed to update contact store with data from snapshot: %v", err);
    }
    return {};
  };

  // The walk: every mutation's store update (a single update that fails is
  // only logged, and the walk goes on) and its event, kept by position. The
  // mutations stay as they are until the store side is done, so that it can
  // be applied once more (below); the generic events take their index and
  // action only at the end.
  kit::Error bulk_err;
  bool walked = false;
  std::vector<std::optional<events::Event>> found;
  auto walk = [&](const kit::Context& c) -> kit::Error {
    walked = true;
    bulk_err = store_contacts(c);
    if (bulk_err) return bulk_err;
    found.clear();
    if (events != nullptr) found.reserve(mutations.size());
    for (const Mutation& m : mutations) {
      auto event = dispatchAppState(c, name, full_sync, m);
      if (events != nullptr) found.push_back(std::move(event));
    }
    return {};
  };

  // The store updates of one page go to the database in one transaction
  // (one commit instead of one per mutation). The caller has already stored
  // the page's version and MACs, so the next fetch starts after it: once
  // begun, the transaction runs to its end (on a context that keeps the
  // caller's values but never ends), or the page's events and settings
  // would be lost for good. Its begin and commit wait at most for the
  // database's busy timeout each.
  kit::Error tx_err = Store->EventBuffer()->DoDecryptionTxn(kit::WithoutCancel(ctx), walk);
  if (bulk_err) return bulk_err;
  if (tx_err) Log->Errorf("Failed to update device store after app state mutation: %v", tx_err);
  if (!walked) {
    // A transaction that could not begin ran none of the walk: it runs
    // without one, on the caller's context, each store update on its own
    // (and each failure logged on its own). Once the caller's context ends,
    // the updates left fail at once, and the events are still collected.
    (void)walk(ctx);
    if (bulk_err) return bulk_err;
  } else if (tx_err) {
    // The walk ran but its commit failed, and every update of the page was
    // rolled back. The same updates go to the store once more, without a
    // transaction and on the caller's context; they are upserts and
    // deletes, so doing them again is harmless. The events of the walk
    // stand, and this pass writes no mutation records and makes no events.
    // What still fails here (each failure logged on its own; the bulk
    // contacts' failure returned) is lost: the page is not fetched again.
    if (kit::Error err = store_contacts(ctx)) return err;
    for (const Mutation& m : mutations) (void)ApplyMutation(ctx, full_sync, m);
  }

  if (events == nullptr) return {};
  // The generic event comes first; the mutation is not read again, so its
  // index and action move into it.
  events->reserve(events->size() + 2 * mutations.size());
  for (size_t i = 0; i < mutations.size(); i++) {
    Mutation& m = mutations[i];
    if (m.Operation == serversync::SyncdMutation_SyncdOperation_SET) {
      events->push_back(ev::MakeEvent(ev::AppState{std::move(m.Index), std::move(m.Action)}));
    }
    if (i < found.size() && found[i]) events->push_back(std::move(*found[i]));
  }
  return {};
}

void MutationEvents::UpdateNCTSalt(const kit::Context& ctx, const Mutation& m) {
  kit::Error err;
  if (m.Operation == serversync::SyncdMutation_SyncdOperation_SET) {
    auto action = ACTION(m, nctsaltsyncaction);
    err = StoreNCTSalt ? StoreNCTSalt(ctx, action ? action->salt() : std::string()) : ErrNoNCTSaltOperations;
  } else if (m.Operation == serversync::SyncdMutation_SyncdOperation_REMOVE) {
    err = ClearNCTSalt ? ClearNCTSalt(ctx) : ErrNoNCTSaltOperations;
  }
  if (err) Log->Warnf("Failed to update NCT salt from app state mutation: %v", err);
}

MutationEvents::StoredEvent MutationEvents::ChatSettingEvent(const kit::Context& ctx, const Mutation& m,
                                                             const EventBasics& basics) {
  const std::string& kind = m.Index[0];
  const JID& jid = basics.jid;
  const kit::Time& ts = basics.ts;
  const bool full_sync = basics.full_sync;
  store::Device* device = Store.get();
  auto chat_settings = device != nullptr ? device->ChatSettings() : nullptr;
  StoredEvent out;
  if (kind == "mute") {
    auto action = ACTION(m, muteaction);
    ev::Mute e;
    e.JID = jid, e.Timestamp = ts, e.Action = action, e.FromFullSync = full_sync;
    out.event = ev::MakeEvent(std::move(e));
    if (chat_settings) {
      kit::Time until;
      if (action && action->muted()) {
        until = action->muteendtimestamp() < 0 ? store::MuteForeverTime
                                               : kit::Time::UnixMilli(action->muteendtimestamp()).Local();
      }
      out.store_err = chat_settings->PutMutedUntil(ctx, jid, until);
    }
  } else if (kind == "pin_v1") {
    auto action = ACTION(m, pinaction);
    ev::Pin e;
    e.JID = jid, e.Timestamp = ts, e.Action = action, e.FromFullSync = full_sync;
    out.event = ev::MakeEvent(std::move(e));
    if (chat_settings) out.store_err = chat_settings->PutPinned(ctx, jid, action && action->pinned());
  } else if (kind == "archive") {
    auto action = ACTION(m, archivechataction);
    ev::Archive e;
    e.JID = jid, e.Timestamp = ts, e.Action = action, e.FromFullSync = full_sync;
    out.event = ev::MakeEvent(std::move(e));
    if (chat_settings) out.store_err = chat_settings->PutArchived(ctx, jid, action && action->archived());
  } else if (kind == "contact") {
    std::shared_ptr<const syncaction::ContactAction> action =
        m.Operation == serversync::SyncdMutation_SyncdOperation_SET ? ACTION(m, contactaction) : nullptr;
    ev::Contact e;
    e.JID = jid, e.Timestamp = ts, e.Action = action, e.FromFullSync = full_sync;
    out.event = ev::MakeEvent(std::move(e));
    if (auto contacts = device != nullptr ? device->Contacts() : nullptr) {
      out.store_err = contacts->PutContactName(ctx, jid, action ? action->firstname() : std::string(),
                                               action ? action->fullname() : std::string());
    }
  }
  return out;
}

std::optional<events::Event> MutationEvents::MessageEvent(const Mutation& m, const EventBasics& basics) {
  const std::vector<std::string>& index = m.Index;
  if (index.size() < 5) return std::nullopt;
  auto fill = [&](auto& e) {
    e.ChatJID = basics.jid;
    e.MessageID = index[2];
    e.IsFromMe = index[3] == "1";
    if (index[4] != "0") e.SenderJID = ParseIndexJID(index[4]);
    e.Timestamp = basics.ts;
    e.FromFullSync = basics.full_sync;
  };
  if (index[0] == "star") {
    ev::Star e;
    fill(e);
    e.Action = ACTION(m, staraction);
    return ev::MakeEvent(std::move(e));
  }
  ev::DeleteForMe e;
  fill(e);
  e.Action = ACTION(m, deletemessageformeaction);
  return ev::MakeEvent(std::move(e));
}

std::optional<events::Event> MutationEvents::ChatEvent(const Mutation& m, const EventBasics& basics) {
  const std::vector<std::string>& index = m.Index;
  const std::string& kind = index[0];
  const JID& jid = basics.jid;
  const kit::Time& ts = basics.ts;
  const bool full_sync = basics.full_sync;
  if (kind == "clearChat") {
    ev::ClearChat e;
    e.JID = jid, e.Timestamp = ts, e.Action = ACTION(m, clearchataction), e.FromFullSync = full_sync;
    e.DeleteMedia = index.size() > 3 && index[3] == "1";
    return ev::MakeEvent(std::move(e));
  }
  if (kind == "deleteChat") {
    ev::DeleteChat e;
    e.JID = jid, e.Timestamp = ts, e.Action = ACTION(m, deletechataction), e.FromFullSync = full_sync;
    e.DeleteMedia = index.size() > 2 && index[2] == "1";
    return ev::MakeEvent(std::move(e));
  }
  if (kind == "markChatAsRead") {
    ev::MarkChatAsRead e;
    e.JID = jid, e.Timestamp = ts, e.Action = ACTION(m, markchatasreadaction), e.FromFullSync = full_sync;
    return ev::MakeEvent(std::move(e));
  }
  if (kind == "userStatusMute") {
    ev::UserStatusMute e;
    e.JID = jid, e.Timestamp = ts, e.Action = ACTION(m, userstatusmuteaction), e.FromFullSync = full_sync;
    return ev::MakeEvent(std::move(e));
  }
  return std::nullopt;
}

std::optional<events::Event> MutationEvents::LabelEvent(const Mutation& m, const EventBasics& basics) {
  const std::vector<std::string>& index = m.Index;
  const std::string& kind = index[0];
  const kit::Time& ts = basics.ts;
  const bool full_sync = basics.full_sync;
  if (kind == "label_edit") {
    if (index.size() < 2) return std::nullopt;
    ev::LabelEdit e;
    e.Timestamp = ts, e.LabelID = index[1], e.Action = ACTION(m, labeleditaction), e.FromFullSync = full_sync;
    return ev::MakeEvent(std::move(e));
  }
  if (kind == "label_jid") {
    if (index.size() < 3) return std::nullopt;
    ev::LabelAssociationChat e;
    e.JID = ParseIndexJID(index[2]), e.Timestamp = ts, e.LabelID = index[1];
    e.Action = ACTION(m, labelassociationaction), e.FromFullSync = full_sync;
    return ev::MakeEvent(std::move(e));
  }
  if (kind == "label_message") {
    if (index.size() < 6) return std::nullopt;
    ev::LabelAssociationMessage e;
    e.JID = ParseIndexJID(index[2]), e.Timestamp = ts, e.LabelID = index[1], e.MessageID = index[3];
    e.Action = ACTION(m, labelassociationaction), e.FromFullSync = full_sync;
    return ev::MakeEvent(std::move(e));
  }
  return std::nullopt;
}

std::optional<events::Event> MutationEvents::SettingEvent(const kit::Context& ctx, const Mutation& m,
                                                          const EventBasics& basics) {
  const std::string& kind = m.Index[0];
  if (kind == "setting_pushName") {
    auto action = ACTION(m, pushnamesetting);
    ev::PushNameSetting e;
    e.Timestamp = basics.ts, e.Action = action, e.FromFullSync = basics.full_sync;
    std::optional<events::Event> event = ev::MakeEvent(std::move(e));
    if (store::Device* device = Store.get(); device != nullptr) {
      {
        std::unique_lock<std::shared_mutex> lock(device->mu);
        device->PushName = action ? action->name() : std::string();
      }
      if (kit::Error err = device->Save(ctx)) {
        Log->Errorf("Failed to save device store after updating push name: %v", err);
      }
    }
    return event;
  }
  if (kind == "setting_unarchiveChats") {
    ev::UnarchiveChatsSetting e;
    e.Timestamp = basics.ts, e.Action = ACTION(m, unarchivechatssetting), e.FromFullSync = basics.full_sync;
    return ev::MakeEvent(std::move(e));
  }
  return std::nullopt;
}

std::optional<events::Event> MutationEvents::dispatchAppState(const kit::Context& ctx, const WAPatchName& name,
                                                              bool full_sync, const Mutation& m) {
  WriteMutationRecord(ctx, name, m, AppStateDebugLogs);
  return ApplyMutation(ctx, full_sync, m);
}

std::optional<events::Event> MutationEvents::ApplyMutation(const kit::Context& ctx, bool full_sync, const Mutation& m) {
  const bool is_set = m.Operation == serversync::SyncdMutation_SyncdOperation_SET;
  const bool is_remove = m.Operation == serversync::SyncdMutation_SyncdOperation_REMOVE;
  // An empty index names no kind of record.
  if (m.Index.empty()) return std::nullopt;
  const std::vector<std::string>& index = m.Index;
  const std::string& kind = index[0];

  if (index.size() == 1 && kind == "nct_salt_sync") {
    UpdateNCTSalt(ctx, m);
    return std::nullopt;
  }
  if (is_remove ? kind != "contact" : !is_set) return std::nullopt;

  // A contact REMOVE goes on with no action: its time is Unix 0, whatever
  // value the record still carries.
  EventBasics basics;
  basics.jid = index.size() > 1 ? ParseIndexJID(index[1]) : JID();
  basics.ts = kit::Time::UnixMilli(is_set && m.Action ? m.Action->timestamp() : 0).Local();
  basics.full_sync = full_sync;

  if (kind == "mute" || kind == "pin_v1" || kind == "archive" || kind == "contact") {
    StoredEvent stored = ChatSettingEvent(ctx, m, basics);
    if (stored.store_err) Log->Errorf("Failed to update device store after app state mutation: %v", stored.store_err);
    return std::move(stored.event);
  }
  if (kind == "star" || kind == "deleteMessageForMe") return MessageEvent(m, basics);
  if (kind == "clearChat" || kind == "deleteChat" || kind == "markChatAsRead" || kind == "userStatusMute") {
    return ChatEvent(m, basics);
  }
  if (kind == "label_edit" || kind == "label_jid" || kind == "label_message") return LabelEvent(m, basics);
  if (kind == "setting_pushName" || kind == "setting_unarchiveChats") return SettingEvent(ctx, m, basics);
  if (kind == "wasa_root_secret" && index.size() >= 2) StoreRootSecrets(ctx, Store.get(), m, Log);
  return std::nullopt;
}

}  // namespace chatlane::appstate
