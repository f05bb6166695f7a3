// Deterministic link simulator for the knet transport.
//
// Two knet endpoints (A and B) live in one process, each with its own module
// state, joined by a simulated link with configurable one-way delay, loss,
// duplication and reordering drawn from a seeded PRNG. Time is virtual: the
// simulator replaces the transport clock and runs an event queue, so a
// transfer that takes minutes of link time completes in milliseconds and
// runs the same way every time for a given seed.
//
// Each side is driven like its owner drives it in the product: a clock step
// every tick (50 ms) that calls knet_update_clock, and a read step that calls
// the side's reader, either right after each update or as a separate pump at
// its own phase (the download client's receive pump is a timer of its own).
//
// Threads: single-threaded. Everything runs on the caller's thread; while a
// Sim exists it owns the process's transport clock. Only one Sim may exist
// at a time.
#ifndef VANTOR_TOOLS_KNET_SIM_KNET_SIM_H
#define VANTOR_TOOLS_KNET_SIM_KNET_SIM_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <queue>
#include <string>
#include <vector>

struct knet_ctx;

namespace knet_sim {

enum Side { A = 0, B = 1 };

struct LinkParams {
  uint32_t delay_ms = 5;     // one-way delay
  double loss = 0.0;         // probability that a datagram is dropped
  double duplicate = 0.0;    // probability that a datagram arrives twice
  double reorder = 0.0;      // probability that a datagram is held back
  uint32_t reorder_ms = 30;  // a held-back or duplicated copy arrives up to this much later
};

struct Schedule {
  uint32_t update_phase_ms = 0;  // clock step at phase + k * tick
  int32_t read_phase_ms = -1;    // -1: read right after each update; else a pump at this phase
};

struct Notification {
  int side;
  uint64_t sid;
  int code;
  uint32_t at_ms;  // virtual time since the start
};

struct LinkCounters {
  uint64_t sent = 0;        // datagrams handed to the link
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t delivered = 0;
};

class Sim {
 public:
  // start_clock: transport clock value at virtual time 0. The default sits
  // shortly before the 32-bit wrap so every run crosses it.
  explicit Sim(uint64_t seed, uint32_t tick_ms = 50, uint32_t start_clock = 0xFFFFFFFFu - 20000u);
  ~Sim();
  Sim(const Sim &) = delete;
  Sim &operator=(const Sim &) = delete;

  // Creates both module states and calls knet_setup on each. 0 or -1.
  int Init(int debug = 0);

  void SetLink(int from, const LinkParams &p) { link_[from] = p; }
  void SetLinks(const LinkParams &p) { link_[A] = link_[B] = p; }
  void SetSchedule(int side, const Schedule &s) { sched_[side] = s; }
  // Called on the side's read step, with that side's module state current.
  void SetReader(int side, std::function<void(Sim &, int side)> fn) { reader_[side] = std::move(fn); }
  // Sees every datagram entering the link; returning false drops it.
  void SetTap(std::function<bool(int from, const char *data, int len)> fn) { tap_ = std::move(fn); }
  // Called after each notification is recorded, with that side's state current.
  void SetNotifyHook(std::function<void(Sim &, const Notification &)> fn) { notify_hook_ = std::move(fn); }

  // Runs fn with side's module state current (any knet_* call inside it
  // acts on that endpoint).
  void On(int side, const std::function<void()> &fn);
  uint64_t Create(int side, uint64_t sid);
  void Destroy(int side, uint64_t sid);
  int Write(int side, uint64_t sid, const char *data, int len);
  int Read(int side, uint64_t sid, char *buf, int len);
  // Hands a datagram to side's knet_recv_raw now, bypassing the link.
  int Inject(int side, const char *data, int len);

  // Runs the event loop for ms of virtual time.
  void RunFor(uint32_t ms);
  // Runs until done() holds (checked after every event) or max_ms passed.
  bool RunUntil(const std::function<bool()> &done, uint32_t max_ms);

  uint32_t Now() const { return static_cast<uint32_t>(now_); }
  uint32_t Clock() const { return start_clock_ + static_cast<uint32_t>(now_); }
  uint32_t tick_ms() const { return tick_ms_; }
  const std::vector<Notification> &notifications() const { return notes_; }
  const std::vector<std::string> &log(int side) const { return log_[side]; }
  const LinkCounters &counters(int from) const { return counters_[from]; }
  // Virtual time of the first datagram from side that carried payload
  // bytes, or -1.
  int64_t first_data_ms(int side) const { return first_data_[side]; }
  knet_ctx *ctx(int side) const { return ctx_[side]; }

 private:
  enum Kind { kDeliver, kUpdate, kRead };
  struct Event {
    uint64_t at;
    uint64_t seq;
    Kind kind;
    int side;
    std::vector<char> data;
  };
  struct Later {
    bool operator()(const Event &x, const Event &y) const {
      return x.at != y.at ? x.at > y.at : x.seq > y.seq;
    }
  };

  static uint32_t ClockFn(void *self);
  static int SendFn(uint64_t sid, const char *data, int len);
  static void NotifyFn(uint64_t sid, int code, const char *ext, int ext_len);
  static void LogFn(int level, const char *text);

  void Push(uint64_t at, Kind kind, int side, std::vector<char> data = {});
  void Step();
  void Transmit(int from, const char *data, int len);
  double Uniform();
  uint32_t UniformInt(uint32_t lo, uint32_t hi);

  uint64_t rng_;
  uint32_t tick_ms_;
  uint32_t start_clock_;
  uint64_t now_ = 0;
  uint64_t seq_ = 0;
  bool started_ = false;
  int active_ = -1;  // side whose module state is current
  knet_ctx *ctx_[2] = {nullptr, nullptr};
  LinkParams link_[2];
  Schedule sched_[2];
  std::function<void(Sim &, int)> reader_[2];
  std::function<bool(int, const char *, int)> tap_;
  std::function<void(Sim &, const Notification &)> notify_hook_;
  std::priority_queue<Event, std::vector<Event>, Later> events_;
  std::vector<Notification> notes_;
  std::vector<std::string> log_[2];
  LinkCounters counters_[2];
  int64_t first_data_[2] = {-1, -1};
};

// ---------------------------------------------------------------- transfers

// Byte i of the test stream for a given seed; a chunk moved, lost or
// repeated anywhere in a transfer changes what the reader sees.
uint8_t PatternByte(uint64_t seed, uint64_t i);
void FillPattern(uint64_t seed, uint64_t offset, char *out, size_t n);

struct TransferResult {
  bool complete = false;      // every byte arrived
  bool intact = true;         // every byte read matched the stream
  uint64_t bytes_read = 0;
  int64_t first_send_ms = -1; // first datagram carrying payload
  int64_t last_read_ms = -1;  // read step that took the last byte
  double goodput_Bps = 0;     // bytes / (last_read - first_send)
  LinkCounters a_to_b, b_to_a;
};

// Opens sid on A, writes `bytes` of the pattern stream into it at once and
// lets B (whose session is created by the first datagram) read until all
// bytes arrived or max_ms of virtual time passed. B reads everything
// available on each read step, in 65536-byte calls. Uses the sim's readers
// of both sides.
TransferResult RunTransfer(Sim &sim, uint64_t sid, uint64_t bytes, uint64_t pattern_seed, uint32_t max_ms);

}  // namespace knet_sim

#endif  // VANTOR_TOOLS_KNET_SIM_KNET_SIM_H
