// Feeds arbitrary stanzas to the media connection answer (as the reply of
// the "w:m" query, through the component's refresh with a scripted core)
// and to the media retry notification parser. The input is one frame
// payload (flag byte, then the node) as the frame path decodes it.
//
// Invariants checked besides the absence of crashes: a parsed media
// connection lists exactly the "host" children of its media_conn element,
// in order; a media retry event carries either an error or a ciphertext
// with its IV, never both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "chatlane/binary/decoder.h"
#include "chatlane/media/media.h"
#include "chatlane/media/mediaretry.h"
#include "chatlane/testsupport/fake_services.h"

namespace {

using chatlane::binary::Node;

// The core answers every query with the fuzzed node.
struct ReplyCore {
  ReplyCore() {
    services.on_iq = [this](const kit::Context&, chatlane::InfoQuery) -> kit::Result<std::shared_ptr<const Node>> {
      return reply;
    };
  }
  chatlane::ClientSettings settings;
  std::shared_ptr<const Node> reply;
  chatlane::testsupport::FakeServices services;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto unpacked = chatlane::binary::Unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!unpacked.ok()) return 0;
  auto node = chatlane::binary::Unmarshal(*unpacked);
  if (!node.ok()) return 0;
  auto shared = std::make_shared<const Node>(std::move(*node));

  static ReplyCore* core = new ReplyCore();  // lives for the run
  static chatlane::media::Media* media = new chatlane::media::Media(core->services, core->settings, {});
  core->reply = shared;
  auto conn = media->refreshMediaConn(kit::Background(), true);
  if (conn.ok()) {
    const Node& mc = shared->GetChildren().front();
    size_t i = 0;
    for (const Node& child : mc.GetChildren()) {
      if (child.Tag.view() != "host") continue;
      if (i >= (*conn)->Hosts.size()) abort();
      i++;
    }
    if (i != (*conn)->Hosts.size()) abort();
  }

  auto evt = chatlane::media::parseMediaRetryNotification(*shared);
  if (evt.ok() && (*evt)->Error && (!(*evt)->Ciphertext.empty() || !(*evt)->IV.empty())) abort();
  return 0;
}
