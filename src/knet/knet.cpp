// The knet engine and its public functions: segment coding, writing,
// reading, input, update and flush of one session, and the module around it
// (environment, table, statistics, log routing).
//
// Locking summary (details in knet_internal.h): the table lock covers the
// table only and is never held while a session lock is taken except for the
// owner's short statistic walks; snd_lock and rcv_lock are never held
// together; no lock is held while notify or log run. raw_send runs with
// snd_lock held because flush emits datagrams while it walks snd_buf.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <new>

#include "knet/hsession.h"
#include "knet/knet.h"
#include "knet/knet_internal.h"

namespace {

// ---------------------------------------------------------------- clock

uint32_t (*g_clock_fn)(void *) = nullptr;
void *g_clock_arg = nullptr;

inline int32_t tdiff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

// ---------------------------------------------------------------- allocation

// Fault-injection countdown for tests: the n-th allocation from now fails.
std::atomic<int> g_alloc_fail_in{0};

bool fault_hit() {
  if (g_alloc_fail_in.load(std::memory_order_relaxed) <= 0) return false;
  return g_alloc_fail_in.fetch_sub(1, std::memory_order_relaxed) == 1;
}

void *kmalloc(size_t n) { return fault_hit() ? nullptr : malloc(n); }

knet_seg *seg_new(uint32_t cap) {
  knet_seg *seg = static_cast<knet_seg *>(kmalloc(sizeof(knet_seg) + cap));
  if (seg) {
    list_init(&seg->node);
    seg->cap = cap;
  }
  return seg;
}

inline knet_seg *seg_of(list_head *n) { return reinterpret_cast<knet_seg *>(n); }

void free_seg_list(list_head *h) {
  while (!list_empty(h)) {
    list_head *n = h->next;
    list_del(n);
    free(seg_of(n));
  }
}

// ---------------------------------------------------------------- context

knet_ctx *default_ctx();
thread_local knet_ctx *t_ctx = nullptr;

inline knet_ctx *cur() { return t_ctx ? t_ctx : default_ctx(); }

void ctx_init(knet_ctx *ctx) {
  ctx->env = KNETENV{nullptr, nullptr, nullptr, 0};
  hsession_table_init(&ctx->table);
  ctx->stat.xmit_dead_cnt = 0;
  ctx->stat.session_cnt = 0;
  ctx->stat.total_pkt = 0;
  ctx->stat.lost_pkt = 0;
  ctx->stat_text[0] = 0;
  ctx->snap = nullptr;
  ctx->snap_cap = 0;
  ctx->rcv_held.store(0, std::memory_order_relaxed);
  list_init(&ctx->unbound);
  ctx->cap_drop = knet_cap_report{0, 0, 0};
  ctx->cap_evict = knet_cap_report{0, 0, 0};
}

knet_ctx *default_ctx() {
  static knet_ctx ctx;
  static bool ready = (ctx_init(&ctx), true);
  (void)ready;
  return &ctx;
}

// ---------------------------------------------------------------- log

void print_log(const KNETENV &env, int level, int line, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void print_log(const KNETENV &env, int level, int line, const char *fmt, ...) {
  if (!env.debug) return;
  char text[KNET_LOG_LINE];
  int n = snprintf(text, sizeof(text), "knet/knet %d: ", line);
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(text + n, sizeof(text) - n, fmt, ap);
  va_end(ap);
  if (m >= 0) {
    size_t used = static_cast<size_t>(n) + static_cast<size_t>(m);
    if (used + 1 < sizeof(text)) {
      text[used] = '\n';
      text[used + 1] = 0;
    }
  }
  if (env.log) {
    env.log(level, text);
  } else {
    fputs(text, stderr);
    fflush(stderr);
  }
}

#define KLOG(ctx, level, ...)                                          \
  do {                                                                 \
    if ((ctx)->env.debug) print_log((ctx)->env, (level), __LINE__, __VA_ARGS__); \
  } while (0)

// ---------------------------------------------------------------- wire coding

inline char *put8(char *p, uint8_t v) {
  *p = static_cast<char>(v);
  return p + 1;
}
inline char *put16(char *p, uint16_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  return p + 2;
}
inline char *put32(char *p, uint32_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
  return p + 4;
}
inline char *put64(char *p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  return put32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint16_t get16(const char *p) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
inline uint32_t get32(const char *p) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) | (static_cast<uint32_t>(u[2]) << 16) |
         (static_cast<uint32_t>(u[3]) << 24);
}
inline uint64_t get64(const char *p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

char *encode_hdr(char *p, uint64_t sid, uint8_t cmd, uint16_t wnd, uint32_t ts, uint32_t sn, uint32_t una,
                 uint32_t len) {
  p = put64(p, sid);
  p = put8(p, cmd);
  p = put8(p, 0);  // frg: sessions are streams
  p = put16(p, wnd);
  p = put32(p, ts);
  p = put32(p, sn);
  p = put32(p, una);
  return put32(p, len);
}

inline bool valid_cmd(uint8_t cmd) {
  return cmd == KNET_CMD_PUSH || cmd == KNET_CMD_ACK || cmd == KNET_CMD_WASK || cmd == KNET_CMD_WINS ||
         cmd == KNET_CMD_FIN;
}

// ---------------------------------------------------------------- sessions

inline knet_session *ses_of(hsession *h) { return reinterpret_cast<knet_session *>(h); }

// What a received segment costs against the module's receive budget.
inline int64_t rcv_cost(const knet_seg *seg) { return static_cast<int64_t>(sizeof(knet_seg) + seg->cap); }

int64_t rcv_list_cost(list_head *h) {
  int64_t sum = 0;
  for (list_head *n = h->next; n != h; n = n->next) sum += rcv_cost(seg_of(n));
  return sum;
}

void session_destroy(hsession *h) {
  knet_session *s = ses_of(h);
  // The last reference is gone: no thread can touch the lists any more.
  const int64_t held = rcv_list_cost(&s->rcv_queue) + rcv_list_cost(&s->rcv_buf);
  if (held) s->ctx->rcv_held.fetch_sub(held, std::memory_order_relaxed);
  free_seg_list(&s->snd_queue);
  free_seg_list(&s->snd_buf);
  free_seg_list(&s->rcv_queue);
  free_seg_list(&s->rcv_buf);
  free(s->acklist);
  free(s->ackflush);
  pthread_mutex_destroy(&s->snd_lock);
  pthread_mutex_destroy(&s->rcv_lock);
  delete s;
}

knet_session *session_new(knet_ctx *ctx, uint64_t sid, uint32_t now) {
  if (fault_hit()) return nullptr;
  knet_session *s = new (std::nothrow) knet_session();
  if (!s) return nullptr;
  s->ctx = ctx;
  list_init(&s->unbound.node);
  s->unbound.session = s;
  s->unbound.linked = false;
  s->h.hnode.next = nullptr;
  s->h.hnode.pprev = nullptr;
  s->h.sid = sid;
  s->h.refs.store(1, std::memory_order_relaxed);
  s->h.destroy = session_destroy;
  s->mtu = KNET_MTU_DEF;
  s->mss = KNET_MTU_DEF - KNET_OVERHEAD;
  s->state.store(KNET_STATE_INIT, std::memory_order_relaxed);
  s->ssthresh = KNET_THRESH_INIT;
  s->rx_rto = KNET_RTO_DEF;
  s->rx_minrto = KNET_RTO_MIN;
  s->snd_wnd = KNET_WND_SND;
  s->rcv_wnd = KNET_WND_RCV;
  s->rmt_wnd = KNET_WND_RCV;
  list_init(&s->snd_queue);
  list_init(&s->snd_buf);
  list_init(&s->rcv_queue);
  list_init(&s->rcv_buf);
  s->interval = KNET_INTERVAL;
  s->ts_flush = KNET_INTERVAL;
  s->nodelay = KNET_NODELAY;
  s->dead_link = KNET_DEADLINK;
  s->fastresend = KNET_FAST_RESEND;
  s->nocwnd = KNET_NOCWND;
  s->stream = 1;
  s->idle_ts.store(now, std::memory_order_relaxed);
  pthread_mutex_init(&s->snd_lock, nullptr);
  pthread_mutex_init(&s->rcv_lock, nullptr);
  return s;
}

// Looks sid up and takes a reference, so that the session outlives a
// concurrent knet_destroy for as long as the caller uses it.
knet_session *acquire(knet_ctx *ctx, uint64_t sid) {
  pthread_mutex_lock(&ctx->table.lock);
  hsession *h = hsession_get(&ctx->table, sid);
  if (h) hsession_ref(h);
  pthread_mutex_unlock(&ctx->table.lock);
  return h ? ses_of(h) : nullptr;
}

inline void release(knet_session *s) { hsession_release(&s->h); }

// Takes s out of the table (and out of the unbound list). The table's
// reference passes to the caller. Requires the table lock.
void table_unlink(knet_ctx *ctx, knet_session *s) {
  hsession_unlink(&ctx->table, &s->h);
  if (s->unbound.linked) {
    list_del(&s->unbound.node);
    s->unbound.linked = false;
  }
}

enum create_result { CREATE_OK, CREATE_NOMEM, CREATE_DUP };

create_result create_session(knet_ctx *ctx, uint64_t sid, uint32_t now) {
  if (sid == 0) return CREATE_DUP;
  knet_session *s = session_new(ctx, sid, now);
  if (!s) return CREATE_NOMEM;
  pthread_mutex_lock(&ctx->table.lock);
  int rc = hsession_add(&ctx->table, &s->h);
  pthread_mutex_unlock(&ctx->table.lock);
  if (rc != 0) {
    session_destroy(&s->h);
    return CREATE_DUP;
  }
  ctx->stat.session_cnt.fetch_add(1, std::memory_order_relaxed);
  return CREATE_OK;
}

uint64_t create_logged(knet_ctx *ctx, uint64_t sid, uint32_t now) {
  switch (create_session(ctx, sid, now)) {
    case CREATE_OK:
      return sid;
    case CREATE_NOMEM:
      KLOG(ctx, KNET_LOG_ERROR, "malloc failed");
      return 0;
    case CREATE_DUP:
      KLOG(ctx, KNET_LOG_ERROR, "session add failed");
      return 0;
  }
  return 0;
}

// Unlinks and releases every session of the table.
void drop_all(knet_ctx *ctx) {
  for (uint32_t b = 0; b < HSESSION_BUCKETS; ++b) {
    for (;;) {
      pthread_mutex_lock(&ctx->table.lock);
      hlist_node *n = ctx->table.buckets[b].first;
      if (n) table_unlink(ctx, ses_of(reinterpret_cast<hsession *>(n)));
      pthread_mutex_unlock(&ctx->table.lock);
      if (!n) break;
      ctx->stat.session_cnt.fetch_sub(1, std::memory_order_relaxed);
      hsession_release(reinterpret_cast<hsession *>(n));
    }
  }
}

inline uint16_t free_window(const knet_session *s) {  // requires rcv_lock
  return s->nrcv_que < s->rcv_wnd ? static_cast<uint16_t>(s->rcv_wnd - s->nrcv_que) : 0;
}

// Moves in-order segments from rcv_buf to rcv_queue. Requires rcv_lock.
void move_ready(knet_session *s) {
  while (!list_empty(&s->rcv_buf)) {
    knet_seg *seg = seg_of(s->rcv_buf.next);
    if (seg->sn != s->rcv_nxt || s->nrcv_que >= s->rcv_wnd) break;
    list_del(&seg->node);
    list_add_tail(&seg->node, &s->rcv_queue);
    --s->nrcv_buf;
    ++s->nrcv_que;
    ++s->rcv_nxt;
  }
}

// ---------------------------------------------------------------- sending side (snd_lock held)

void shrink_buf(knet_session *s) {
  s->snd_una = list_empty(&s->snd_buf) ? s->snd_nxt : seg_of(s->snd_buf.next)->sn;
}

void parse_una(knet_session *s, uint32_t una, list_head *garbage) {
  while (!list_empty(&s->snd_buf)) {
    knet_seg *seg = seg_of(s->snd_buf.next);
    if (tdiff(una, seg->sn) <= 0) break;
    list_del(&seg->node);
    list_add_tail(&seg->node, garbage);
    --s->nsnd_buf;
  }
}

void parse_ack(knet_session *s, uint32_t sn, list_head *garbage) {
  if (tdiff(sn, s->snd_una) < 0 || tdiff(sn, s->snd_nxt) >= 0) return;
  for (list_head *n = s->snd_buf.next; n != &s->snd_buf; n = n->next) {
    knet_seg *seg = seg_of(n);
    if (seg->sn == sn) {
      list_del(n);
      list_add_tail(n, garbage);
      --s->nsnd_buf;
      break;
    }
    if (tdiff(sn, seg->sn) < 0) break;
  }
}

void update_rtt(knet_session *s, uint32_t rtt) {
  if (s->rx_srtt == 0) {
    s->rx_srtt = rtt;
    s->rx_rttval = rtt / 2;
  } else {
    uint64_t delta = rtt > s->rx_srtt ? rtt - s->rx_srtt : s->rx_srtt - rtt;
    s->rx_rttval = static_cast<uint32_t>((3ull * s->rx_rttval + delta) / 4);
    s->rx_srtt = static_cast<uint32_t>((7ull * s->rx_srtt + rtt) / 8);
    if (s->rx_srtt < 1) s->rx_srtt = 1;
  }
  uint64_t var = 4ull * s->rx_rttval;
  if (var < s->interval) var = s->interval;
  uint64_t rto = s->rx_srtt + var;
  if (rto < s->rx_minrto) rto = s->rx_minrto;
  if (rto > KNET_RTO_MAX) rto = KNET_RTO_MAX;
  s->rx_rto = static_cast<uint32_t>(rto);
}

void parse_fastack(knet_session *s, uint32_t maxack) {
  if (tdiff(maxack, s->snd_una) < 0 || tdiff(maxack, s->snd_nxt) >= 0) return;
  for (list_head *n = s->snd_buf.next; n != &s->snd_buf; n = n->next) {
    knet_seg *seg = seg_of(n);
    if (tdiff(maxack, seg->sn) <= 0) break;
    ++seg->fastack;
  }
}

void grow_cwnd(knet_session *s) {
  uint32_t mss = s->mss;
  if (s->cwnd < s->ssthresh) {
    ++s->cwnd;
    s->incr += mss;
  } else {
    if (s->incr < mss) s->incr = mss;
    s->incr += (mss * mss) / s->incr + mss / 16;
    if (static_cast<uint64_t>(s->cwnd + 1) * mss <= s->incr) ++s->cwnd;
  }
  if (s->cwnd > s->rmt_wnd) {
    s->cwnd = s->rmt_wnd;
    s->incr = s->rmt_wnd * mss;
  }
}

// ---------------------------------------------------------------- receiving side (rcv_lock held)

// Appends (sn, ts) to the pending acknowledgements; false if the list could
// not grow.
bool ack_push(knet_session *s, uint32_t sn, uint32_t ts) {
  if (s->ackcount + 1 > s->ackblock) {
    uint32_t block = 8;
    while (block < s->ackcount + 1) block <<= 1;
    knet_ack *grown = static_cast<knet_ack *>(kmalloc(sizeof(knet_ack) * block));
    if (!grown) return false;
    if (s->ackcount) memcpy(grown, s->acklist, sizeof(knet_ack) * s->ackcount);
    free(s->acklist);
    s->acklist = grown;
    s->ackblock = block;
  }
  s->acklist[s->ackcount].sn = sn;
  s->acklist[s->ackcount].ts = ts;
  ++s->ackcount;
  return true;
}

// Inserts seg into rcv_buf in sn order; returns false for a duplicate.
bool data_insert(knet_session *s, knet_seg *seg) {
  uint32_t sn = seg->sn;
  if (tdiff(sn, s->rcv_nxt + s->rcv_wnd) >= 0 || tdiff(sn, s->rcv_nxt) < 0) return false;
  list_head *pos = &s->rcv_buf;  // insert after this node
  for (list_head *n = s->rcv_buf.prev; n != &s->rcv_buf; n = n->prev) {
    knet_seg *other = seg_of(n);
    if (other->sn == sn) return false;
    if (tdiff(sn, other->sn) > 0) {
      pos = n;
      break;
    }
  }
  list_add_after(&seg->node, pos);
  ++s->nrcv_buf;
  move_ready(s);
  return true;
}

// ---------------------------------------------------------------- output

inline void output(knet_ctx *ctx, knet_session *s, const char *end) {
  int len = static_cast<int>(end - ctx->out);
  if (len > 0 && ctx->env.raw_send) ctx->env.raw_send(s->h.sid, ctx->out, len);
}

void flush(knet_ctx *ctx, knet_session *s) {
  if (!s->updated || s->state.load(std::memory_order_relaxed) == KNET_STATE_DEAD) return;
  const uint32_t current = s->current.load(std::memory_order_relaxed);
  const uint64_t sid = s->h.sid;
  char *const buf = ctx->out;
  char *ptr = buf;

  // Take the pending acknowledgements by swapping lists, so input can keep
  // appending while they are sent.
  pthread_mutex_lock(&s->rcv_lock);
  knet_ack *acks = s->acklist;
  uint32_t nacks = s->ackcount;
  uint32_t acks_block = s->ackblock;
  s->acklist = s->ackflush;
  s->ackblock = s->ackflush_block;
  s->ackcount = 0;
  const uint16_t wnd = free_window(s);
  const uint32_t rcv_nxt = s->rcv_nxt;
  pthread_mutex_unlock(&s->rcv_lock);
  s->ackflush = acks;
  s->ackflush_block = acks_block;

  for (uint32_t i = 0; i < nacks; ++i) {
    if (ptr - buf + KNET_OVERHEAD > static_cast<long>(s->mtu)) {
      output(ctx, s, ptr);
      ptr = buf;
    }
    ptr = encode_hdr(ptr, sid, KNET_CMD_ACK, wnd, acks[i].ts, acks[i].sn, rcv_nxt, 0);
  }

  int32_t lost_pkts = 0, total_pkts = 0, dead_events = 0;
  pthread_mutex_lock(&s->snd_lock);

  uint32_t ask = 0;
  if (s->rmt_wnd == 0) {
    if (s->probe_wait == 0) {
      s->probe_wait = KNET_PROBE_INIT;
      s->ts_probe = current + s->probe_wait;
    } else if (tdiff(current, s->ts_probe) >= 0) {
      if (s->probe_wait < KNET_PROBE_INIT) s->probe_wait = KNET_PROBE_INIT;
      s->probe_wait += s->probe_wait / 2;
      if (s->probe_wait > KNET_PROBE_LIMIT) s->probe_wait = KNET_PROBE_LIMIT;
      s->ts_probe = current + s->probe_wait;
      ask |= KNET_ASK_SEND;
    }
  } else {
    s->ts_probe = 0;
    s->probe_wait = 0;
  }
  const uint32_t flags = s->probe.fetch_and(KNET_ASK_TELL_AGAIN, std::memory_order_relaxed);
  ask |= flags & (KNET_ASK_SEND | KNET_ASK_TELL);
  if ((flags & KNET_ASK_TELL_AGAIN) && wnd > 0) ask |= KNET_ASK_TELL;
  auto append_probe = [&](uint8_t cmd) {
    if (ptr - buf + KNET_OVERHEAD > static_cast<long>(s->mtu)) {
      output(ctx, s, ptr);
      ptr = buf;
    }
    ptr = encode_hdr(ptr, sid, cmd, wnd, 0, 0, rcv_nxt, 0);
  };
  if (ask & KNET_ASK_SEND) append_probe(KNET_CMD_WASK);
  if (ask & KNET_ASK_TELL) append_probe(KNET_CMD_WINS);

  uint32_t window = s->snd_wnd < s->rmt_wnd ? s->snd_wnd : s->rmt_wnd;
  if (!s->nocwnd && s->cwnd < window) window = s->cwnd;

  while (tdiff(s->snd_nxt, s->snd_una + window) < 0 && !list_empty(&s->snd_queue)) {
    knet_seg *seg = seg_of(s->snd_queue.next);
    list_del(&seg->node);
    list_add_tail(&seg->node, &s->snd_buf);
    --s->nsnd_que;
    ++s->nsnd_buf;
    seg->cmd = KNET_CMD_PUSH;
    seg->sn = s->snd_nxt++;
    seg->ts = current;
    seg->una = rcv_nxt;
    seg->wnd = wnd;
    seg->resendts = current;
    seg->rto = s->rx_rto;
    seg->fastack = 0;
    seg->xmit = 0;
  }

  const uint32_t resent = s->fastresend > 0 ? s->fastresend : 0xffffffffu;
  const uint32_t rtomin = s->nodelay == 0 ? (s->rx_rto >> 3) : 0;
  bool lost = false;
  int change = 0;
  for (list_head *n = s->snd_buf.next; n != &s->snd_buf; n = n->next) {
    knet_seg *seg = seg_of(n);
    bool needsend = false;
    if (seg->xmit == 0) {
      needsend = true;
      seg->xmit = 1;
      seg->rto = s->rx_rto;
      seg->resendts = current + seg->rto + rtomin;
    } else if (tdiff(current, seg->resendts) >= 0) {
      needsend = true;
      ++seg->xmit;
      seg->rto += s->nodelay ? s->rx_rto / 2 : s->rx_rto;
      seg->resendts = current + seg->rto;
      ++lost_pkts;
      lost = true;
    } else if (seg->fastack >= resent) {
      needsend = true;
      ++seg->xmit;
      seg->fastack = 0;
      seg->resendts = current + seg->rto;
      ++change;
    }
    if (!needsend) continue;
    seg->ts = current;
    seg->wnd = wnd;
    seg->una = rcv_nxt;
    if (ptr - buf + KNET_OVERHEAD + static_cast<long>(seg->len) > static_cast<long>(s->mtu)) {
      output(ctx, s, ptr);
      ++total_pkts;
      ptr = buf;
    }
    ptr = encode_hdr(ptr, sid, KNET_CMD_PUSH, seg->wnd, seg->ts, seg->sn, seg->una, seg->len);
    memcpy(ptr, knet_seg_data(seg), seg->len);
    ptr += seg->len;
    if (seg->xmit >= s->dead_link) ++dead_events;
  }

  // The congestion state is kept up to date although nocwnd leaves it unused.
  if (change) {
    uint32_t inflight = s->snd_nxt - s->snd_una;
    s->ssthresh = inflight / 2 > KNET_THRESH_MIN ? inflight / 2 : KNET_THRESH_MIN;
    s->cwnd = s->ssthresh + resent;
    s->incr = s->cwnd * s->mss;
  }
  if (lost) {
    s->ssthresh = window / 2 > KNET_THRESH_MIN ? window / 2 : KNET_THRESH_MIN;
    s->cwnd = 1;
    s->incr = s->mss;
  }
  if (s->cwnd < 1) {
    s->cwnd = 1;
    s->incr = s->mss;
  }
  pthread_mutex_unlock(&s->snd_lock);

  if (ptr > buf) {
    output(ctx, s, ptr);
    ++total_pkts;
  }
  ctx->stat.total_pkt.fetch_add(total_pkts, std::memory_order_relaxed);
  if (lost_pkts) ctx->stat.lost_pkt.fetch_add(lost_pkts, std::memory_order_relaxed);
  if (dead_events) {
    ctx->stat.xmit_dead_cnt.fetch_add(dead_events, std::memory_order_relaxed);
    for (int32_t i = 0; i < dead_events; ++i)
      KLOG(ctx, KNET_LOG_DETAIL, "xmit_dead_cnt: %llu", static_cast<unsigned long long>(sid));
  }
}

void update(knet_ctx *ctx, knet_session *s, uint32_t now) {
  if (s->state.load(std::memory_order_relaxed) != KNET_STATE_DEAD) {
    int32_t idle = tdiff(now, s->idle_ts.load(std::memory_order_relaxed));
    if (idle > KNET_IDLE_TIMEOUT) {
      s->state.store(KNET_STATE_DEAD, std::memory_order_relaxed);
      if (ctx->env.notify) {
        if (ctx->env.debug) {
          pthread_mutex_lock(&s->snd_lock);
          uint32_t nsnd_buf = s->nsnd_buf, nsnd_que = s->nsnd_que, rttval = s->rx_rttval, srtt = s->rx_srtt;
          pthread_mutex_unlock(&s->snd_lock);
          pthread_mutex_lock(&s->rcv_lock);
          uint32_t nrcv_buf = s->nrcv_buf, nrcv_que = s->nrcv_que, ackcount = s->ackcount;
          pthread_mutex_unlock(&s->rcv_lock);
          KLOG(ctx, KNET_LOG_DETAIL, "timeout (%d), notify KNET_NOTIFY_CLOSE", idle);
          KLOG(ctx, KNET_LOG_DETAIL, "snd(buf=%u, queue=%u)", nsnd_buf, nsnd_que);
          KLOG(ctx, KNET_LOG_DETAIL, "rcv(buf=%u, queue=%u)", nrcv_buf, nrcv_que);
          KLOG(ctx, KNET_LOG_DETAIL, "ack(cnt=%u), rtt(%u, %u)", ackcount, rttval, srtt);
          KLOG(ctx, KNET_LOG_DETAIL, "lost(%d)", ctx->stat.lost_pkt.load(std::memory_order_relaxed));
        }
        ctx->env.notify(s->h.sid, KNET_NOTIFY_CLOSE, nullptr, 0);
      }
      return;
    }
  }

  s->current.store(now, std::memory_order_relaxed);
  if (!s->updated) {
    s->updated = 1;
    s->ts_flush = now;
  }
  int32_t slap = tdiff(now, s->ts_flush);
  if (slap >= KNET_CLOCK_JUMP || slap < -KNET_CLOCK_JUMP) {
    s->ts_flush = now;
    slap = 0;
  }
  if (slap >= 0) {
    s->ts_flush += s->interval;
    if (tdiff(now, s->ts_flush) >= 0) s->ts_flush = now + s->interval;
    flush(ctx, s);
  }
}

// Counts one event at the session cap; true when it is time to report, with
// the events since the last report in *count. Requires the table lock.
bool cap_event(knet_cap_report *r, uint32_t now, uint32_t *count) {
  ++r->count;
  if (r->logged && tdiff(now, r->log_ts) < KNET_CAP_LOG_INTERVAL) return false;
  r->logged = 1;
  r->log_ts = now;
  *count = r->count;
  r->count = 0;
  return true;
}

void log_cap_drop(knet_ctx *ctx, uint64_t sid, uint32_t drops) {
  KLOG(ctx, KNET_LOG_ERROR, "session limit %d reached !!! new sid: %llu dropped, %u dropped since last report",
       KNET_SESSION_MAX, static_cast<unsigned long long>(sid), drops);
}

// Creates the session for a sid first seen in a datagram. At the session cap
// the oldest unbound session created by input makes room; it leaves the
// table without a FIN and its owner hears KNET_NOTIFY_CLOSE. A flood that
// keeps its sessions alive therefore cannot keep new peers out: refreshing
// a session does not move it in the eviction order. Returns false when the
// sid cannot be admitted (every session bound, allocation failure).
bool create_from_input(knet_ctx *ctx, uint64_t sid, uint32_t now) {
  // Decide without allocating first, so that a flood at a full table of
  // bound sessions costs no allocation.
  uint32_t reported = 0;
  pthread_mutex_lock(&ctx->table.lock);
  bool room = ctx->table.count < KNET_SESSION_MAX || !list_empty(&ctx->unbound);
  bool report = !room && cap_event(&ctx->cap_drop, now, &reported);
  pthread_mutex_unlock(&ctx->table.lock);
  if (report) log_cap_drop(ctx, sid, reported);
  if (!room) return false;

  KLOG(ctx, KNET_LOG_DETAIL, "new sid: %llu", static_cast<unsigned long long>(sid));
  knet_session *s = sid ? session_new(ctx, sid, now) : nullptr;
  if (!s) {
    KLOG(ctx, KNET_LOG_ERROR, sid ? "malloc failed" : "session add failed");
    return false;
  }
  knet_session *victim = nullptr;
  bool dup = false;
  report = false;
  pthread_mutex_lock(&ctx->table.lock);
  if (hsession_get(&ctx->table, sid)) {
    dup = true;  // the owner created it meanwhile
  } else if (ctx->table.count >= KNET_SESSION_MAX) {
    if (list_empty(&ctx->unbound)) {  // the owner bound them meanwhile
      room = false;
      report = cap_event(&ctx->cap_drop, now, &reported);
    } else {
      victim = reinterpret_cast<knet_unbound_link *>(ctx->unbound.next)->session;
      table_unlink(ctx, victim);
      report = cap_event(&ctx->cap_evict, now, &reported);
    }
  }
  if (!dup && room) {
    hsession_add(&ctx->table, &s->h);
    list_add_tail(&s->unbound.node, &ctx->unbound);
    s->unbound.linked = true;
  }
  pthread_mutex_unlock(&ctx->table.lock);

  if (dup || !room) {
    session_destroy(&s->h);
    if (dup) KLOG(ctx, KNET_LOG_ERROR, "session add failed");
    if (report) log_cap_drop(ctx, sid, reported);
    return false;
  }
  ctx->stat.session_cnt.fetch_add(1, std::memory_order_relaxed);
  if (victim) {
    // The owner's update may still hold a reference: dead, it sends nothing
    // more, and the last reference frees it.
    const uint64_t old_sid = victim->h.sid;
    victim->state.store(KNET_STATE_DEAD, std::memory_order_relaxed);
    ctx->stat.session_cnt.fetch_sub(1, std::memory_order_relaxed);
    if (report)
      KLOG(ctx, KNET_LOG_ERROR,
           "session limit %d reached !!! sid: %llu evicted for new sid: %llu, %u evicted since last report",
           KNET_SESSION_MAX, static_cast<unsigned long long>(old_sid), static_cast<unsigned long long>(sid), reported);
    if (ctx->env.notify) {
      KLOG(ctx, KNET_LOG_DETAIL, "notify KNET_NOTIFY_CLOSE");
      ctx->env.notify(old_sid, KNET_NOTIFY_CLOSE, nullptr, 0);
    }
    release(victim);
  }
  return true;
}

// Whether a new segment sn may be stored under the receive budget. Past the
// budget only the next in-order segment of a session whose owner keeps up
// gets in, so a legitimate peer is slowed, never locked out. Requires
// rcv_lock.
bool budget_admits(knet_ctx *ctx, knet_session *s, uint32_t sn, int64_t cost) {
  if (ctx->rcv_held.load(std::memory_order_relaxed) + cost <= KNET_RCV_BUDGET) return true;
  return sn == s->rcv_nxt && s->nrcv_que < KNET_RCV_RESERVE;
}

// Appends formatted text at *used, cutting it at the end of the buffer.
void append_text(char *out, size_t cap, size_t *used, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void append_text(char *out, size_t cap, size_t *used, const char *fmt, ...) {
  if (*used >= cap - 1) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out + *used, cap - *used, fmt, ap);
  va_end(ap);
  if (n > 0) *used += static_cast<size_t>(n);
  if (*used > cap - 1) *used = cap - 1;
}

struct input_state {
  knet_session *s = nullptr;
  bool first = true;  // no segment of s processed yet in this datagram
  uint32_t prev_una = 0;
  bool ack_seen = false;
  uint32_t maxack = 0;
};

// End of a datagram's segments for one session: fast-ack counting and
// congestion window growth.
void input_finish(input_state *in) {
  knet_session *s = in->s;
  pthread_mutex_lock(&s->snd_lock);
  if (in->ack_seen) parse_fastack(s, in->maxack);
  if (tdiff(s->snd_una, in->prev_una) > 0 && s->cwnd < s->rmt_wnd) grow_cwnd(s);
  pthread_mutex_unlock(&s->snd_lock);
}

}  // namespace

// ==================================================================== public

extern "C" {

uint32_t knet_clock(void) {
  if (g_clock_fn) return g_clock_fn(g_clock_arg);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

void knet_set_clock(uint32_t (*clock)(void *arg), void *arg) {
  g_clock_fn = clock;
  g_clock_arg = arg;
}

const char *knet_version(void) { return "0.1"; }

int knet_setup(knet_raw_send_fn raw_send, knet_notify_fn notify, knet_log_fn log, int debug) {
  knet_ctx *ctx = cur();
  KLOG(ctx, KNET_LOG_DETAIL, "========== knet setup ==========");
  ctx->env.raw_send = raw_send;
  ctx->env.notify = notify;
  ctx->env.log = log;
  ctx->env.debug = debug;
  drop_all(ctx);
  return 0;
}

void knet_exit(void) { drop_all(cur()); }

uint64_t knet_create(uint64_t sid) {
  knet_ctx *ctx = cur();
  return create_logged(ctx, sid, knet_clock());
}

void knet_destroy(uint64_t sid) {
  knet_ctx *ctx = cur();
  pthread_mutex_lock(&ctx->table.lock);
  hsession *h = hsession_get(&ctx->table, sid);
  if (h) table_unlink(ctx, ses_of(h));
  pthread_mutex_unlock(&ctx->table.lock);
  if (!h) {
    KLOG(ctx, KNET_LOG_DETAIL, "wrong id: %llu, (%d)", static_cast<unsigned long long>(sid),
         ctx->stat.session_cnt.load(std::memory_order_relaxed));
    return;
  }
  knet_session *s = ses_of(h);
  KLOG(ctx, KNET_LOG_DETAIL, "destroy id: %llu, (%d)", static_cast<unsigned long long>(sid),
       ctx->stat.session_cnt.load(std::memory_order_relaxed));
  s->state.store(KNET_STATE_DEAD, std::memory_order_relaxed);
  if (ctx->env.raw_send) {
    char fin[KNET_OVERHEAD];
    memset(fin, 0, sizeof(fin));
    put64(fin, sid);
    put8(fin + 8, KNET_CMD_FIN);
    ctx->env.raw_send(sid, fin, KNET_OVERHEAD);
  }
  ctx->stat.session_cnt.fetch_sub(1, std::memory_order_relaxed);
  release(s);
}

int knet_bind(uint64_t sid) {
  knet_ctx *ctx = cur();
  pthread_mutex_lock(&ctx->table.lock);
  hsession *h = hsession_get(&ctx->table, sid);
  if (h) {
    knet_session *s = ses_of(h);
    if (s->unbound.linked) {
      list_del(&s->unbound.node);
      s->unbound.linked = false;
    }
  }
  pthread_mutex_unlock(&ctx->table.lock);
  if (!h) {
    KLOG(ctx, KNET_LOG_DETAIL, "wrong id: %llu", static_cast<unsigned long long>(sid));
    return KNET_ERR_FAIL;
  }
  return KNET_OK;
}

int knet_write(uint64_t sid, const char *data, int len) {
  knet_ctx *ctx = cur();
  knet_session *s = acquire(ctx, sid);
  if (!s) {
    KLOG(ctx, KNET_LOG_ERROR, "wrong sid: %llu", static_cast<unsigned long long>(sid));
    return KNET_ERR_FAIL;
  }
  if (len < 0 || (!data && len > 0)) {
    release(s);
    return KNET_ERR_FAIL;
  }
  const uint32_t mss = s->mss;
  const char *p = data;
  uint32_t left = static_cast<uint32_t>(len);

  // Top up the last queued segment first, so that a stream of small writes
  // still leaves full segments. Every queued segment has room for a full mss,
  // so the bytes are appended in place.
  pthread_mutex_lock(&s->snd_lock);
  if (left && !list_empty(&s->snd_queue)) {
    knet_seg *tail = seg_of(s->snd_queue.prev);
    if (tail->len < mss && tail->cap >= mss) {
      uint32_t k = mss - tail->len < left ? mss - tail->len : left;
      memcpy(knet_seg_data(tail) + tail->len, p, k);
      tail->len += k;
      p += k;
      left -= k;
    }
  }
  pthread_mutex_unlock(&s->snd_lock);

  list_head fresh;
  list_init(&fresh);
  uint32_t nfresh = 0;
  int rc = len;
  while (left > 0) {
    uint32_t n = left < mss ? left : mss;
    knet_seg *seg = seg_new(mss);
    if (!seg) {
      rc = KNET_ERR_NOMEM;
      break;
    }
    seg->sid = sid;
    seg->cmd = KNET_CMD_PUSH;
    seg->frg = 0;
    seg->wnd = 0;
    seg->ts = seg->sn = seg->una = 0;
    seg->resendts = seg->rto = seg->fastack = seg->xmit = 0;
    seg->len = n;
    memcpy(knet_seg_data(seg), p, n);
    list_add_tail(&seg->node, &fresh);
    ++nfresh;
    p += n;
    left -= n;
  }
  if (nfresh) {
    pthread_mutex_lock(&s->snd_lock);
    list_splice_tail(&fresh, &s->snd_queue);
    s->nsnd_que += nfresh;
    pthread_mutex_unlock(&s->snd_lock);
  }
  release(s);
  return rc;
}

namespace {
// Size of the next complete message in rcv_queue, -1 if none. Requires rcv_lock.
int peeksize_locked(knet_session *s) {
  if (list_empty(&s->rcv_queue)) return -1;
  knet_seg *seg = seg_of(s->rcv_queue.next);
  if (seg->frg == 0) return static_cast<int>(seg->len);
  if (s->nrcv_que < static_cast<uint32_t>(seg->frg) + 1) return -1;
  int size = 0;
  for (list_head *n = s->rcv_queue.next; n != &s->rcv_queue; n = n->next) {
    knet_seg *m = seg_of(n);
    size += static_cast<int>(m->len);
    if (m->frg == 0) return size;
  }
  return -1;
}
}  // namespace

int knet_peeksize(uint64_t sid) {
  knet_session *s = acquire(cur(), sid);
  if (!s) return -1;
  pthread_mutex_lock(&s->rcv_lock);
  int size = peeksize_locked(s);
  pthread_mutex_unlock(&s->rcv_lock);
  release(s);
  return size;
}

int knet_waitsnd(uint64_t sid) {
  knet_session *s = acquire(cur(), sid);
  if (!s) return -1;
  pthread_mutex_lock(&s->snd_lock);
  int waiting = static_cast<int>(s->nsnd_buf + s->nsnd_que);
  pthread_mutex_unlock(&s->snd_lock);
  release(s);
  return waiting;
}

int knet_read(uint64_t sid, char *buf, int len) {
  knet_ctx *ctx = cur();
  knet_session *s = acquire(ctx, sid);
  if (!s) {
    KLOG(ctx, KNET_LOG_DETAIL, "wrong id: %llu", static_cast<unsigned long long>(sid));
    return KNET_ERR_FAIL;
  }
  const bool peek = len < 0;
  const long room = peek ? -static_cast<long>(len) : len;
  list_head done;
  list_init(&done);

  pthread_mutex_lock(&s->rcv_lock);
  int size = peeksize_locked(s);
  if (size < 0) {
    pthread_mutex_unlock(&s->rcv_lock);
    release(s);
    return 0;
  }
  if (room < size || (!buf && size > 0)) {
    pthread_mutex_unlock(&s->rcv_lock);
    KLOG(ctx, KNET_LOG_DETAIL, "peek size %d, len %d", size, len);
    release(s);
    return 0;
  }
  const bool recover = s->nrcv_que >= s->rcv_wnd;
  int64_t freed = 0;
  char *out = buf;
  for (list_head *n = s->rcv_queue.next; n != &s->rcv_queue;) {
    knet_seg *seg = seg_of(n);
    n = n->next;
    if (seg->len) memcpy(out, knet_seg_data(seg), seg->len);
    out += seg->len;
    uint8_t frg = seg->frg;
    if (!peek) {
      list_del(&seg->node);
      list_add_tail(&seg->node, &done);
      --s->nrcv_que;
      freed += rcv_cost(seg);
    }
    if (frg == 0) break;
  }
  move_ready(s);
  if (s->nrcv_que < s->rcv_wnd && recover)
    s->probe.fetch_or(KNET_ASK_TELL | KNET_ASK_TELL_AGAIN, std::memory_order_relaxed);
  if (freed) ctx->rcv_held.fetch_sub(freed, std::memory_order_relaxed);
  pthread_mutex_unlock(&s->rcv_lock);

  free_seg_list(&done);
  release(s);
  return size;
}

int knet_recv_raw(const char *data, int size) {
  knet_ctx *ctx = cur();
  if (!data || size < KNET_OVERHEAD) return KNET_ERR_FAIL;
  const uint32_t now = knet_clock();
  const char *p = data;
  long left = size;
  input_state in;
  int rc = KNET_OK;
  list_head garbage;
  list_init(&garbage);

  while (left >= KNET_OVERHEAD) {
    const uint64_t sid = get64(p);
    if (!in.s || in.s->h.sid != sid) {
      if (in.s) {
        input_finish(&in);
        release(in.s);
        in = input_state();
      }
      in.s = acquire(ctx, sid);
      if (!in.s) {
        if (!create_from_input(ctx, sid, now)) {
          rc = KNET_ERR_FAIL;
          break;
        }
        if (ctx->env.notify) {
          KLOG(ctx, KNET_LOG_DETAIL, "notify KNET_NOTIFY_NEW");
          ctx->env.notify(sid, KNET_NOTIFY_NEW, nullptr, 0);
        }
        in.s = acquire(ctx, sid);
        if (!in.s) {
          KLOG(ctx, KNET_LOG_ERROR, "can't find sid: %llu", static_cast<unsigned long long>(sid));
          rc = KNET_ERR_FAIL;
          break;
        }
      }
    }
    knet_session *s = in.s;
    const uint8_t cmd = static_cast<uint8_t>(p[8]);
    // p[9], the fragment count, is always 0 from a conforming sender and is
    // not read: a message of several segments would never be readable.
    const uint16_t wnd = get16(p + 10);
    const uint32_t ts = get32(p + 12);
    const uint32_t sn = get32(p + 16);
    const uint32_t una = get32(p + 20);
    const uint32_t len = get32(p + 24);
    s->idle_ts.store(now, std::memory_order_relaxed);
    const long rest = left - KNET_OVERHEAD;
    if (static_cast<int32_t>(len) < 0 || static_cast<long>(len) > rest) {
      KLOG(ctx, KNET_LOG_DETAIL, "[raw recv]: size %d, len %d", static_cast<int>(rest), static_cast<int32_t>(len));
      rc = KNET_ERR_LENGTH;
      break;
    }
    if (!valid_cmd(cmd)) {
      rc = KNET_ERR_COMMAND;
      break;
    }
    const char *payload = p + KNET_OVERHEAD;
    p += KNET_OVERHEAD + len;
    left -= KNET_OVERHEAD + static_cast<long>(len);
    // No conforming sender puts more than mss bytes in a segment; such a
    // segment is skipped whole, header fields included.
    if (cmd == KNET_CMD_PUSH && len > s->mss) continue;

    pthread_mutex_lock(&s->snd_lock);
    if (in.first) {
      in.prev_una = s->snd_una;
      in.first = false;
    }
    s->rmt_wnd = wnd;
    parse_una(s, una, &garbage);
    shrink_buf(s);
    if (cmd == KNET_CMD_ACK) {
      uint32_t current = s->current.load(std::memory_order_relaxed);
      if (tdiff(current, ts) >= 0) update_rtt(s, current - ts);
      parse_ack(s, sn, &garbage);
      shrink_buf(s);
      if (!in.ack_seen || tdiff(sn, in.maxack) > 0) in.maxack = sn;
      in.ack_seen = true;
    }
    pthread_mutex_unlock(&s->snd_lock);

    switch (cmd) {
      case KNET_CMD_PUSH: {
        // A closed session takes no more data and owes no acknowledgement:
        // it never flushes, so anything queued here would only pile up.
        if (s->state.load(std::memory_order_relaxed) == KNET_STATE_DEAD) break;
        // Copy outside the lock; the rare duplicate pays a wasted allocation.
        knet_seg *seg = seg_new(len);
        if (seg) {
          seg->sid = sid;
          seg->cmd = cmd;
          seg->frg = 0;
          seg->wnd = wnd;
          seg->ts = ts;
          seg->sn = sn;
          seg->una = una;
          seg->len = len;
          seg->resendts = seg->rto = seg->fastack = seg->xmit = 0;
          if (len) memcpy(knet_seg_data(seg), payload, len);
        }
        bool ack_failed = false;
        int64_t stored = 0;
        pthread_mutex_lock(&s->rcv_lock);
        if (tdiff(sn, s->rcv_nxt + s->rcv_wnd) < 0) {
          bool wanted = tdiff(sn, s->rcv_nxt) >= 0;
          // A copy that could not be made, or that the receive budget has
          // no room for, is not acknowledged: the peer sends it again.
          if (!wanted || (seg && budget_admits(ctx, s, sn, rcv_cost(seg)))) {
            if (s->ackcount < KNET_ACK_MAX) ack_failed = !ack_push(s, sn, ts);
            if (wanted && data_insert(s, seg)) {
              stored = rcv_cost(seg);
              seg = nullptr;
              s->probe.fetch_and(~static_cast<uint32_t>(KNET_ASK_TELL_AGAIN), std::memory_order_relaxed);
            }
          }
        }
        if (stored) ctx->rcv_held.fetch_add(stored, std::memory_order_relaxed);
        pthread_mutex_unlock(&s->rcv_lock);
        free(seg);
        if (ack_failed) KLOG(ctx, KNET_LOG_ERROR, "malloc failed");
        break;
      }
      case KNET_CMD_WASK:
        s->probe.fetch_or(KNET_ASK_TELL, std::memory_order_relaxed);
        KLOG(ctx, KNET_LOG_DETAIL, "input probe");
        break;
      case KNET_CMD_WINS:
        KLOG(ctx, KNET_LOG_DETAIL, "input wins: %u", static_cast<unsigned>(wnd));
        break;
      case KNET_CMD_FIN:
        KLOG(ctx, KNET_LOG_DETAIL, "input fin: %llu", static_cast<unsigned long long>(sid));
        s->state.store(KNET_STATE_DEAD, std::memory_order_relaxed);
        if (ctx->env.notify) {
          KLOG(ctx, KNET_LOG_DETAIL, "notify KNET_NOTIFY_CLOSE");
          ctx->env.notify(sid, KNET_NOTIFY_CLOSE, nullptr, 0);
        }
        break;
      default:
        break;
    }
  }

  if (in.s) {
    if (rc == KNET_OK) input_finish(&in);
    release(in.s);
  }
  free_seg_list(&garbage);
  return rc;
}

void knet_update_all(uint32_t now) {
  knet_ctx *ctx = cur();
  // Snapshot the table with a reference on every session, then update
  // without the table lock: input keeps flowing while sessions flush, and a
  // notify callback that destroys a session cannot pull it from under us.
  uint32_t n = 0;
  for (;;) {
    pthread_mutex_lock(&ctx->table.lock);
    uint32_t count = ctx->table.count;
    if (count <= ctx->snap_cap) {
      hsession_walk(&ctx->table, [&](hsession *h) {
        hsession_ref(h);
        ctx->snap[n++] = ses_of(h);
      });
      pthread_mutex_unlock(&ctx->table.lock);
      break;
    }
    pthread_mutex_unlock(&ctx->table.lock);
    uint32_t cap = count + count / 2 + 16;
    knet_session **grown = static_cast<knet_session **>(realloc(ctx->snap, sizeof(knet_session *) * cap));
    if (!grown) {
      KLOG(ctx, KNET_LOG_ERROR, "malloc failed");
      return;
    }
    ctx->snap = grown;
    ctx->snap_cap = cap;
  }
  for (uint32_t i = 0; i < n; ++i) {
    update(ctx, ctx->snap[i], now);
    release(ctx->snap[i]);
  }
}

void knet_update_clock(void) { knet_update_all(knet_clock()); }

const char *knet_stat_info(void) {
  knet_ctx *ctx = cur();
  char *out = ctx->stat_text;
  const size_t cap = sizeof(ctx->stat_text);
  memset(out, 0, cap);
  size_t used = 0;
  append_text(out, cap, &used, "{\"xmit_dead_cnt\":%d,\"session_cnt\":%d",
              ctx->stat.xmit_dead_cnt.load(std::memory_order_relaxed),
              ctx->stat.session_cnt.load(std::memory_order_relaxed));
  append_text(out, cap, &used, ",\"total_pkt\":%d,\"lost_pkt\":%d}",
              ctx->stat.total_pkt.load(std::memory_order_relaxed), ctx->stat.lost_pkt.load(std::memory_order_relaxed));
  pthread_mutex_lock(&ctx->table.lock);
  hsession_walk(&ctx->table, [&](hsession *h) {
    if (used >= cap - 1) return;
    knet_session *s = ses_of(h);
    pthread_mutex_lock(&s->snd_lock);
    uint32_t nsnd_buf = s->nsnd_buf, nsnd_que = s->nsnd_que;
    pthread_mutex_unlock(&s->snd_lock);
    pthread_mutex_lock(&s->rcv_lock);
    uint32_t nrcv_buf = s->nrcv_buf, nrcv_que = s->nrcv_que;
    pthread_mutex_unlock(&s->rcv_lock);
    append_text(out, cap, &used, "\n s(%llu), snd(%u,%u), rcv(%u,%u)", static_cast<unsigned long long>(h->sid),
                nsnd_buf, nsnd_que, nrcv_buf, nrcv_que);
  });
  pthread_mutex_unlock(&ctx->table.lock);
  return out;
}

// ------------------------------------------------------------ seams

knet_ctx *knet_ctx_new(void) {
  knet_ctx *ctx = new (std::nothrow) knet_ctx();
  if (ctx) ctx_init(ctx);
  return ctx;
}

void knet_ctx_free(knet_ctx *ctx) {
  if (!ctx) return;
  drop_all(ctx);
  hsession_table_fini(&ctx->table);
  free(ctx->snap);
  delete ctx;
}

knet_ctx *knet_ctx_use(knet_ctx *ctx) {
  knet_ctx *prev = t_ctx;
  t_ctx = ctx;
  return prev;
}

int64_t knet_rcv_held(void) { return cur()->rcv_held.load(std::memory_order_relaxed); }

void knet_fault_alloc(int nth) { g_alloc_fail_in.store(nth, std::memory_order_relaxed); }

int knet_session_view_get(uint64_t sid, knet_session_view *v) {
  knet_session *s = acquire(cur(), sid);
  if (!s) return -1;
  memset(v, 0, sizeof(*v));
  v->state = s->state.load(std::memory_order_relaxed);
  pthread_mutex_lock(&s->snd_lock);
  v->snd_una = s->snd_una;
  v->snd_nxt = s->snd_nxt;
  v->rmt_wnd = s->rmt_wnd;
  v->snd_wnd = s->snd_wnd;
  v->cwnd = s->cwnd;
  v->ssthresh = s->ssthresh;
  v->rx_srtt = s->rx_srtt;
  v->rx_rttval = s->rx_rttval;
  v->rx_rto = s->rx_rto;
  v->nsnd_buf = s->nsnd_buf;
  v->nsnd_que = s->nsnd_que;
  v->probe_wait = s->probe_wait;
  v->ts_probe = s->ts_probe;
  pthread_mutex_unlock(&s->snd_lock);
  pthread_mutex_lock(&s->rcv_lock);
  v->rcv_nxt = s->rcv_nxt;
  v->rcv_wnd = s->rcv_wnd;
  v->nrcv_buf = s->nrcv_buf;
  v->nrcv_que = s->nrcv_que;
  v->ackcount = s->ackcount;
  pthread_mutex_unlock(&s->rcv_lock);
  v->probe = s->probe.load(std::memory_order_relaxed);
  v->current = s->current.load(std::memory_order_relaxed);
  v->idle_ts = s->idle_ts.load(std::memory_order_relaxed);
  release(s);
  return 0;
}

}  // extern "C"
