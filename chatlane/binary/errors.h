// Sentinel errors of the binary node codec, compared by identity.
//
// Thread safety: constants, built before main() and only read.
#pragma once

#include "kit/error.h"

namespace chatlane::binary {

inline const kit::Error ErrEOF = kit::NewError("EOF");
inline const kit::Error ErrInvalidToken = kit::NewError("invalid token with tag");
inline const kit::Error ErrInvalidJIDType = kit::NewError("invalid JID type");
inline const kit::Error ErrInvalidNode = kit::NewError("invalid node");
inline const kit::Error ErrNonStringKey = kit::NewError("non-string key");
inline const kit::Error ErrInvalidPackedText = kit::NewError("invalid packed text");
inline const kit::Error ErrTooDeep = kit::NewError("node nesting too deep");
inline const kit::Error ErrEmptyFrame = kit::NewError("frame has no flag byte");
inline const kit::Error ErrFrameTooLarge = kit::NewError("inflated frame too large");
inline const kit::Error ErrZlibHeader = kit::NewError("zlib: invalid header");
inline const kit::Error ErrZlibDictionary = kit::NewError("zlib: invalid dictionary");
inline const kit::Error ErrZlibChecksum = kit::NewError("zlib: invalid checksum");
inline const kit::Error ErrZlibCorrupt = kit::NewError("zlib: corrupt input");
inline const kit::Error ErrUnexpectedEOF = kit::NewError("unexpected EOF");
// Marshal's refusals: a node the wire form cannot carry.
inline const kit::Error ErrCannotEncode = kit::NewError("node cannot be encoded");

}  // namespace chatlane::binary
