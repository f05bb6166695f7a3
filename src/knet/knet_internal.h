// Internal to knet: wire constants, the session and segment records, the
// per-process module state, and the seams used by the link simulator and the
// tests. Not part of the public interface: owners include knet/knet.h only.
//
// The segment layout and its codec are in knet_segment.h.
//
// Threads and locks of one session (see knet.h for who calls what):
//   snd_lock guards snd_queue, snd_buf, their counts, the sequence and window
//     fields of the sending side, the round-trip estimates and the congestion
//     state. Flush holds it while it walks snd_buf and may call raw_send.
//   rcv_lock guards rcv_queue, rcv_buf, their counts, rcv_nxt and the pending
//     acknowledgement list.
//   The two are never held together. Flags and stamps written by one thread
//   and read by the other (state, probe, idle_ts, current) are atomics.
//   Fields marked "owner" are touched only by the owner thread.
#ifndef VANTOR_KNET_KNET_INTERNAL_H
#define VANTOR_KNET_KNET_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "knet/hsession.h"
#include "knet/knet.h"
#include "knet/knet_segment.h"
#include "knet/list.h"

enum KNET_STATE { KNET_STATE_INIT = 0, KNET_STATE_DEAD = 1 };

#define KNET_MTU_DEF 1400
#define KNET_WND_SND 128
#define KNET_WND_RCV 128
#define KNET_RTO_NDL 30
#define KNET_RTO_DEF 200
#define KNET_RTO_MIN 100
#define KNET_RTO_MAX 60000
#define KNET_INTERVAL 10
#define KNET_DEADLINK 20
#define KNET_THRESH_INIT 2
#define KNET_THRESH_MIN 2
#define KNET_PROBE_INIT 7000
#define KNET_PROBE_LIMIT 120000
#define KNET_FAST_RESEND 0
#define KNET_NODELAY 1
#define KNET_NOCWND 1
#define KNET_ACK_FAST 3
#define KNET_IDLE_MAX 10
#define KNET_ASK_SEND 1
#define KNET_ASK_TELL 2
// Not a wire value: a reopened window keeps being announced on every flush
// until new data shows the peer heard it. A single lost WINS would otherwise
// leave a sender that saw window 0 waiting 7000 ms for its first probe,
// while the 3000 ms idle timeout closes both ends first.
#define KNET_ASK_TELL_AGAIN 4

#define KNET_IDLE_TIMEOUT 3000   // ms without a segment before a session is closed
#define KNET_CLOCK_JUMP 10000    // ms of flush lag treated as a clock jump
#define KNET_STAT_SIZE 4096
#define KNET_LOG_LINE 1024
#define KNET_CAP_LOG_INTERVAL 5000  // ms between two reports of the session cap

// Received-but-unread data of all sessions of one module state together, in
// bytes of segment allocations (record plus payload, so that empty segments
// count too). Past it an out-of-order segment is dropped unacknowledged (the
// sender resends it) and an in-order one is taken only while its session
// holds fewer than KNET_RCV_RESERVE unread segments: peers whose owner reads
// keep moving, while data nobody reads cannot pin memory without bound.
#define KNET_RCV_BUDGET (16 * 1024 * 1024)
#define KNET_RCV_RESERVE 4
// Pending acknowledgements of one session between two flushes. A conforming
// peer has at most a window of segments in flight and resends them at most
// once per 100 ms, while the owner flushes every 50 ms; an acknowledgement
// dropped past this is repaired by the cumulative una of the next segment we
// send, or by the peer's resend. Both acknowledgement arrays keep their size,
// so this also bounds what a flood leaves allocated per session (4 KiB).
#define KNET_ACK_MAX (2 * KNET_WND_RCV)

// One segment: the record followed by its payload in the same allocation.
struct knet_seg {
  list_head node;  // first member: a node pointer is a segment pointer
  uint64_t sid;
  uint8_t cmd;
  uint8_t frg;
  uint16_t wnd;
  uint32_t ts;
  uint32_t sn;
  uint32_t una;
  uint32_t len;
  uint32_t resendts;
  uint32_t rto;
  uint32_t fastack;
  uint32_t xmit;
  uint32_t cap;  // payload bytes allocated; write gives every segment a full mss
};

static inline char *knet_seg_data(knet_seg *s) { return reinterpret_cast<char *>(s + 1); }

struct knet_ack {
  uint32_t sn;
  uint32_t ts;
};

struct knet_ctx;
struct knet_session;

// Node of the ctx's list of unbound sessions: the list node first, so that a
// node pointer converts to the link with a plain cast.
struct knet_unbound_link {
  list_head node;
  knet_session *session;
  bool linked;
};

struct knet_session {
  hsession h;  // first member: sid, table link, reference count, destroy
  knet_ctx *ctx;  // immutable; the module state whose receive budget it draws on

  // Link in ctx->unbound while the session was created by input and the
  // owner has not bound it; guarded by the table lock.
  knet_unbound_link unbound;

  uint32_t mtu;
  uint32_t mss;
  std::atomic<uint32_t> state;

  // guarded by snd_lock
  uint32_t snd_una;
  uint32_t snd_nxt;
  uint32_t ssthresh;
  uint32_t rx_rttval;
  uint32_t rx_srtt;
  uint32_t rx_rto;
  uint32_t rx_minrto;
  uint32_t snd_wnd;
  uint32_t rmt_wnd;
  uint32_t cwnd;
  uint32_t incr;
  uint32_t nsnd_buf;
  uint32_t nsnd_que;
  uint64_t nsnd_bytes;  // payload bytes in snd_queue and snd_buf
  list_head snd_queue;
  list_head snd_buf;

