// The media retry notification: the service's answer, encrypted or as an
// error code, about the media of one message. Media (media.h) parses it
// and hands it to the application as a MediaRetry event.
//
// Thread safety: stateless.
//
// Library: chatlane_media.
#pragma once

#include <memory>

#include "chatlane/binary/node.h"
#include "chatlane/types/events/events.h"
#include "kit/result.h"

namespace chatlane::media {

// Reads a notification of type "mediaretry". Errors: the attribute
// reader's collected failures for "t" and "id"; an ElementMissingError for
// "rmr", "enc_p" or "enc_iv"; "missing attributes in <rmr> tag: %w".
kit::Result<std::shared_ptr<events::MediaRetry>> parseMediaRetryNotification(const binary::Node& node);

}  // namespace chatlane::media
