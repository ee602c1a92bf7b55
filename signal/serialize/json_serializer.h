// JSON serializers of the stored records: session records and states,
// pre-key and signed pre-key records, sender-key records and states.
//
// The output is compact JSON with the keys in a fixed order, byte strings in
// padded standard base64, absent byte strings and objects as null and lists
// as arrays. Reading ignores unknown keys, reads a missing key as zero,
// empty or absent, and refuses a value of the wrong JSON type, a negative,
// fractional or out-of-range number, and bad base64. A record written and
// read back writes the same bytes. The format is described in
// record_format.md beside this file. Stateless; share freely.
#pragma once

#include "signal/groups/state/record/sender_key.h"
#include "signal/state/record/structures.h"

namespace signal_protocol::serialize {

class JSONSessionSerializer final : public state::record::SessionSerializer {
 public:
  std::string Serialize(const state::record::SessionStructure& s) const override;
  kit::Result<state::record::SessionStructure> Deserialize(std::string_view bytes) const override;
};

class JSONStateSerializer final : public state::record::StateSerializer {
 public:
  std::string Serialize(const state::record::StateStructure& s) const override;
  kit::Result<state::record::StateStructure> Deserialize(std::string_view bytes) const override;
};

class JSONPreKeyRecordSerializer final : public state::record::PreKeySerializer {
 public:
  std::string Serialize(const state::record::PreKeyStructure& s) const override;
  kit::Result<state::record::PreKeyStructure> Deserialize(std::string_view bytes) const override;
};

class JSONSignedPreKeyRecordSerializer final : public state::record::SignedPreKeySerializer {
 public:
  std::string Serialize(const state::record::SignedPreKeyStructure& s) const override;
  kit::Result<state::record::SignedPreKeyStructure> Deserialize(std::string_view bytes) const override;
};

class JSONSenderKeySessionSerializer final : public groups::state::record::SenderKeySerializer {
 public:
  std::string Serialize(const groups::state::record::SenderKeyStructure& s) const override;
  kit::Result<groups::state::record::SenderKeyStructure> Deserialize(std::string_view bytes) const override;
};

class JSONSenderKeyStateSerializer final : public groups::state::record::SenderKeyStateSerializer {
 public:
  std::string Serialize(const groups::state::record::SenderKeyStateStructure& s) const override;
  kit::Result<groups::state::record::SenderKeyStateStructure> Deserialize(std::string_view bytes) const override;
};

// The two ways JSONSessionSerializer::Deserialize reads a session record,
// apart (for tests). The one pass reads from the JSON library's parse events
// without building the document; it gives nothing for what it does not take
// (anything but a well-formed record: a wrong type, a number out of range,
// base64 other than the writer's, a key given twice, text that is not JSON). The tree is the
// reader for every input: Deserialize gives the one pass's structure when
// there is one, and otherwise the tree's result or error, which for any
// input the one pass takes is the same structure.
std::optional<state::record::SessionStructure> ReadSessionInOnePass(std::string_view bytes);
kit::Result<state::record::SessionStructure> ReadSessionFromTree(std::string_view bytes);

// The same two ways for JSONSenderKeySessionSerializer::Deserialize: a
// sender-key record in one pass (nothing for what the pass does not take),
// and through the tree.
std::optional<groups::state::record::SenderKeyStructure> ReadSenderKeyInOnePass(std::string_view bytes);
kit::Result<groups::state::record::SenderKeyStructure> ReadSenderKeyFromTree(std::string_view bytes);

}  // namespace signal_protocol::serialize
