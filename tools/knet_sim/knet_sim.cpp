// Deterministic link simulator for the knet transport.
#include "knet_sim.h"

#include <string.h>

#include "knet/knet.h"
#include "knet/knet_internal.h"

namespace knet_sim {

namespace {
// The module's callbacks carry no user pointer; the simulator is
// single-threaded, so the active instance and side are enough to route them.
Sim *g_sim = nullptr;

// Adds a fixed increment to state and returns a mixed form of the new state. A given starting
// state therefore always yields the same sequence, and both the link randomness and PatternByte
// rely on that.
uint64_t SplitMix(uint64_t &state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Walks the datagram as back-to-back segments, each with a KNET_OVERHEAD-byte header whose byte 8
// is the command and whose bytes 24..27 are a little-endian payload length. It reports whether any
// PUSH segment carries at least one byte. For example, an empty segment followed by a 100-byte
// PUSH: the first has length 0, so off moves to KNET_OVERHEAD, and the second returns true.
bool CarriesPayload(const char *data, int len) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
  int off = 0;
  while (len - off >= KNET_OVERHEAD) {
    uint32_t seglen = p[off + 24] | (p[off + 25] << 8) | (p[off + 26] << 16) | (static_cast<uint32_t>(p[off + 27]) << 24);
    if (p[off + 8] == KNET_CMD_PUSH && seglen > 0) return true;
    // A length that runs past the end of the datagram ends the walk with false instead of reading
    // beyond len.
    if (seglen > static_cast<uint32_t>(len - off - KNET_OVERHEAD)) return false;
    off += KNET_OVERHEAD + static_cast<int>(seglen);
  }
  return false;
}
}  // namespace

Sim::Sim(uint64_t seed, uint32_t tick_ms, uint32_t start_clock)
    : rng_(seed), tick_ms_(tick_ms), start_clock_(start_clock) {}

// Each side's knet_exit runs with that side's context current and active_ set, so callbacks fired
// during exit reach that side. The clock hook is cleared only while this instance still owns it.
Sim::~Sim() {
  for (int side = 0; side < 2; ++side) {
    if (!ctx_[side]) continue;
    knet_ctx *prev = knet_ctx_use(ctx_[side]);
    active_ = side;
    knet_exit();
    knet_ctx_use(prev);
    knet_ctx_free(ctx_[side]);
  }
  if (g_sim == this) {
    g_sim = nullptr;
    knet_set_clock(nullptr, nullptr);
  }
}

// g_sim and the clock are set before either knet_setup, so callbacks made during setup are already
// routed. If knet_ctx_new fails it returns -1, and contexts already created stay in ctx_ for the
// destructor to free.
int Sim::Init(int debug) {
  g_sim = this;
  knet_set_clock(&Sim::ClockFn, this);
  for (int side = 0; side < 2; ++side) {
    ctx_[side] = knet_ctx_new();
    if (!ctx_[side]) return -1;
    On(side, [&] { knet_setup(&Sim::SendFn, &Sim::NotifyFn, &Sim::LogFn, debug); });
  }
  return 0;
}

uint32_t Sim::ClockFn(void *self) { return static_cast<Sim *>(self)->Clock(); }

// Reports the whole length as sent, whatever the link later does with the datagram. With no active
// side the datagram is simply discarded.
int Sim::SendFn(uint64_t, const char *data, int len) {
  if (g_sim && g_sim->active_ >= 0) g_sim->Transmit(g_sim->active_, data, len);
  return len;
}

// The hook runs while the notifying side's context is still current, inside the same On scope as
// the knet call that notified.
void Sim::NotifyFn(uint64_t sid, int code, const char *, int) {
  if (!g_sim || g_sim->active_ < 0) return;
  Notification n{g_sim->active_, sid, code, g_sim->Now()};
  g_sim->notes_.push_back(n);
  if (g_sim->notify_hook_) g_sim->notify_hook_(*g_sim, n);
}

void Sim::LogFn(int, const char *text) {
  if (g_sim && g_sim->active_ >= 0) g_sim->log_[g_sim->active_].emplace_back(text);
}

// Saves and restores both the previous context and active_, so On calls may nest, e.g. a reader
// running on side B that calls Write on side A.
void Sim::On(int side, const std::function<void()> &fn) {
  knet_ctx *prev = knet_ctx_use(ctx_[side]);
  int prev_active = active_;
  active_ = side;
  fn();
  active_ = prev_active;
  knet_ctx_use(prev);
}

uint64_t Sim::Create(int side, uint64_t sid) {
  uint64_t r = 0;
  On(side, [&] { r = knet_create(sid); });
  return r;
}

void Sim::Destroy(int side, uint64_t sid) {
  On(side, [&] { knet_destroy(sid); });
}

int Sim::Write(int side, uint64_t sid, const char *data, int len) {
  int r = 0;
  On(side, [&] { r = knet_write(sid, data, len); });
  return r;
}

int Sim::Read(int side, uint64_t sid, char *buf, int len) {
  int r = 0;
  On(side, [&] { r = knet_read(sid, buf, len); });
  return r;
}

int Sim::Inject(int side, const char *data, int len) {
  int r = 0;
  On(side, [&] { r = knet_recv_raw(data, len); });
  return r;
}

// Takes the top 53 bits of one draw and scales them into [0, 1).
double Sim::Uniform() { return static_cast<double>(SplitMix(rng_) >> 11) * (1.0 / 9007199254740992.0); }

// Returns a value in [lo, hi] inclusive. For example, UniformInt(1, 30) takes a draw modulo 30 and
// adds 1. When hi <= lo it returns lo without consuming a draw.
uint32_t Sim::UniformInt(uint32_t lo, uint32_t hi) {
  if (hi <= lo) return lo;
  return lo + static_cast<uint32_t>(SplitMix(rng_) % (hi - lo + 1));
}

// seq_ grows with every push, so events due at the same time run in the order they were pushed.
void Sim::Push(uint64_t at, Kind kind, int side, std::vector<char> data) {
  events_.push(Event{at, seq_++, kind, side, std::move(data)});
}

// Draws are made only for nonzero probabilities and always in the order loss, reorder, duplicate,
// so a seed and link settings replay the same fates. Changing one probability shifts every later
// draw. With delay 5 and reorder_ms 30, a held-back datagram sent at 100 arrives between 106 and
// 135. A duplicate gets its own 0..reorder_ms extra and is pushed before the original, so at equal
// times it arrives first.
void Sim::Transmit(int from, const char *data, int len) {
  LinkCounters &c = counters_[from];
  ++c.sent;
  // Set only by the first payload-carrying datagram, and recorded before the tap or loss can drop
  // it.
  if (first_data_[from] < 0 && CarriesPayload(data, len)) first_data_[from] = static_cast<int64_t>(now_);
  if (tap_ && !tap_(from, data, len)) {
    ++c.dropped;
    return;
  }
  const LinkParams &p = link_[from];
  if (p.loss > 0 && Uniform() < p.loss) {
    ++c.dropped;
    return;
  }
  uint64_t at = now_ + p.delay_ms;
  if (p.reorder > 0 && Uniform() < p.reorder) {
    ++c.reordered;
    at += UniformInt(1, p.reorder_ms);
  }
  int to = 1 - from;
  if (p.duplicate > 0 && Uniform() < p.duplicate) {
    ++c.duplicated;
    Push(now_ + p.delay_ms + UniformInt(0, p.reorder_ms), kDeliver, to, std::vector<char>(data, data + len));
  }
  Push(at, kDeliver, to, std::vector<char>(data, data + len));
}

// The first call schedules each side's first update and, for a side with a separate pump, its
// first read. Update and read events reschedule themselves one tick later, so once started the
// queue never empties and top() always has an event.
void Sim::Step() {
  if (!started_) {
    started_ = true;
    for (int side = 0; side < 2; ++side) {
      Push(sched_[side].update_phase_ms, kUpdate, side);
      if (sched_[side].read_phase_ms >= 0) Push(static_cast<uint64_t>(sched_[side].read_phase_ms), kRead, side);
    }
  }
  Event ev = events_.top();
  events_.pop();
  now_ = ev.at;
  switch (ev.kind) {
    case kDeliver:
      // ev.side is the receiving side, so the delivery counts against the sender's counters.
      ++counters_[1 - ev.side].delivered;
      On(ev.side, [&] { knet_recv_raw(ev.data.data(), static_cast<int>(ev.data.size())); });
      break;
    case kUpdate:
      // Rescheduled before the callbacks run, so the next tick is fixed whatever the reader does.
      Push(now_ + tick_ms_, kUpdate, ev.side);
      On(ev.side, [&] {
        knet_update_clock();
        if (sched_[ev.side].read_phase_ms < 0 && reader_[ev.side]) reader_[ev.side](*this, ev.side);
      });
      break;
    case kRead:
      Push(now_ + tick_ms_, kRead, ev.side);
      if (reader_[ev.side]) On(ev.side, [&] { reader_[ev.side](*this, ev.side); });
      break;
  }
}

void Sim::RunFor(uint32_t ms) {
  RunUntil([] { return false; }, ms);
}

// end is fixed from now_ on entry, and every event with at <= end runs. From now 0 with max_ms
// 1000, an event at 1000 runs and one at 1050 waits, and virtual time then jumps to 1000. When
// done() holds it returns true with now_ left at the last event's time.
bool Sim::RunUntil(const std::function<bool()> &done, uint32_t max_ms) {
  const uint64_t end = now_ + max_ms;
  if (done()) return true;
  for (;;) {
    if (started_ && (events_.empty() || events_.top().at > end)) break;
    Step();
    if (done()) return true;
  }
  now_ = end;
  return false;
}

// ---------------------------------------------------------------- transfers

uint8_t PatternByte(uint64_t seed, uint64_t i) {
  // Each group of eight indices shares one mixed word derived from seed and i >> 3, and i & 7
  // picks a byte from its low end. For example, i = 10 is byte 2 of group 1, bits 16..23.
  uint64_t state = seed ^ ((i >> 3) * 0x9e3779b97f4a7c15ull);
  uint64_t word = SplitMix(state);
  return static_cast<uint8_t>(word >> ((i & 7) * 8));
}

// offset is the stream index of out[0], so any slice matches the same positions of the whole
// stream.
void FillPattern(uint64_t seed, uint64_t offset, char *out, size_t n) {
  for (size_t k = 0; k < n; ++k) out[k] = static_cast<char>(PatternByte(seed, offset + k));
}

TransferResult RunTransfer(Sim &sim, uint64_t sid, uint64_t bytes, uint64_t pattern_seed, uint32_t max_ms) {
  TransferResult r;
  std::vector<char> data(bytes);
  FillPattern(pattern_seed, 0, data.data(), bytes);
  std::vector<char> buf(65536);

  // Calls knet_read directly because On has already made B's context current. Reading past bytes
  // or a mismatched chunk clears intact, and last_read_ms is updated on each read once the total
  // has been reached.
  sim.SetReader(B, [&](Sim &s, int) {
    for (;;) {
      int n = knet_read(sid, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      if (r.bytes_read + static_cast<uint64_t>(n) > bytes ||
          memcmp(buf.data(), data.data() + r.bytes_read, static_cast<size_t>(n)) != 0)
        r.intact = false;
      r.bytes_read += static_cast<uint64_t>(n);
      if (r.bytes_read >= bytes) r.last_read_ms = s.Now();
    }
  });
  sim.SetReader(A, nullptr);

  if (sim.Create(A, sid) != sid) return r;
  uint64_t off = 0;
  while (off < bytes) {
    // Writes in pieces of at most 2^30 bytes because knet_write takes an int length. A short write
    // returns the result with complete still false.
    int chunk = static_cast<int>(bytes - off < (1u << 30) ? bytes - off : (1u << 30));
    if (sim.Write(A, sid, data.data() + off, chunk) != chunk) return r;
    off += static_cast<uint64_t>(chunk);
  }
  // Stops as soon as everything has arrived or at the first corruption.
  sim.RunUntil([&] { return r.bytes_read >= bytes || !r.intact; }, max_ms);
  // Cleared because the reader's captures refer to this function's locals.
  sim.SetReader(B, nullptr);

  r.complete = r.bytes_read == bytes && r.intact;
  r.first_send_ms = sim.first_data_ms(A);
  r.a_to_b = sim.counters(A);
  r.b_to_a = sim.counters(B);
  // For example, 1,000,000 bytes first sent at 200 ms and last read at 2200 ms give 1,000,000 ×
  // 1000 / 2000 = 500000 B/s.
  if (r.complete && r.first_send_ms >= 0 && r.last_read_ms > r.first_send_ms)
    r.goodput_Bps = static_cast<double>(bytes) * 1000.0 / static_cast<double>(r.last_read_ms - r.first_send_ms);
  return r;
}

}  // namespace knet_sim
