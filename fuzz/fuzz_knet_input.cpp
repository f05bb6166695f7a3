// libFuzzer target of the transport's input: a sequence of datagrams from a
// peer that may send anything, fed to knet_recv_raw of a private module state
// on a clock the target drives, with an owner that behaves like the real one.
//
// Input: records of [tick: 1 byte][n: 2 bytes little-endian][n bytes], the
// last one cut at the end of the input. Each record's bytes are one datagram;
// after it the clock advances by tick x 4 ms and every session is updated.
// The owner reads every session dry, echoes what it read while little is
// waiting to be sent (so flush carries data and fuzzed ACKs retire it), binds
// every other new session, and destroys a session when told it closed.
//
// Checked: every datagram the module emits is 1..1400 bytes of whole,
// well-formed segments of the session it was sent for (known command,
// fragment 0, payload at most 1372 bytes, only in a PUSH); no message is
// larger than 1372 bytes and a peeked size is what a read returns; after
// knet_exit nothing is left counted against the receive budget. Leaks are
// reported by the sanitizer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <vector>

#include "knet/knet.h"
#include "knet/knet_internal.h"

namespace {

constexpr int kMtu = 1400;
constexpr int kHeader = 28;
constexpr int kMss = kMtu - kHeader;

struct Event {
  uint64_t sid;
  int code;
};

uint32_t g_now = 0;
std::vector<Event> *g_events = nullptr;

uint32_t Clock(void *) { return g_now; }

uint32_t Get32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Get64(const unsigned char *p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }

int RawSend(uint64_t sid, const char *data, int len) {
  if (len <= 0 || len > kMtu) abort();
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
  int off = 0;
  while (off < len) {
    if (len - off < kHeader) abort();
    const unsigned char *h = p + off;
    const int cmd = h[8];
    const uint32_t n = Get32(h + 24);
    if (Get64(h) != sid) abort();
    if (cmd != KNET_CMD_PUSH && cmd != KNET_CMD_ACK && cmd != KNET_CMD_WASK && cmd != KNET_CMD_WINS &&
        cmd != KNET_CMD_FIN)
      abort();
    if (h[9] != 0) abort();
    if (n > static_cast<uint32_t>(kMss) || n > static_cast<uint32_t>(len - off - kHeader)) abort();
    if (n > 0 && cmd != KNET_CMD_PUSH) abort();
    off += kHeader + static_cast<int>(n);
  }
  return len;
}

void Notify(uint64_t sid, int code, const char *ext, int ext_len) {
  if (ext != nullptr || ext_len != 0) abort();
  g_events->push_back(Event{sid, code});
}

void NoLog(int, const char *) {}

// The owner's turn after a datagram and an update.
void Serve(std::set<uint64_t> *sids, uint32_t *news) {
  std::vector<Event> events;
  events.swap(*g_events);
  for (const Event &e : events) {
    if (e.code == KNET_NOTIFY_NEW) {
      sids->insert(e.sid);
      if ((*news)++ % 2 == 0) knet_bind(e.sid);
    } else if (e.code == KNET_NOTIFY_CLOSE) {
      knet_destroy(e.sid);
      sids->erase(e.sid);
    } else {
      abort();
    }
  }
  char buf[2 * kMss];
  for (uint64_t sid : *sids) {
    for (;;) {
      const int size = knet_peeksize(sid);
      if (size > kMss) abort();
      const int n = knet_read(sid, buf, sizeof(buf));
      if (n != (size < 0 ? 0 : size)) abort();
      if (n <= 0) break;
      if (knet_waitsnd(sid) < 64 && knet_write(sid, buf, n) != n) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<Event> events;
  g_events = &events;
  g_now = 0xFFFFFFFFu - 3000u;  // runs cross the clock's wrap
  knet_ctx *ctx = knet_ctx_new();
  if (!ctx) return 0;
  knet_ctx *prev = knet_ctx_use(ctx);
  knet_set_clock(&Clock, nullptr);
  knet_setup(&RawSend, &Notify, &NoLog, 1);

  std::set<uint64_t> sids;
  uint32_t news = 0;
  size_t off = 0;
  while (off + 3 <= size) {
    const uint32_t tick = data[off];
    size_t n = static_cast<size_t>(data[off + 1]) | (static_cast<size_t>(data[off + 2]) << 8);
    off += 3;
    if (n > size - off) n = size - off;
    // A private copy, so that reading past the datagram is caught.
    std::vector<char> dgram(data + off, data + off + n);
    off += n;
    knet_recv_raw(dgram.empty() ? nullptr : dgram.data(), static_cast<int>(n));
    g_now += tick * 4;
    knet_update_all(g_now);
    Serve(&sids, &news);
  }

  knet_exit();
  if (knet_rcv_held() != 0) abort();
  knet_set_clock(nullptr, nullptr);
  knet_ctx_use(prev);
  knet_ctx_free(ctx);
  g_events = nullptr;
  return 0;
}
