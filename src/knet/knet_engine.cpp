// The ARQ engine of one session: segment records, writing and reading,
// input of one segment, and update with its flush broken into steps.
//
// raw_send runs with snd_lock held while flush emits the data segments it
// walks in snd_buf; snd_lock and rcv_lock are never held together; notify
// and log run with no lock held.
#include "knet/knet_engine.h"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// ---------------------------------------------------------------- segments

knet_seg *seg_new(uint32_t cap) {
  knet_seg *seg = static_cast<knet_seg *>(knet_kmalloc(sizeof(knet_seg) + cap));
  if (seg) {
    list_init(&seg->node);
    seg->cap = cap;
  }
  return seg;
}

inline knet_seg *seg_of(list_head *n) { return reinterpret_cast<knet_seg *>(n); }

// What a received segment costs against the module's receive budget.
inline int64_t rcv_cost(const knet_seg *seg) { return static_cast<int64_t>(sizeof(knet_seg) + seg->cap); }

int64_t rcv_list_cost(list_head *h) {
  int64_t sum = 0;
  for (list_head *n = h->next; n != h; n = n->next) sum += rcv_cost(seg_of(n));
  return sum;
}

inline int32_t tdiff(uint32_t later, uint32_t earlier) { return knet_tdiff(later, earlier); }

// ---------------------------------------------------------------- receiving side (rcv_lock held)

inline uint16_t free_window(const knet_session *s) {
  return s->nrcv_que < s->rcv_wnd ? static_cast<uint16_t>(s->rcv_wnd - s->nrcv_que) : 0;
}

// Moves in-order segments from rcv_buf to rcv_queue.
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

