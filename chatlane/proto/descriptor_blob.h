// The compressed serialized descriptor of each schema file.
//
// Tools that exchange schemas by value want a file's descriptor as the
// gzip compression of its serialized FileDescriptorProto, with a type named
// by its index path inside the file. The compression is done on the first
// request for a file and kept for the rest of the process.
//
// Thread-safe: concurrent first requests for one file compress it once; the
// later callers wait for the first.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <utility>
#include <vector>

namespace chatlane::proto {

// The gzip-compressed serialized descriptor of `file`. The reference stays
// valid until the process ends.
const std::string& CompressedDescriptor(const google::protobuf::FileDescriptor* file);

// The compressed descriptor of the message's file, and the message's index
// path within it: its index among the file's top-level messages, then among
// each enclosing message's nested messages.
std::pair<const std::string*, std::vector<int>> DescriptorOf(const google::protobuf::Descriptor* message);

// Likewise for an enum: the index path of its enclosing messages, then the
// enum's own index.
std::pair<const std::string*, std::vector<int>> DescriptorOf(const google::protobuf::EnumDescriptor* e);

}  // namespace chatlane::proto
