#include "vigil/src/main/chunked_reader.h"

#include <gtest/gtest.h>

#include "vigil/src/main/testing/piece_source.h"

namespace vigil::cli {
namespace {

using testing::PieceSource;

struct Decoded {
  std::string body;
  std::string error;
};

// Reads the whole decoded body through a second buffered reader, as the
// event-stream reader does.
Decoded DecodeAll(std::vector<std::string> pieces) {
  PieceSource src(std::move(pieces));
  BufferedReader inner(&src);
  ChunkedReader chunked(&inner);
  Decoded d;
  char buf[100];
  for (;;) {
    auto n = chunked.Read(buf, sizeof buf);
    if (!n.ok()) {
      d.error = n.error().text();
      return d;
    }
    if (*n == 0) return d;
    d.body.append(buf, *n);
  }
}

TEST(ChunkSize, Table) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"1A", true, 26},
      {"+10", true, 16},
      {"0000a", true, 10},
      {"ffffffffffffffff", true, UINT64_MAX},
      {"0", true, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"-1", false, 0},
      {"x1", false, 0},
      {"1a ", false, 0},
      {"10000000000000000", false, 0},
      {"00000000000000000001", true, 1},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(ParseChunkSize(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ChunkedReader, DecodesBodySplitAtEveryByte) {
  const std::string wire = "1A;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n+3\r\n123\r\n0\r\nTrailer: x\r\n\r\n";
  // Whole, then every two-piece split, then one byte per read.
  std::vector<std::vector<std::string>> splits = {{wire}};
  for (size_t i = 1; i < wire.size(); ++i) splits.push_back({wire.substr(0, i), wire.substr(i)});
  std::vector<std::string> bytes;
  for (char c : wire) bytes.emplace_back(1, c);
  splits.push_back(bytes);
  for (const auto& s : splits) {
    Decoded d = DecodeAll(s);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.body, "abcdefghijklmnopqrstuvwxyz123");
  }
}

TEST(ChunkedReader, Errors) {
  struct Case {
    std::string wire;
    std::string body;
    std::string error;
  } cases[] = {
      {"1a ;x\r\n", "", "chunked: tamanho inválido 1a "},
      {"-1\r\n", "", "chunked: tamanho inválido -1"},
      {"+\r\n", "", "chunked: tamanho inválido +"},
      {"x1\r\n", "", "chunked: tamanho inválido x1"},
      {"\r\n", "", "chunked: tamanho inválido "},
      {"10000000000000000\r\n", "", "chunked: tamanho inválido 10000000000000000"},
      // Closed inside the size line, or before it.
      {"", "", "chunked: EOF no tamanho do chunk"},
      {"3\r\nabc\r\n", "abc", "chunked: EOF no tamanho do chunk"},
      {"3\r\nabc\r\n1", "abc", "chunked: EOF no tamanho do chunk"},
      // Closed inside chunk data: the body just ends.
      {"5\r\nab", "ab", ""},
      // Closed right after the last chunk's size line.
      {"2\r\nhi\r\n0\r\n", "hi", ""},
      // A chunk closed by some other line: that line is dropped.
      {"2\r\nhiXYZ\r\n2\r\nyo\r\n0\r\n\r\n", "hiyo", ""},
      {"2\xff\r\n", "", "stream did not contain valid UTF-8"},
      {std::string(5000, '1') + "\r\n", "", "chunked: linha de tamanho do chunk longa demais"},
      {"0\r\n" + std::string(5000, 'x') + "\r\n", "", "chunked: linha de trailer longa demais"},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeAll({c.wire});
    EXPECT_EQ(d.body, c.body) << c.wire.substr(0, 40);
    EXPECT_EQ(d.error, c.error) << c.wire.substr(0, 40);
  }
}

TEST(ChunkedReader, LargeReadsBypassTheInnerBuffer) {
  std::string data(20000, 'z');
  std::string wire = "4e20\r\n" + data + "\r\n0\r\n\r\n";
  PieceSource src({wire.substr(0, 6), wire.substr(6, 20000), wire.substr(20006)});
  BufferedReader inner(&src);
  ChunkedReader chunked(&inner);
  std::string out(20000, '\0');
  auto n = chunked.Read(out.data(), out.size());
  ASSERT_TRUE(n.ok());
  // The size line's read, one read straight into the destination, and the
  // read of the line that closes the chunk.
  EXPECT_EQ(*n, 20000u);
  EXPECT_EQ(src.reads(), 3);
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace vigil::cli
