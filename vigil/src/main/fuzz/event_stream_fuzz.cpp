// Feeds arbitrary bytes, cut into reads of arbitrary sizes, through the
// chunked decoder and the Server-Sent Events reader: no crash, no runaway
// memory, and every frame handed over within the frame limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vigil/src/main/chunked_reader.h"
#include "vigil/src/main/event_stream.h"

namespace {

// Reads whose sizes come from the input's first bytes.
class Source : public vigil::cli::ByteSource {
 public:
  Source(const uint8_t* data, size_t size, std::vector<size_t> steps)
      : data_(data), size_(size), steps_(std::move(steps)) {}
  kit::Result<size_t> Read(char* dst, size_t cap) override {
    size_t step = steps_.empty() ? cap : steps_[n_++ % steps_.size()];
    size_t n = std::min<size_t>({cap, step, size_ - off_});
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(data_[off_ + i]);
    off_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t off_ = 0;
  size_t n_ = 0;
  std::vector<size_t> steps_;
};

class Sink : public vigil::cli::FrameSink {
 public:
  kit::Error BeginBody() override { return {}; }
  kit::Error Frame(const std::optional<std::string>& id, std::string_view data) override {
    if (data.size() > vigil::cli::kMaxFrameBytes) std::abort();
    if (id && id->find('\0') != std::string::npos) std::abort();
    return {};
  }
  kit::Error EndBody() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool chunked = data[0] & 1;
  std::vector<size_t> steps;
  for (size_t i = 0; i < (data[0] >> 1) % 4 + 1; ++i) steps.push_back(data[1] % 17 + 1 + i);
  Source src(data + 2, size - 2, steps);
  vigil::cli::BufferedReader socket(&src);
  Sink sink;
  if (!chunked) {
    (void)vigil::cli::EventStreamReader::Run(socket, sink);
    return 0;
  }
  vigil::cli::ChunkedReader decoder(&socket);
  vigil::cli::BufferedReader body(&decoder);
  (void)vigil::cli::EventStreamReader::Run(body, sink);
  return 0;
}
