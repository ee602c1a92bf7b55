/*
 * Drives EventStreamReader::Run over bodies held in memory and compares the sink calls it makes.
 * PieceSource supplies the bytes in chosen pieces, a BufferedReader sits on top, and Recorder logs
 * each call as a string, so a test checks order and content in one comparison. The tests cover
 * framing, both size limits, the passing on of errors and a body that arrives through the chunked
 * decoder.
 */
#include "vigil/src/main/event_stream.h"

#include <gtest/gtest.h>

#include "vigil/src/main/chunked_reader.h"
#include "vigil/src/main/testing/piece_source.h"

namespace vigil::cli {
namespace {

using testing::PieceSource;

// Records what the reader hands over, as "id=<id>|<data>" per frame.
class Recorder : public FrameSink {
 public:
  kit::Error BeginBody() override {
    log.push_back("begin");
    return {};
  }
  kit::Error Frame(const std::optional<std::string>& id, std::string_view data) override {
    // A frame without an ID logs as noid and one with an empty ID as id=, so the two cases cannot
    // be confused.
    log.push_back((id ? "id=" + *id : std::string("noid")) + "|" + std::string(data));
    return fail_frame;
  }
  kit::Error EndBody() override {
    log.push_back("end");
    return {};
  }
  std::vector<std::string> log;
  // Returned by every Frame call. By default it holds no error; a test sets it to make the sink
  // fail.
  kit::Error fail_frame;
};

struct Outcome {
  std::vector<std::string> log;
  std::string error;
};

// The log is returned even when the run fails, so the calls made before the error can be checked.
Outcome ReadAll(std::vector<std::string> pieces) {
  PieceSource src(std::move(pieces));
  BufferedReader body(&src);
  Recorder rec;
  kit::Error err = EventStreamReader::Run(body, rec);
  return {rec.log, err ? err.text() : ""};
}

using Log = std::vector<std::string>;

TEST(EventStream, Framing) {
  // The body with a NUL is built with an explicit length of 9, as a plain literal would stop at
  // the NUL. In "many line ends" the extra blank lines find neither data nor an ID, so no empty
  // frame follows.
  struct Case {
    std::string name;
    std::string body;
    Log log;
  } cases[] = {
      {"crlf", "data: {\"a\":1}\r\n\r\n", {"begin", "noid|{\"a\":1}", "end"}},
      {"two halves joined by LF", "data: {\"a\":\ndata: 1}\n\n", {"begin", "noid|{\"a\":\n1}", "end"}},
      {"empty then x", "data:\ndata: x\n\n", {"begin", "noid|x", "end"}},
      {"x then empty", "data: x\ndata:\n\n", {"begin", "noid|x\n", "end"}},
      {"blanks around value", "data:x\n\ndata: x\n\ndata:   x  \n\n", {"begin", "noid|x", "noid|x", "noid|x", "end"}},
      {"id only frame", "id: 42\n\n", {"begin", "id=42|", "end"}},
      {"empty id", "id:\n\n", {"begin", "id=|", "end"}},
      {"id inside frame", "data: 1\nid: 7\n\n", {"begin", "id=7|1", "end"}},
      {"other lines ignored", ": comment\nevent: x\nretry: 10\ndata\nid\nDATA: y\ndata : z\nxy\n\n", {"begin", "end"}},
      {"cr inside line kept", "data: a\rb\n\n", {"begin", "noid|a\rb", "end"}},
      {"many line ends", "data: a\r\r\n\n\r\n", {"begin", "noid|a", "end"}},
      {"cut off frame dropped with its id", "data: 1\n\nid: 9\ndata: 2\n", {"begin", "noid|1", "end"}},
      {"id with NUL ignored", std::string("id: a\0b\n\n", 9), {"begin", "end"}},
      {"id with CR ignored", "id: a\rb\ndata: 1\n\n", {"begin", "noid|1", "end"}},
  };
  for (const auto& c : cases) {
    Outcome r = ReadAll({c.body});
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.log, c.log) << c.name;
    // Split at every byte boundary: the same frames.
    for (size_t i = 1; i < c.body.size(); ++i) {
      Outcome s = ReadAll({c.body.substr(0, i), c.body.substr(i)});
      EXPECT_EQ(s.log, c.log) << c.name << " split at " << i;
    }
  }
}

TEST(EventStream, FrameLimit) {
  const std::string exact(kMaxFrameBytes, 'a');
  // A full frame on one line passes, since kMaxLine leaves 4096 bytes beyond the frame limit for
  // the field name and the line end.
  Outcome ok = ReadAll({"data: " + exact + "\n\n"});
  EXPECT_EQ(ok.error, "");
  ASSERT_EQ(ok.log.size(), 3u);
  EXPECT_EQ(ok.log[1].size(), std::string("noid|").size() + kMaxFrameBytes);

  Outcome over = ReadAll({"data: " + exact + "b\n\n"});
  EXPECT_EQ(over.error, "frame SSE grande demais");
  // Two lines: the LF that joins them counts.
  Outcome joined = ReadAll({"data: " + std::string(kMaxFrameBytes - 1, 'a') + "\ndata: \n\n"});
  EXPECT_EQ(joined.error, "");
  // The first line gives the limit less 1 and the joining LF reaches the limit exactly, so a
  // single b goes over it.
  Outcome joined_over = ReadAll({"data: " + std::string(kMaxFrameBytes - 1, 'a') + "\ndata: b\n\n"});
  EXPECT_EQ(joined_over.error, "frame SSE grande demais");
}

TEST(EventStream, LineLimit) {
  // The line would be ignored as a comment, but the limit applies while it is read, before its
  // content is looked at.
  Outcome r = ReadAll({": " + std::string(EventStreamReader::kMaxLine, 'c') + "\n"});
  EXPECT_EQ(r.error, "linha SSE longa demais");
}

TEST(EventStream, Errors) {
  // The byte 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. Run has no such
  // check of its own and passes on the error from ReadLine.
  Outcome utf = ReadAll({"data: \xc3\x28\n\n"});
  EXPECT_EQ(utf.error, "stream did not contain valid UTF-8");

  PieceSource src({"data: 1\n"}, kit::NewError("Connection reset by peer (os error 104)"));
  BufferedReader body(&src);
  Recorder rec;
  EXPECT_EQ(EventStreamReader::Run(body, rec).text(), "Connection reset by peer (os error 104)");

  // A frame failure ends the run at once.
  PieceSource src2({"data: 1\n\ndata: 2\n\n"});
  BufferedReader body2(&src2);
  Recorder rec2;
  rec2.fail_frame = kit::NewError("não consegui escrever no journal: x");
  EXPECT_EQ(EventStreamReader::Run(body2, rec2).text(), "não consegui escrever no journal: x");
  // Neither the second frame nor "end" is logged after the failure.
  EXPECT_EQ(rec2.log, (Log{"begin", "noid|1"}));
}

TEST(EventStream, ThroughChunkedDecoding) {
  // The chunk borders fall inside the data value and inside the "id:" field name. Decoded, the
  // body is "data: {}", a blank line and "id: 3".
  std::string wire = "7\r\ndata: {\r\n5\r\n}\n\nid\r\n4\r\n: 3\n\r\n0\r\n\r\n";
  for (size_t i = 1; i < wire.size(); ++i) {
    PieceSource src({wire.substr(0, i), wire.substr(i)});
    BufferedReader inner(&src);
    ChunkedReader chunked(&inner);
    BufferedReader body(&chunked);
    Recorder rec;
    ASSERT_FALSE(EventStreamReader::Run(body, rec)) << i;
    // The id line has no blank line after it: dropped at the end of the body.
    EXPECT_EQ(rec.log, (Log{"begin", "noid|{}", "end"})) << i;
  }
}

}  // namespace
}  // namespace vigil::cli