// Appends (sn, ts) to the pending acknowledgements; false if the list could
// not grow.
bool ack_push(knet_session *s, uint32_t sn, uint32_t ts) {
  if (s->ackcount + 1 > s->ackblock) {
    uint32_t block = 8;
    while (block < s->ackcount + 1) block <<= 1;
    knet_ack *grown = static_cast<knet_ack *>(knet_kmalloc(sizeof(knet_ack) * block));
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

// Whether a new segment sn may be stored under the receive budget. Past the
// budget only the next in-order segment of a session whose owner keeps up
// gets in, so a legitimate peer is slowed, never locked out.
bool budget_admits(knet_ctx *ctx, knet_session *s, uint32_t sn, int64_t cost) {
  if (ctx->rcv_held.load(std::memory_order_relaxed) + cost <= KNET_RCV_BUDGET) return true;
  return sn == s->rcv_nxt && s->nrcv_que < KNET_RCV_RESERVE;
}

// Size of the next complete message in rcv_queue, -1 if none.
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
    s->nsnd_bytes -= seg->len;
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
      s->nsnd_bytes -= seg->len;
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

// ---------------------------------------------------------------- output

// Packs the segments of one flush into datagrams of at most mtu bytes: a
// datagram is closed only when the next segment would not fit, and once more
// at the end of the flush. Closed datagrams go to raw_send one by one, or
// collect in the staging area and go to raw_send_batch together when the
// flush ends or the area is full.
struct dgram_writer {
  knet_ctx *ctx;
  knet_session *s;
  knet_raw_send_batch_fn batch;  // null: one raw_send per datagram
  int staged;                    // closed datagrams waiting for batch
  char *buf;                     // the datagram being assembled
  char *ptr;
};

void writer_init(dgram_writer *w, knet_ctx *ctx, knet_session *s) {
  w->ctx = ctx;
  w->s = s;
  w->batch = ctx->raw_send_batch;
  w->staged = 0;
  w->buf = ctx->out[0];
  w->ptr = w->buf;
}

void writer_hand_over(dgram_writer *w) {
  if (w->staged == 0) return;
  w->batch(w->s->h.sid, w->ctx->out_iov, w->staged);
  w->staged = 0;
  w->buf = w->ctx->out[0];
  w->ptr = w->buf;
}

// Closes the datagram assembled so far, if any; true when there was one.
bool writer_emit(dgram_writer *w) {
  int len = static_cast<int>(w->ptr - w->buf);
  if (len <= 0) return false;
  if (!w->batch) {
    if (w->ctx->env.raw_send) w->ctx->env.raw_send(w->s->h.sid, w->buf, len);
    w->ptr = w->buf;
    return true;
  }
  w->ctx->out_iov[w->staged] = knet_iov{w->buf, len};
  if (++w->staged == KNET_BATCH_MAX) {
    writer_hand_over(w);
  } else {
    w->buf = w->ctx->out[w->staged];
    w->ptr = w->buf;
  }
  return true;
}

// Closes the last datagram and hands over what is staged; true when a
// datagram was closed.
bool writer_finish(dgram_writer *w) {
  bool closed = writer_emit(w);
  if (w->batch) writer_hand_over(w);
  return closed;
}

// Starts a new datagram first when `need` more bytes would not fit; true
// when one was closed.
bool writer_reserve(dgram_writer *w, uint32_t need) {
  if (w->ptr - w->buf + static_cast<long>(need) <= static_cast<long>(w->s->mtu)) return false;
  return writer_emit(w);
}

// Appends a segment without payload (ACK, WASK, WINS).
void writer_put(dgram_writer *w, const knet_seg_hdr &h) { w->ptr = knet_seg_encode(w->ptr, h); }

// Appends a PUSH and its h.len payload bytes.
void writer_put_push(dgram_writer *w, const knet_seg_hdr &h, const char *payload) {
  w->ptr = knet_seg_encode(w->ptr, h);
  memcpy(w->ptr, payload, h.len);
  w->ptr += h.len;
}

// What the receiving side tells the peer in every segment of one flush.
struct rcv_snapshot {
  knet_ack *acks;
  uint32_t nacks;
  uint16_t wnd;
  uint32_t rcv_nxt;
};

// Takes the pending acknowledgements by swapping lists, so input can keep
// appending while they are sent. The taken list becomes the spare.
rcv_snapshot take_acks(knet_session *s) {
  rcv_snapshot r;
  pthread_mutex_lock(&s->rcv_lock);
  r.acks = s->acklist;
  r.nacks = s->ackcount;
  uint32_t acks_block = s->ackblock;
  s->acklist = s->ackflush;
  s->ackblock = s->ackflush_block;
  s->ackcount = 0;
  r.wnd = free_window(s);
  r.rcv_nxt = s->rcv_nxt;
  pthread_mutex_unlock(&s->rcv_lock);
  s->ackflush = r.acks;
  s->ackflush_block = acks_block;
  return r;
}

void emit_acks(dgram_writer *w, const rcv_snapshot &r) {
  for (uint32_t i = 0; i < r.nacks; ++i) {
    writer_reserve(w, KNET_OVERHEAD);
    writer_put(w, knet_seg_hdr{w->s->h.sid, KNET_CMD_ACK, r.wnd, r.acks[i].ts, r.acks[i].sn, r.rcv_nxt, 0});
  }
}

// Window probing: when the peer's window is 0, schedules the next WASK with
// a growing wait; merges in the probe flags set by input and read. Returns
// the KNET_ASK_SEND / KNET_ASK_TELL bits to send now. Requires snd_lock.
uint32_t probe_window(knet_session *s, uint32_t current, uint16_t wnd) {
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
  return ask;
}

void emit_probes(dgram_writer *w, const rcv_snapshot &r, uint32_t ask) {
  const uint8_t cmds[2] = {KNET_CMD_WASK, KNET_CMD_WINS};
  const uint32_t bits[2] = {KNET_ASK_SEND, KNET_ASK_TELL};
  for (int i = 0; i < 2; ++i) {
    if (!(ask & bits[i])) continue;
    writer_reserve(w, KNET_OVERHEAD);
    writer_put(w, knet_seg_hdr{w->s->h.sid, cmds[i], r.wnd, 0, 0, r.rcv_nxt, 0});
  }
}

// Segments the send window allows: the smaller of ours and the peer's, and
// the congestion window unless nocwnd. Requires snd_lock.
uint32_t send_window(const knet_session *s) {
  uint32_t window = s->snd_wnd < s->rmt_wnd ? s->snd_wnd : s->rmt_wnd;
  if (!s->nocwnd && s->cwnd < window) window = s->cwnd;
  return window;
}

// Moves queued segments into snd_buf while the window has room, giving each
// its sequence number. Requires snd_lock.
void queue_to_buf(knet_session *s, uint32_t window, uint32_t current, const rcv_snapshot &r) {
  while (tdiff(s->snd_nxt, s->snd_una + window) < 0 && !list_empty(&s->snd_queue)) {
    knet_seg *seg = seg_of(s->snd_queue.next);
    list_del(&seg->node);
    list_add_tail(&seg->node, &s->snd_buf);
    --s->nsnd_que;
    ++s->nsnd_buf;
    seg->cmd = KNET_CMD_PUSH;
    seg->sn = s->snd_nxt++;
    seg->ts = current;
    seg->una = r.rcv_nxt;
    seg->wnd = r.wnd;
    seg->resendts = current;
    seg->rto = s->rx_rto;
    seg->fastack = 0;
    seg->xmit = 0;
  }
}

struct send_result {
  int32_t lost_pkts = 0;
  int32_t total_pkts = 0;
  int32_t dead_events = 0;
  bool lost = false;  // a timer expired
  int change = 0;     // fast resends
};

// Sends what is due in snd_buf: first transmissions, expired timers and fast
// resends. Requires snd_lock.
send_result send_due(dgram_writer *w, uint32_t current, const rcv_snapshot &r, uint32_t resent) {
  knet_session *s = w->s;
  send_result out;
  const uint32_t rtomin = s->nodelay == 0 ? (s->rx_rto >> 3) : 0;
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
      ++out.lost_pkts;
      out.lost = true;
    } else if (seg->fastack >= resent) {
      needsend = true;
      ++seg->xmit;
      seg->fastack = 0;
      seg->resendts = current + seg->rto;
      ++out.change;
    }
    if (!needsend) continue;
    seg->ts = current;
    seg->wnd = r.wnd;
    seg->una = r.rcv_nxt;
    if (writer_reserve(w, KNET_OVERHEAD + seg->len)) ++out.total_pkts;
    writer_put_push(w, knet_seg_hdr{s->h.sid, KNET_CMD_PUSH, seg->wnd, seg->ts, seg->sn, seg->una, seg->len},
               knet_seg_data(seg));
    if (seg->xmit >= s->dead_link) ++out.dead_events;
  }
  return out;
}

