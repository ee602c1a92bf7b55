// The registered schema set: files, counts, required fields and type names.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include "chatlane/proto/descriptor_blob.h"
#include "chatlane/proto/type_name.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waMsgTransport/WAMsgTransport.pb.h"
#include "kit/format.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Running totals for one file or for the whole set; everything starts at zero, so a fresh object
// can be passed straight to CountMessage.
struct Counts {
  int messages = 0;
  int enums = 0;
  int required = 0;
};

// Counts d itself, the enums declared directly in it and its required fields, then does the same
// for its nested types. Since each call adds its own message, a message with two nested types adds
// three.
void CountMessage(const Descriptor* d, Counts& c) {
  ++c.messages;
  c.enums += d->enum_type_count();
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->is_required()) ++c.required;
  }
  for (int i = 0; i < d->nested_type_count(); ++i) CountMessage(d->nested_type(i), c);
}

// Enums at the top level of the file belong to no message, so they are added here; the nested ones
// come in through CountMessage.
Counts CountFile(const FileDescriptor* f) {
  Counts c;
  c.enums += f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i) CountMessage(f->message_type(i), c);
  return c;
}

// One expected row. The path must equal the name the file was registered under, and the three
// counts include nested types at every depth.
struct SchemaFile {
  const char* path;
  const char* package;
  int messages;
  int enums;
  int required;
};

// The schema set as the service defines it.
constexpr SchemaFile kFiles[] = {
    {"waE2E/WAWebProtobufsE2E.proto", "WAWebProtobufsE2E", 235, 84, 4},
    {"waCommon/WACommon.proto", "WACommon", 7, 4, 0},
    {"waAICommon/WAWebProtobufsAICommon.proto", "WAWebProtobufsAICommon", 83, 34, 0},
    {"waAICommonDeprecated/WAAICommonDeprecated.proto", "WAAICommonDeprecated", 16, 6, 0},
    {"waAea/WAWebProtobufsAea.proto", "WAWebProtobufsAea", 1, 1, 0},
    {"waMmsRetry/WAMmsRetry.proto", "WAMmsRetry", 2, 1, 0},
    {"waStatusAttributions/WAStatusAttributions.proto", "WAStatusAttributions", 8, 5, 0},
    {"waUserPassword/WAWebProtobufsUserPassword.proto", "WAWebProtobufsUserPassword", 3, 2, 0},
    {"waChatLockSettings/WAWebProtobufsChatLockSettings.proto", "WAWebProtobufsChatLockSettings", 1, 0, 0},
    {"waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.proto", "WAWebProtobufsDeviceCapabilities", 11, 4, 0},
    {"waWa6/WAWebProtobufsWa6.proto", "WAWebProtobufsWa6", 12, 13, 0},
    {"waCert/WACert.proto", "WACert", 5, 0, 0},
    {"waAdv/WAAdv.proto", "WAAdv", 5, 1, 0},
    {"waCompanionReg/WACompanionReg.proto", "WACompanionReg", 10, 1, 0},
    {"waVnameCert/WAWebProtobufsVnameCert.proto", "WAWebProtobufsVnameCert", 6, 5, 0},
    {"waSyncAction/WAWebProtobufSyncAction.proto", "WAWebProtobufSyncAction", 105, 30, 11},
    {"waServerSync/WAWebProtobufsServerSync.proto", "WAWebProtobufsServerSync", 14, 1, 0},
    {"waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.proto", "WAWebProtobufsSyncdSnapshotRecovery", 3, 0,
     0},
    {"waHistorySync/WAWebProtobufsHistorySync.proto", "WAWebProtobufsHistorySync", 18, 8, 3},
    {"waWeb/WAWebProtobufsWeb.proto", "WAWebProtobufsWeb", 31, 10, 7},
    {"waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.proto", "WAWebProtobufLidMigrationSyncPayload", 2,
     0, 2},
    {"waMsgTransport/WAMsgTransport.proto", "WAMsgTransport", 11, 1, 0},
    {"waMsgApplication/WAMsgApplication.proto", "WAMsgApplication", 10, 2, 0},
    {"waConsumerApplication/WAConsumerApplication.proto", "WAConsumerApplication", 33, 3, 0},
    {"waArmadilloApplication/WAArmadilloApplication.proto", "WAArmadilloApplication", 33, 8, 0},
    {"waMultiDevice/WAMultiDevice.proto", "WAMultiDevice", 11, 0, 0},
    {"waArmadilloXMA/WAArmadilloXMA.proto", "WAArmadilloXMA", 2, 5, 0},
    {"waMediaTransport/WAMediaTransport.proto", "WAMediaTransport", 25, 4, 0},
    {"instamadilloAddMessage/InstamadilloAddMessage.proto", "InstamadilloAddMessage", 11, 1, 0},
    {"instamadilloCoreTypeActionLog/InstamadilloCoreTypeActionLog.proto", "InstamadilloCoreTypeActionLog", 2, 0, 0},
    {"instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.proto", "InstamadilloCoreTypeAdminMessage", 2,
     1, 0},
    {"instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.proto", "InstamadilloCoreTypeCollection", 1, 0, 0},
    {"instamadilloCoreTypeLink/InstamadilloCoreTypeLink.proto", "InstamadilloCoreTypeLink", 3, 0, 0},
    {"instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto", "InstamadilloCoreTypeMedia", 11, 3, 0},
    {"instamadilloCoreTypeText/InstamadilloCoreTypeText.proto", "InstamadilloCoreTypeText", 5, 1, 0},
    {"instamadilloDeleteMessage/InstamadilloDeleteMessage.proto", "InstamadilloDeleteMessage", 1, 0, 0},
    {"instamadilloSupplementMessage/InstamadilloSupplementMessage.proto", "InstamadilloSupplementMessage", 8, 0, 0},
    {"instamadilloTransportPayload/InstamadilloTransportPayload.proto", "InstamadilloTransportPayload", 2, 1, 0},
    {"instamadilloXmaContentRef/InstamadilloXmaContentRef.proto", "InstamadilloXmaContentRef", 13, 3, 0},
};

