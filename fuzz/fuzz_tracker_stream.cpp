// libFuzzer target of the tracker sessions' stream reader (FrameReader): the
// received bytes arrive cut into reads at points the input chooses, as TCP
// may deliver them. Whatever they hold, the reader must hand out the same
// frames and stop at the same malformed header as when the bytes come in one
// read, every frame must fit its declared bounds, and once drained it must
// hold less than one frame's largest length.
//
// Input: byte 0 = n (0..15) cut lengths, the next n bytes each a read size
// (1..256, used in turn), the rest the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proto/pdu_header.h"
#include "tracker/frame_reader.h"

namespace {

using vantor::tracker::FrameReader;

struct Outcome {
  std::vector<std::pair<uint32_t, std::string>> frames;
  bool malformed = false;
};

// Takes every frame the reader can give now; false once the stream is
// malformed.
bool Drain(FrameReader* reader, Outcome* out) {
  uint32_t cmd = 0;
  std::string payload;
  for (;;) {
    const FrameReader::Result r = reader->Next(&cmd, &payload);
    if (r == FrameReader::kNeedMore) break;
    if (r == FrameReader::kMalformed) {
      out->malformed = true;
      return false;
    }
    if (payload.size() > vantor::proto::kMaxFrameSize - vantor::proto::kFrameOverhead) std::abort();
    out->frames.emplace_back(cmd, payload);
  }
  // Drained: what is left is a partial header or less than its frame's length.
  if (reader->Buffered() >= vantor::proto::kMaxFrameSize) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t ncuts = data[0] % 16;
  if (size < 1 + ncuts) return 0;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < ncuts; ++i) cuts.push_back(static_cast<size_t>(data[1 + i]) + 1);
  const char* stream = reinterpret_cast<const char*>(data + 1 + ncuts);
  const size_t len = size - 1 - ncuts;

  Outcome cut;
  FrameReader reader;
  size_t at = 0, turn = 0;
  while (at < len) {
    const size_t want = cuts.empty() ? len : cuts[turn++ % cuts.size()];
    const size_t n = len - at < want ? len - at : want;
    reader.Append(stream + at, n);
    at += n;
    if (!Drain(&reader, &cut)) break;
  }

  Outcome whole;
  FrameReader one;
  one.Append(stream, len);
  Drain(&one, &whole);

  if (cut.malformed != whole.malformed || cut.frames != whole.frames) std::abort();
  // A new connection starts from nothing.
  reader.Clear();
  if (reader.Buffered() != 0 || *reader.Why() != '\0') std::abort();
  return 0;
}