// Congestion state after the sends. It is kept up to date although nocwnd
// leaves it unused. Requires snd_lock.
void adjust_cwnd(knet_session *s, const send_result &sr, uint32_t window, uint32_t resent) {
  if (sr.change) {
    uint32_t inflight = s->snd_nxt - s->snd_una;
    s->ssthresh = inflight / 2 > KNET_THRESH_MIN ? inflight / 2 : KNET_THRESH_MIN;
    s->cwnd = s->ssthresh + resent;
    s->incr = s->cwnd * s->mss;
  }
  if (sr.lost) {
    s->ssthresh = window / 2 > KNET_THRESH_MIN ? window / 2 : KNET_THRESH_MIN;
    s->cwnd = 1;
    s->incr = s->mss;
  }
  if (s->cwnd < 1) {
    s->cwnd = 1;
    s->incr = s->mss;
  }
}

void count_sends(knet_ctx *ctx, uint64_t sid, const send_result &sr) {
  ctx->stat.total_pkt.fetch_add(sr.total_pkts, std::memory_order_relaxed);
  if (sr.lost_pkts) ctx->stat.lost_pkt.fetch_add(sr.lost_pkts, std::memory_order_relaxed);
  const uint64_t resent = static_cast<uint64_t>(sr.lost_pkts) + static_cast<uint64_t>(sr.change);
  if (resent) ctx->stat.retrans_pkt.fetch_add(resent, std::memory_order_relaxed);
  if (sr.dead_events) {
    ctx->stat.xmit_dead_cnt.fetch_add(sr.dead_events, std::memory_order_relaxed);
    for (int32_t i = 0; i < sr.dead_events; ++i)
      KLOG(ctx, KNET_LOG_DETAIL, "xmit_dead_cnt: %llu", static_cast<unsigned long long>(sid));
  }
}

