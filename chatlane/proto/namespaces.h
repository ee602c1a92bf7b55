// Short namespace names for the generated schema code.
//
// protoc puts each schema file's types into a namespace named after its
// schema package (WAWebProtobufsE2E::Message); these aliases name the same
// namespaces after the code directories (waE2E::Message), as the rest of the
// code base does. Declarations only: include the .pb.h files you use.
#pragma once

namespace WAWebProtobufsE2E {}
namespace waE2E = ::WAWebProtobufsE2E;
namespace WACommon {}
namespace waCommon = ::WACommon;
namespace WAWebProtobufsAICommon {}
namespace waAICommon = ::WAWebProtobufsAICommon;
namespace WAAICommonDeprecated {}
namespace waAICommonDeprecated = ::WAAICommonDeprecated;
namespace WAWebProtobufsAea {}
namespace waAea = ::WAWebProtobufsAea;
namespace WAMmsRetry {}
namespace waMmsRetry = ::WAMmsRetry;
namespace WAStatusAttributions {}
namespace waStatusAttributions = ::WAStatusAttributions;
namespace WAWebProtobufsUserPassword {}
namespace waUserPassword = ::WAWebProtobufsUserPassword;
namespace WAWebProtobufsChatLockSettings {}
namespace waChatLockSettings = ::WAWebProtobufsChatLockSettings;
namespace WAWebProtobufsDeviceCapabilities {}
namespace waDeviceCapabilities = ::WAWebProtobufsDeviceCapabilities;
namespace WAWebProtobufsWa6 {}
namespace waWa6 = ::WAWebProtobufsWa6;
namespace WACert {}
namespace waCert = ::WACert;
namespace WAAdv {}
namespace waAdv = ::WAAdv;
namespace WACompanionReg {}
namespace waCompanionReg = ::WACompanionReg;
namespace WAWebProtobufsVnameCert {}
namespace waVnameCert = ::WAWebProtobufsVnameCert;
namespace WAWebProtobufSyncAction {}
namespace waSyncAction = ::WAWebProtobufSyncAction;
namespace WAWebProtobufsServerSync {}
namespace waServerSync = ::WAWebProtobufsServerSync;
namespace WAWebProtobufsSyncdSnapshotRecovery {}
namespace waSyncdSnapshotRecovery = ::WAWebProtobufsSyncdSnapshotRecovery;
namespace WAWebProtobufsHistorySync {}
namespace waHistorySync = ::WAWebProtobufsHistorySync;
namespace WAWebProtobufsWeb {}
namespace waWeb = ::WAWebProtobufsWeb;
namespace WAWebProtobufLidMigrationSyncPayload {}
namespace waLidMigrationSyncPayload = ::WAWebProtobufLidMigrationSyncPayload;
namespace WAMsgTransport {}
namespace waMsgTransport = ::WAMsgTransport;
namespace WAMsgApplication {}
namespace waMsgApplication = ::WAMsgApplication;
namespace WAConsumerApplication {}
namespace waConsumerApplication = ::WAConsumerApplication;
namespace WAArmadilloApplication {}
namespace waArmadilloApplication = ::WAArmadilloApplication;
namespace WAMultiDevice {}
namespace waMultiDevice = ::WAMultiDevice;
namespace WAArmadilloXMA {}
namespace waArmadilloXMA = ::WAArmadilloXMA;
namespace WAMediaTransport {}
namespace waMediaTransport = ::WAMediaTransport;
namespace InstamadilloAddMessage {}
namespace instamadilloAddMessage = ::InstamadilloAddMessage;
namespace InstamadilloCoreTypeActionLog {}
namespace instamadilloCoreTypeActionLog = ::InstamadilloCoreTypeActionLog;
namespace InstamadilloCoreTypeAdminMessage {}
namespace instamadilloCoreTypeAdminMessage = ::InstamadilloCoreTypeAdminMessage;
namespace InstamadilloCoreTypeCollection {}
namespace instamadilloCoreTypeCollection = ::InstamadilloCoreTypeCollection;
namespace InstamadilloCoreTypeLink {}
namespace instamadilloCoreTypeLink = ::InstamadilloCoreTypeLink;
namespace InstamadilloCoreTypeMedia {}
namespace instamadilloCoreTypeMedia = ::InstamadilloCoreTypeMedia;
namespace InstamadilloCoreTypeText {}
namespace instamadilloCoreTypeText = ::InstamadilloCoreTypeText;
namespace InstamadilloDeleteMessage {}
namespace instamadilloDeleteMessage = ::InstamadilloDeleteMessage;
namespace InstamadilloSupplementMessage {}
namespace instamadilloSupplementMessage = ::InstamadilloSupplementMessage;
namespace InstamadilloTransportPayload {}
namespace instamadilloTransportPayload = ::InstamadilloTransportPayload;
namespace InstamadilloXmaContentRef {}
namespace instamadilloXmaContentRef = ::InstamadilloXmaContentRef;