  // guarded by rcv_lock
  uint32_t rcv_nxt;
  uint32_t rcv_wnd;  // immutable after creation
  uint32_t nrcv_buf;
  uint32_t nrcv_que;
  list_head rcv_queue;
  list_head rcv_buf;
  knet_ack *acklist;  // input appends here
  uint32_t ackcount;
  uint32_t ackblock;

  std::atomic<uint32_t> probe;    // KNET_ASK_* bits; input and read set, flush takes
  std::atomic<uint32_t> current;  // clock of the last update; input measures rtt against it
  std::atomic<uint32_t> idle_ts;  // clock of the last segment received

  // owner
  uint32_t interval;
  uint32_t ts_flush;
  uint32_t nodelay;
  uint32_t updated;
  uint32_t ts_probe;
  uint32_t probe_wait;
  uint32_t dead_link;
  uint32_t fastresend;
  uint32_t nocwnd;
  uint32_t stream;
  knet_ack *ackflush;  // flush swaps acklist with this spare under rcv_lock
  uint32_t ackflush_block;

  pthread_mutex_t snd_lock;
  pthread_mutex_t rcv_lock;
};

// Process-wide counters; plain counters in intent, atomics so that the two
// threads may bump them without a data race.
struct knet_stat {
  std::atomic<int32_t> xmit_dead_cnt;
  std::atomic<int32_t> session_cnt;
  std::atomic<int32_t> total_pkt;
  std::atomic<int32_t> lost_pkt;
  // Segments sent again, on a timer or as a fast resend; never wraps in
  // practice, so monitoring can rate() it.
  std::atomic<uint64_t> retrans_pkt;
};

// Rate-limited report of one kind of event at the session cap.
struct knet_cap_report {
  uint32_t count;  // events since the last report
  uint32_t log_ts;
  int logged;
};

// Everything the module keeps per process. The product uses one default
// instance; the simulator runs two endpoints in one process with one each.
struct knet_ctx {
  KNETENV env;  // written by knet_setup before the receive thread starts
  hsession_table table;
  knet_stat stat;
  char stat_text[KNET_STAT_SIZE];  // owner
  knet_session **snap;             // owner: sessions of one update_all pass
  uint32_t snap_cap;
  // Output assembly of flush. Flush runs only on the owner thread and
  // finishes one session before the next, so one staging area serves them
  // all: slot 0 only when datagrams go one raw_send each, up to
  // KNET_BATCH_MAX slots when they go to raw_send_batch. A datagram never
  // exceeds a session's mtu, which is KNET_MTU_DEF.
  knet_raw_send_batch_fn raw_send_batch;  // owner
  char out[KNET_BATCH_MAX][KNET_MTU_DEF];  // owner
  knet_iov out_iov[KNET_BATCH_MAX];       // owner
  // Bytes of segments in the rcv_buf and rcv_queue of every session, alive
  // or already out of the table but not yet freed; see KNET_RCV_BUDGET.
  std::atomic<int64_t> rcv_held;
  // Sessions created by input and not yet bound by the owner, oldest first:
  // the ones evicted at the session cap. Guarded by table.lock.
  list_head unbound;
  // Session cap reporting; guarded by table.lock.
  knet_cap_report cap_drop;
  knet_cap_report cap_evict;
};

// ---------------------------------------------------------------- module services
// Defined in knet.cpp; shared by the engine and the module around it.

// Signed distance between two values of the 32-bit clock or sequence space.
inline int32_t knet_tdiff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

// malloc behind the allocation fault hook (knet_fault_alloc).
void *knet_kmalloc(size_t n);
// Consumes one step of the fault countdown; true when this allocation fails.
bool knet_alloc_fault_hit();

// Log routing: nothing when env.debug is 0, else "knet/knet <line>: text\n"
// to env.log or stderr.
void knet_print_log(const KNETENV &env, int level, int line, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

#define KLOG(ctx, level, ...)                                                           \
  do {                                                                                  \
    if ((ctx)->env.debug) knet_print_log((ctx)->env, (level), __LINE__, __VA_ARGS__); \
  } while (0)

extern "C" {

// Simulator and test seam: a separate module state. knet_ctx_use makes ctx
// the state of every knet_* call made by the calling thread (NULL: back to
// the process default) and returns the previous one.
knet_ctx *knet_ctx_new(void);
void knet_ctx_free(knet_ctx *ctx);  // frees its sessions first, like knet_exit
knet_ctx *knet_ctx_use(knet_ctx *ctx);

// Fault-injection seam: the nth allocation from now (1: the next one) fails,
// process-wide; 0 disarms it.
void knet_fault_alloc(int nth);

// Test seam: a copy of a session's scalar state. Returns -1 for an unknown sid.
struct knet_session_view {
  uint32_t state, snd_una, snd_nxt, rcv_nxt, rmt_wnd, snd_wnd, rcv_wnd, cwnd, ssthresh;
  uint32_t rx_srtt, rx_rttval, rx_rto, probe, probe_wait, ts_probe, current, idle_ts;
  uint32_t nsnd_buf, nsnd_que, nrcv_buf, nrcv_que, ackcount;
};
int knet_session_view_get(uint64_t sid, knet_session_view *out);

// Test seam: the module state's count of received-but-unread bytes.
int64_t knet_rcv_held(void);

}  // extern "C"

#endif  // VANTOR_KNET_KNET_INTERNAL_H
