// The sentinel errors of app-state decoding, tested by identity with
// kit::Is through any number of wraps.
//
// Immutable values; safe to read from any thread.
#pragma once

#include "kit/error.h"

namespace chatlane::appstate {

inline const kit::Error ErrMissingPreviousSetValueMAC = kit::NewError("missing value MAC of previous SET operation");
inline const kit::Error ErrMismatchingContentMAC = kit::NewError("mismatching content MAC");
inline const kit::Error ErrMismatchingIndexMAC = kit::NewError("mismatching index MAC");
inline const kit::Error ErrMismatchingLTHash = kit::NewError("mismatching LTHash");
inline const kit::Error ErrMismatchingPatchMAC = kit::NewError("mismatching patch MAC");
inline const kit::Error ErrAppStateKeyNotFound = kit::NewError("didn't find app state key");

// A record's value blob too short to hold its IV and its value MAC (48
// bytes); such a record is refused before any of it is read.
inline const kit::Error ErrValueBlobTooShort = kit::NewError("value blob too short");
// A compressed recovery snapshot that inflates beyond MaxRecoverySnapshotSize.
inline const kit::Error ErrRecoveryTooLarge = kit::NewError("recovery snapshot too large");

}  // namespace chatlane::appstate