void flush(knet_session *s) {
  if (!s->updated || s->state.load(std::memory_order_relaxed) == KNET_STATE_DEAD) return;
  knet_ctx *ctx = s->ctx;
  const uint32_t current = s->current.load(std::memory_order_relaxed);
  dgram_writer w;
  writer_init(&w, ctx, s);

  const rcv_snapshot r = take_acks(s);
  emit_acks(&w, r);

  pthread_mutex_lock(&s->snd_lock);
  emit_probes(&w, r, probe_window(s, current, r.wnd));
  const uint32_t window = send_window(s);
  queue_to_buf(s, window, current, r);
  const uint32_t resent = s->fastresend > 0 ? s->fastresend : 0xffffffffu;
  send_result sr = send_due(&w, current, r, resent);
  adjust_cwnd(s, sr, window, resent);
  pthread_mutex_unlock(&s->snd_lock);

  if (writer_finish(&w)) ++sr.total_pkts;
  count_sends(ctx, s->h.sid, sr);
}

// The idle timeout: true when the session just died of it (and the owner
// was told).
bool idle_expired(knet_session *s, uint32_t now) {
  if (s->state.load(std::memory_order_relaxed) == KNET_STATE_DEAD) return false;
  int32_t idle = tdiff(now, s->idle_ts.load(std::memory_order_relaxed));
  if (idle <= KNET_IDLE_TIMEOUT) return false;
  knet_ctx *ctx = s->ctx;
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
  return true;
}

}  // namespace

// ==================================================================== session records

void knet_free_seg_list(list_head *h) {
  while (!list_empty(h)) {
    list_head *n = h->next;
    list_del(n);
    free(seg_of(n));
  }
}

void knet_session_free(hsession *h) {
  knet_session *s = knet_ses_of(h);
  // The last reference is gone: no thread can touch the lists any more.
  const int64_t held = rcv_list_cost(&s->rcv_queue) + rcv_list_cost(&s->rcv_buf);
  if (held) s->ctx->rcv_held.fetch_sub(held, std::memory_order_relaxed);
  knet_free_seg_list(&s->snd_queue);
  knet_free_seg_list(&s->snd_buf);
  knet_free_seg_list(&s->rcv_queue);
  knet_free_seg_list(&s->rcv_buf);
  free(s->acklist);
  free(s->ackflush);
  pthread_mutex_destroy(&s->snd_lock);
  pthread_mutex_destroy(&s->rcv_lock);
  delete s;
}

knet_session *knet_session_new(knet_ctx *ctx, uint64_t sid, uint32_t now) {
  if (knet_alloc_fault_hit()) return nullptr;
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
  s->h.destroy = knet_session_free;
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

// ==================================================================== writing and reading

int knet_session_write(knet_session *s, const char *data, int len) {
  const uint64_t sid = s->h.sid;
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
      s->nsnd_bytes += k;
      p += k;
      left -= k;
    }
  }
  pthread_mutex_unlock(&s->snd_lock);

  list_head fresh;
  list_init(&fresh);
  uint32_t nfresh = 0;
  uint64_t fresh_bytes = 0;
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
    fresh_bytes += n;
    p += n;
    left -= n;
  }
  if (nfresh) {
    pthread_mutex_lock(&s->snd_lock);
    list_splice_tail(&fresh, &s->snd_queue);
    s->nsnd_que += nfresh;
    s->nsnd_bytes += fresh_bytes;
    pthread_mutex_unlock(&s->snd_lock);
  }
  return rc;
}

int knet_session_peeksize(knet_session *s) {
  pthread_mutex_lock(&s->rcv_lock);
  int size = peeksize_locked(s);
  pthread_mutex_unlock(&s->rcv_lock);
  return size;
}

