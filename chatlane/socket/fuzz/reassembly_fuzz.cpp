// Feeds arbitrary bytes to a frame socket as the websocket messages of one
// connection, and checks that the frames it hands over are exactly the
// complete frames of the byte stream those messages carry, in order,
// however the stream is cut into messages.
//
// The input is a list of messages, each one control byte and its bytes:
// bit 7 of the control byte sends the message as text (which the socket
// ignores; its bytes are cut to 7 bits, as websocket text must be valid
// UTF-8), bits 0-6 are its length; 127 means the next two bytes hold the
// length (big-endian). A message running past the input is cut short.
//
// Every input gets a fresh socket connected to one loopback server that the
// target keeps for the whole run; every wait is bounded by a deadline.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chatlane/socket/framesocket.h"
#include "chatlane/testsupport/loopback_server.h"
#include "kit/context.h"
#include "kit/task_group.h"

namespace {

using chatlane::socket::FrameLengthSize;

struct Message {
  bool text;
  std::string data;
};

std::vector<Message> Split(std::string_view in) {
  std::vector<Message> out;
  while (!in.empty()) {
    uint8_t control = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    size_t length = control & 0x7F;
    if (length == 127 && in.size() >= 2) {
      length = size_t{static_cast<uint8_t>(in[0])} << 8 | static_cast<uint8_t>(in[1]);
      in.remove_prefix(2);
    }
    length = std::min(length, in.size());
    Message m{(control & 0x80) != 0, std::string(in.substr(0, length))};
    if (m.text) {
      for (char& c : m.data) c = static_cast<char>(c & 0x7F);
    }
    out.push_back(std::move(m));
    in.remove_prefix(length);
  }
  return out;
}

// The complete frames of the binary messages' bytes, read as one stream.
std::vector<std::string> WantFrames(const std::vector<Message>& messages) {
  std::string stream;
  for (const Message& m : messages) {
    if (!m.text) stream += m.data;
  }
  std::vector<std::string> frames;
  std::string_view rest = stream;
  while (rest.size() >= FrameLengthSize) {
    auto b = reinterpret_cast<const uint8_t*>(rest.data());
    size_t length = size_t{b[0]} << 16 | size_t{b[1]} << 8 | b[2];
    if (rest.size() - FrameLengthSize < length) break;
    frames.emplace_back(rest.substr(FrameLengthSize, length));
    rest.remove_prefix(FrameLengthSize + length);
  }
  return frames;
}

chatlane::testsupport::LoopbackServer& Server() {
  static std::unique_ptr<chatlane::testsupport::LoopbackServer> server = [] {
    chatlane::testsupport::LoopbackServerOptions opts;
    opts.deflate = false;
    auto s = chatlane::testsupport::LoopbackServer::Start(std::move(opts));
    if (!s.ok()) {
      std::fprintf(stderr, "loopback server: %s\n", s.error().text().c_str());
      std::abort();
    }
    return std::move(*s);
  }();
  return *server;
}

[[noreturn]] void Fail(const char* what, const kit::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err ? err.text().c_str() : "");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Message> messages = Split(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> want = WantFrames(messages);

  auto ctx = kit::WithTimeout(kit::Background(), 20 * kit::kSecond).first;
  auto fs = chatlane::socket::NewFrameSocket(nullptr);
  fs->URL = Server().URL();
  if (kit::Error err = fs->Connect(ctx)) Fail("connect", err);
  auto conn = Server().Accept(ctx);
  if (!conn.ok()) Fail("accept", conn.error());

  // Frames are handed over one at a time: take them on a task while the
  // messages go out, until the socket's context ends with the connection.
  std::vector<std::string> got;
  {
    kit::TaskGroup tasks;
    kit::Context socketCtx = fs->Context();
    tasks.Go("reassembly fuzz consumer", [&fs, &got, socketCtx](const kit::Context&) {
      for (;;) {
        auto frame = fs->Frames().Recv(socketCtx);
        if (!frame.ok()) return;
        got.push_back(std::move(*frame));
      }
    });
    for (Message& m : messages) {
      kit::Error err =
          m.text ? (*conn)->SendText(ctx, std::move(m.data)) : (*conn)->SendMessage(ctx, std::move(m.data));
      if (err) Fail("send", err);
    }
    // The connection ends after the last message; the socket reads what
    // came before first.
    if (kit::Error err = (*conn)->Drop()) Fail("drop", err);
    tasks.Wait();
  }
  if (ctx.IsDone()) Fail("deadline", ctx.Err());
  fs->Close(0);
  if (got != want) {
    std::fprintf(stderr, "got %zu frames, want %zu\n", got.size(), want.size());
    std::abort();
  }
  return 0;
}
