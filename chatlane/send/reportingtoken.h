// Reporting tokens: a 16-byte keyed digest of a canonical selection of a
// message's content, keyed from the message's secret (label "Report
// Token"), attached to an outgoing message as
//   <reporting><reporting_token v="2">TOKEN</reporting_token></reporting>
//
// The selection walks the message's protobuf encoding with the reporting
// field tree (embedded JSON, parsed once on first use): per level, fields
// named by the tree are kept (nested messages reduced to their own kept
// fields, and dropped when nothing of them is kept), other fields are
// skipped, and the kept fields are joined in ascending field-number order.
//
// Thread safety: every function may run on any task at the same time.
//
// Library: chatlane_send (linked as part of chatlane).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/types/jid.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace chatlane::send {

inline constexpr size_t kReportingTokenSize = 16;

// One entry of the reporting field tree.
struct reportingField {
  int FieldNumber = 0;
  bool IsMessage = false;
  std::vector<reportingField> Subfields;
};

// The embedded tree's JSON text, and the tree parsed from it.
std::string_view ReportingFieldTreeJSON();
const std::vector<reportingField>& reportingFieldTree();

// Whether a reporting token goes with `msg` when the client's
// SendReportingTokens option is `enabled`: never for reactions, encrypted
// reactions and event responses, and poll updates. Whether the message
// carries a secret is the sender's test.
bool shouldIncludeReportingToken(bool enabled, const WAWebProtobufsE2E::Message& msg);

// The kept bytes of one level of `encoding` under `fields`. Reading stops
// at a tag or a field that cannot be read (keeping what was kept so far); a
// group wire type makes the level return nothing.
std::string extractReportingTokenContent(std::string_view encoding, const std::vector<reportingField>& fields);
// The reporting content of a whole encoded message.
std::string getReportingToken(std::string_view encoding);

// The reporting node for the message `msg` (`encoding` its plain protobuf
// encoding) with ID `id`, sent by `sender` (the account) to `remote` (the
// user or group). The message must carry its secret
// (messageContextInfo.messageSecret).
binary::Node getMessageReportingToken(std::string_view encoding, const WAWebProtobufsE2E::Message& msg,
                                      const std::string& id, const types::JID& sender, const types::JID& remote);

}  // namespace chatlane::send