int knet_session_read(knet_session *s, char *buf, int len) {
  knet_ctx *ctx = s->ctx;
  const bool peek = len < 0;
  const long room = peek ? -static_cast<long>(len) : len;
  list_head done;
  list_init(&done);

  pthread_mutex_lock(&s->rcv_lock);
  int size = peeksize_locked(s);
  if (size < 0) {
    pthread_mutex_unlock(&s->rcv_lock);
    return 0;
  }
  if (room < size || (!buf && size > 0)) {
    pthread_mutex_unlock(&s->rcv_lock);
    KLOG(ctx, KNET_LOG_DETAIL, "peek size %d, len %d", size, len);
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

  knet_free_seg_list(&done);
  return size;
}

// ==================================================================== input

void knet_input_segment(knet_input_state *in, const knet_seg_hdr &h, const char *payload, list_head *garbage) {
  knet_session *s = in->s;
  knet_ctx *ctx = s->ctx;
  // No conforming sender puts more than mss bytes in a segment; such a
  // segment is skipped whole, header fields included.
  if (h.cmd == KNET_CMD_PUSH && h.len > s->mss) return;

  pthread_mutex_lock(&s->snd_lock);
  if (in->first) {
    in->prev_una = s->snd_una;
    in->first = false;
  }
  s->rmt_wnd = h.wnd;
  parse_una(s, h.una, garbage);
  shrink_buf(s);
  if (h.cmd == KNET_CMD_ACK) {
    uint32_t current = s->current.load(std::memory_order_relaxed);
    if (tdiff(current, h.ts) >= 0) update_rtt(s, current - h.ts);
    parse_ack(s, h.sn, garbage);
    shrink_buf(s);
    if (!in->ack_seen || tdiff(h.sn, in->maxack) > 0) in->maxack = h.sn;
    in->ack_seen = true;
  }
  pthread_mutex_unlock(&s->snd_lock);

  switch (h.cmd) {
    case KNET_CMD_PUSH: {
      // A closed session takes no more data and owes no acknowledgement:
      // it never flushes, so anything queued here would only pile up.
      if (s->state.load(std::memory_order_relaxed) == KNET_STATE_DEAD) break;
      // Copy outside the lock; the rare duplicate pays a wasted allocation.
      knet_seg *seg = seg_new(h.len);
      if (seg) {
        seg->sid = h.sid;
        seg->cmd = h.cmd;
        seg->frg = 0;
        seg->wnd = h.wnd;
        seg->ts = h.ts;
        seg->sn = h.sn;
        seg->una = h.una;
        seg->len = h.len;
        seg->resendts = seg->rto = seg->fastack = seg->xmit = 0;
        if (h.len) memcpy(knet_seg_data(seg), payload, h.len);
      }
      bool ack_failed = false;
      int64_t stored = 0;
      pthread_mutex_lock(&s->rcv_lock);
      if (tdiff(h.sn, s->rcv_nxt + s->rcv_wnd) < 0) {
        bool wanted = tdiff(h.sn, s->rcv_nxt) >= 0;
        // A copy that could not be made, or that the receive budget has
        // no room for, is not acknowledged: the peer sends it again.
        if (!wanted || (seg && budget_admits(ctx, s, h.sn, rcv_cost(seg)))) {
          if (s->ackcount < KNET_ACK_MAX) ack_failed = !ack_push(s, h.sn, h.ts);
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
      KLOG(ctx, KNET_LOG_DETAIL, "input wins: %u", static_cast<unsigned>(h.wnd));
      break;
    case KNET_CMD_FIN:
      KLOG(ctx, KNET_LOG_DETAIL, "input fin: %llu", static_cast<unsigned long long>(h.sid));
      s->state.store(KNET_STATE_DEAD, std::memory_order_relaxed);
      if (ctx->env.notify) {
        KLOG(ctx, KNET_LOG_DETAIL, "notify KNET_NOTIFY_CLOSE");
        ctx->env.notify(h.sid, KNET_NOTIFY_CLOSE, nullptr, 0);
      }
      break;
    default:
      break;
  }
}

void knet_input_finish(knet_input_state *in) {
  knet_session *s = in->s;
  pthread_mutex_lock(&s->snd_lock);
  if (in->ack_seen) parse_fastack(s, in->maxack);
  if (tdiff(s->snd_una, in->prev_una) > 0 && s->cwnd < s->rmt_wnd) grow_cwnd(s);
  pthread_mutex_unlock(&s->snd_lock);
}

// ==================================================================== update

void knet_session_update(knet_session *s, uint32_t now) {
  if (idle_expired(s, now)) return;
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
    flush(s);
  }
}
