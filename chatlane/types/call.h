// Records shared by the call events.
//
// Library: chatlane_types. Plain values; built by one thread, then only read.
#pragma once

#include <string>

#include "chatlane/types/jid.h"
#include "kit/time.h"

namespace chatlane::types {

struct BasicCallMeta {
  JID From;             // the call stanza's "from"
  kit::Time Timestamp;  // its "t"
  JID CallCreator;      // "call-creator"
  JID CallCreatorAlt;   // "caller_pn" when the creator is on "lid", else "caller_lid"
  std::string CallID;   // "call-id"
  JID GroupJID;         // "group-jid"; empty for one-to-one calls
};

struct CallRemoteMeta {
  std::string RemotePlatform;  // "platform"
  std::string RemoteVersion;   // "version"
};

}  // namespace chatlane::types
