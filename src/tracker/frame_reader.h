// FrameReader: splits the byte stream of one connection into frames (layout in
// proto/pdu_header.h) for a session that reads a stream: the tracker
// sessions. It judges each header as soon as its 24 bytes are buffered, so a
// wrong start byte or a length outside [25, 4 MiB] is known before any body
// is waited for, and it hands out every well-formed frame whatever its
// command: which commands the session acts on is the session's business.
//
// Buffering is bounded: once Next has answered kNeedMore the reader holds less
// than one frame's length (at most 4 MiB), so a caller that drains it after
// each Append never holds more than that plus the bytes of one Append. Owned by its session and
// used only on the session's thread; not thread-safe. Clear starts a new
// connection's stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantor {
namespace tracker {

class FrameReader {
 public:
  enum Result {
    kFrame = 0,      // *cmd and *payload hold the next frame, which is consumed
    kNeedMore = 1,   // the front frame is not complete yet
    kMalformed = 2,  // the stream cannot be framed from here on; Clear before reuse
  };

  FrameReader() = default;

  void Append(const char* data, size_t len);
  // Takes the frame at the front of the buffer. After kMalformed the reader
  // keeps answering kMalformed until Clear.
  Result Next(uint32_t* cmd, std::string* payload);
  void Clear();

  // Bytes held and not yet handed out as frames.
  size_t Buffered() const { return buffer_.size() - offset_; }
  // What made the stream malformed (for the session's log line); "" before.
  const char* Why() const { return why_; }

 private:
  std::string buffer_;
  size_t offset_ = 0;  // start of the front frame in buffer_
  const char* why_ = "";
};

}  // namespace tracker
}  // namespace vantor
