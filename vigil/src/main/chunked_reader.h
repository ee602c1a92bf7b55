// Decoder of a chunked HTTP/1.1 response body, read as a plain byte source.
//
// The host's event stream may come with "Transfer-Encoding: chunked"; the
// reader turns it back into the body's bytes. Chunk extensions and trailer
// fields are ignored. A connection that closes inside chunk data ends the
// body quietly (the caller sees the end of its input); one that closes
// before a chunk-size line's end is an error. Size and trailer lines are
// bounded, so a peer cannot grow the process's memory by never ending a line.
//
// Not thread-safe: one reader per connection, used by the connection's thread.
#pragma once

#include <cstdint>
#include <string>

#include "vigil/src/main/io.h"

namespace vigil::cli {

class ChunkedReader : public ByteSource {
 public:
  // Longest chunk-size, trailer or chunk-closing line accepted, line end included.
  static constexpr size_t kMaxLine = 4096;

  // `inner` must outlive the reader.
  explicit ChunkedReader(BufferedReader* inner) : inner_(inner) {}

  kit::Result<size_t> Read(char* dst, size_t cap) override;

 private:
  kit::Result<size_t> ReadLine(const kit::Error& too_long);

  BufferedReader* inner_;
  uint64_t remaining_ = 0;
  bool done_ = false;
  std::string line_;
};

// The value of a chunk-size text: an optional "+" and one or more hexadecimal
// digits that fit in 64 bits. False for anything else.
bool ParseChunkSize(std::string_view text, uint64_t* size);

}  // namespace vigil::cli
