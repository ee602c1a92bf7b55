/*
 * Turns a body into sink calls in one loop: each line read either ends a frame, sets the ID,
 * extends the data or is skipped. BeginBody comes first, and EndBody only after a clean end of
 * input, so an error returns without it.
 */
#include "vigil/src/main/event_stream.h"

namespace vigil::cli {

namespace {

const kit::Error kLineTooLong = kit::NewError("linha SSE longa demais");
const kit::Error kFrameTooLarge = kit::NewError("frame SSE grande demais");

}  // namespace

kit::Error EventStreamReader::Run(BufferedReader& body, FrameSink& sink) {
  TRY(sink.BeginBody());
  std::string line;
  std::string data;
  std::optional<std::string> id;
  for (;;) {
    line.clear();
    size_t n = TRY(body.ReadLine(line, kMaxLine, kLineTooLong));
    if (n == 0) break;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::string_view l = line;
    if (l.empty()) {
      if (id || !data.empty()) {
        kit::Error err = sink.Frame(id, data);
        id.reset();
        data.clear();
        if (err) return err;
      }
      continue;
    }
    if (l.size() < 3) continue;
    if (l.starts_with("id:")) {
      std::string_view value = engine::trim_space(l.substr(3));
      if (value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos) {
        continue;
      }
      id.emplace(value);
    } else if (l.size() >= 5 && l.starts_with("data:")) {
      std::string_view value = engine::trim_space(l.substr(5));
      // The test is on the data gathered so far, so a leading empty data line adds no LF: "data:"
      // then "data: x" gives "x", while the reverse order gives "x" and an LF.
      if (!data.empty()) data.push_back('\n');
      data.append(value);
      if (data.size() > kMaxFrameBytes) return kFrameTooLarge;
    }
  }
  return sink.EndBody();
}

}  // namespace vigil::cli
