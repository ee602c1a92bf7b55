// What SendMessage takes besides the message and what it returns, under
// the names the Client's users know (the records are in
// chatlane/types/send.h): the optional extra parameter (SendOptions), the
// result (SendResult) and the time each step of the send took
// (SendTimings).
//
// Thread safety: plain values, owned by their caller.
//
// Library: chatlane_send (linked as part of chatlane); header only.
#pragma once

#include "chatlane/binary/node.h"
#include "chatlane/types/send.h"

namespace chatlane {

using SendOptions = types::SendOptions;
using SendTimings = types::SendTimings;
using SendResult = types::SendResult;

}  // namespace chatlane
