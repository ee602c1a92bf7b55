// WAPatchName: the name of one app-state collection. It belongs to the
// app-state package; it is declared here because the event records carry it
// and nothing below the app-state code may depend on that code.
//
// Plain values; safe to read from any thread.
#pragma once

#include "chatlane/types/text_type.h"

namespace chatlane::appstate {

using WAPatchName = types::TextType<struct WAPatchNameTag>;
inline const WAPatchName WAPatchCriticalBlock{"critical_block"};
inline const WAPatchName WAPatchCriticalUnblockLow{"critical_unblock_low"};
inline const WAPatchName WAPatchRegularHigh{"regular_high"};
inline const WAPatchName WAPatchRegular{"regular"};
inline const WAPatchName WAPatchRegularLow{"regular_low"};

}  // namespace chatlane::appstate
