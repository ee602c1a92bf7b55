/*
 * Builds each schema file's gzip descriptor on first request and caches it for the life of the
 * process. DescriptorOf pairs that cached blob with an index path computed afresh on each call. A
 * global mutex guards the map, and a once flag in each entry guards its bytes.
 */
#include "chatlane/proto/descriptor_blob.h"

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace chatlane::proto {
namespace {

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // deflateBound guarantees room for the whole stream in one call.
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  // The buffer was sized for the worst case, so it is cut to the bytes actually written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A once_flag can be neither copied nor moved, so the map holds entries by pointer.
struct Entry {
  std::once_flag once;
  std::string bytes;
};

std::mutex g_mu;
std::map<const google::protobuf::FileDescriptor*, std::unique_ptr<Entry>>* g_entries = nullptr;

// The lock covers only the lookup. Compression runs later under the entry's own flag, so a slow
// file does not hold up requests for others.
Entry& EntryFor(const google::protobuf::FileDescriptor* file) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_entries == nullptr) g_entries = new std::map<const google::protobuf::FileDescriptor*, std::unique_ptr<Entry>>();
  std::unique_ptr<Entry>& e = (*g_entries)[file];
  if (!e) e = std::make_unique<Entry>();
  return *e;
}

// Walks outward and inserts at the front, so the outermost index comes first: message 1 nested in
// top-level message 3 gives {3, 1}. Null gives an empty path.
std::vector<int> PathOf(const google::protobuf::Descriptor* d) {
  std::vector<int> path;
  for (; d != nullptr; d = d->containing_type()) path.insert(path.begin(), d->index());
  return path;
}

}  // namespace

const std::string& CompressedDescriptor(const google::protobuf::FileDescriptor* file) {
  Entry& e = EntryFor(file);
  std::call_once(e.once, [&] {
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    e.bytes = Gzip(proto.SerializeAsString());
  });
  return e.bytes;
}

std::pair<const std::string*, std::vector<int>> DescriptorOf(const google::protobuf::Descriptor* message) {
  return {&CompressedDescriptor(message->file()), PathOf(message)};
}

std::pair<const std::string*, std::vector<int>> DescriptorOf(const google::protobuf::EnumDescriptor* e) {
  // A top-level enum has no containing type, so its path is just its own index.
  std::vector<int> path = PathOf(e->containing_type());
  path.push_back(e->index());
  return {&CompressedDescriptor(e->file()), path};
}

}  // namespace chatlane::proto