TEST(ProtoSchema, EveryFileIsRegisteredWithItsCounts) {
  Counts total;
  for (const SchemaFile& want : kFiles) {
    SCOPED_TRACE(want.path);
    // The generated pool knows a schema file only if its generated code is linked into the
    // program, so a missing library shows up here as a null result.
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(want.path);
    // Must be an ASSERT, as f is dereferenced next. It ends the whole test, so the rows after a
    // missing file and the totals are then not checked.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), want.package);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    Counts c = CountFile(f);
    EXPECT_EQ(c.messages, want.messages);
    EXPECT_EQ(c.enums, want.enums);
    EXPECT_EQ(c.required, want.required);
    total.messages += c.messages;
    total.enums += c.enums;
    total.required += c.required;
  }
  // The loop compares only the rows that are in the table, so it cannot notice one that was
  // dropped. The fixed file count and sums do: without the waCommon row, for example, the messages
  // would add up to 755.
  EXPECT_EQ(std::size(kFiles), 39u);
  EXPECT_EQ(total.messages, 762);
  EXPECT_EQ(total.enums, 243);
  EXPECT_EQ(total.required, 27);
}

TEST(ProtoSchema, TypesAreFoundByFullName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* name :
       {"WAWebProtobufsE2E.Message", "WACommon.Command.CommandType", "WAMsgTransport.MessageTransport.Payload",
        "WAMediaTransport.WAMediaTransport", "WAWebProtobufsServerSync.ExternalBlobReference",
        "WAWebProtobufsHistorySync.StickerMetadata"}) {
    // Messages and enums are looked up by separate calls, and the list mixes both:
    // WACommon.Command.CommandType is an enum, so only the second lookup finds it.
    EXPECT_TRUE(pool->FindMessageTypeByName(name) != nullptr || pool->FindEnumTypeByName(name) != nullptr) << name;
  }
}

TEST(ProtoSchema, TypeNamesPrintAsCodeDirectoryAndCodeName) {
  WAConsumerApplication::ConsumerApplication app;
  WAMsgTransport::MessageTransport_Payload payload;
  // A pointer argument puts the star in front. The part before the dot is the code directory, not
  // the schema package WAConsumerApplication.
  EXPECT_EQ(kit::Sprintf("%T", &app), "*waConsumerApplication.ConsumerApplication");
  EXPECT_EQ(kit::TypeName<WAConsumerApplication::ConsumerApplication>::Get(),
            "waConsumerApplication.ConsumerApplication");
  // A nested type prints with the underscore of its C++ class name, where the schema's full name
  // has a dot: MessageTransport.Payload.
  EXPECT_EQ(kit::Sprintf("%T", &payload), "*waMsgTransport.MessageTransport_Payload");
  EXPECT_EQ(kit::TypeName<WAWebProtobufsE2E::Message>::Get(), "waE2E.Message");
}

// Unpacks a gzip stream in one call. Failures are recorded as test failures but do not stop the
// function, so the caller still gets a string back.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip header and trailer in
  // place of its own format.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // The buffer is a fixed 4 MiB (1 << 22) and does not grow. A descriptor that unpacks to more
  // would end without Z_STREAM_END and fail the check below.
  std::string out(1 << 22, '\0');
  // zlib declares its input pointer without const by default, although inflate does not write
  // through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes really written; the zeros left behind them would otherwise be
  // parsed as part of the descriptor.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(ProtoSchema, CompressedDescriptorIsBuiltOnceAndDecodes) {
  const Descriptor* d = WAMsgTransport::MessageTransport_Payload::descriptor();
  // One slot per thread, sized before the threads start. Each thread writes only its own element
  // and the vector never reallocates, so no lock is needed.
  std::vector<const std::string*> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because i changes while the thread runs; seen can go by
    // reference because the threads are joined before it is destroyed.
    threads.emplace_back([&seen, i, d] { seen[i] = &chatlane::proto::CompressedDescriptor(d->file()); });
  }
  // Joining also makes the threads' writes visible here, so the slots may be read only after this
  // loop.
  for (std::thread& t : threads) t.join();
  // Compares addresses, not contents: all four threads must have been given the very same string
  // object.
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);

  // The result pairs the file's compressed descriptor with the index path that leads to the type
  // inside it.
  auto [blob, path] = chatlane::proto::DescriptorOf(d);
  EXPECT_EQ(blob, seen[0]);
  EXPECT_EQ(path, (std::vector<int>{0, 0}));  // MessageTransport, then its first nested message
  google::protobuf::FileDescriptorProto file;
  // A full parse of the unpacked bytes; the lookups below index into the result and would be out
  // of range if it were empty.
  ASSERT_TRUE(file.ParseFromString(Gunzip(*blob)));
  EXPECT_EQ(file.name(), "waMsgTransport/WAMsgTransport.proto");
  EXPECT_EQ(file.package(), "WAMsgTransport");
  // Follows the path as a reader of the blob would: entry 0 of the file's messages, then entry 0
  // of that message's nested types.
  EXPECT_EQ(file.message_type(path[0]).nested_type(path[1]).name(), "Payload");

  auto [eblob, epath] = chatlane::proto::DescriptorOf(WACommon::Command_CommandType_descriptor());
  // For an enum the last index counts among the enclosing message's enums, not its nested
  // messages. Command is the second message in its file, hence 1, and CommandType its first enum,
  // hence 0.
  EXPECT_EQ(epath, (std::vector<int>{1, 0}));  // Command, then its enum
}

}  // namespace
