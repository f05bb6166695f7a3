// The knet module: the per-process state and its seams (clock, allocation
// fault hook, module state per thread), log routing, the session table glue
// (lookup with a reference, creation with the session cap, removal), the
// public functions and the statistics text. What happens inside one session
// is in knet_engine.cpp; the segment codec in knet_segment.cpp.
//
// Locking summary (details in knet_internal.h): the table lock covers the
// table only and is never held while a session lock is taken except for the
// owner's short statistic walks; no lock is held while notify or log run.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <new>

#include "knet/hsession.h"
#include "knet/knet.h"
#include "knet/knet_engine.h"
#include "knet/knet_internal.h"
#include "knet/knet_segment.h"

namespace {

// ---------------------------------------------------------------- clock

uint32_t (*g_clock_fn)(void *) = nullptr;
void *g_clock_arg = nullptr;

inline int32_t tdiff(uint32_t later, uint32_t earlier) { return knet_tdiff(later, earlier); }

// ---------------------------------------------------------------- allocation

// Fault-injection countdown for tests: the n-th allocation from now fails.
std::atomic<int> g_alloc_fail_in{0};

// ---------------------------------------------------------------- context

knet_ctx *default_ctx();
thread_local knet_ctx *t_ctx = nullptr;

inline knet_ctx *cur() { return t_ctx ? t_ctx : default_ctx(); }

void ctx_init(knet_ctx *ctx) {
  ctx->env = KNETENV{nullptr, nullptr, nullptr, 0};
  ctx->raw_send_batch = nullptr;
  hsession_table_init(&ctx->table);
  ctx->stat.xmit_dead_cnt = 0;
  ctx->stat.session_cnt = 0;
  ctx->stat.total_pkt = 0;
  ctx->stat.lost_pkt = 0;
  ctx->stat.retrans_pkt = 0;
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

inline knet_session *ses_of(hsession *h) { return knet_ses_of(h); }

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
  knet_session *s = knet_session_new(ctx, sid, now);
  if (!s) return CREATE_NOMEM;
  pthread_mutex_lock(&ctx->table.lock);
  int rc = hsession_add(&ctx->table, &s->h);
  pthread_mutex_unlock(&ctx->table.lock);
  if (rc != 0) {
    knet_session_free(&s->h);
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
  knet_session *s = sid ? knet_session_new(ctx, sid, now) : nullptr;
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
    knet_session_free(&s->h);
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


}  // namespace

// ==================================================================== module services

bool knet_alloc_fault_hit() {
  if (g_alloc_fail_in.load(std::memory_order_relaxed) <= 0) return false;
  return g_alloc_fail_in.fetch_sub(1, std::memory_order_relaxed) == 1;
}

void *knet_kmalloc(size_t n) { return knet_alloc_fault_hit() ? nullptr : malloc(n); }

void knet_print_log(const KNETENV &env, int level, int line, const char *fmt, ...) {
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

void knet_set_raw_send_batch(knet_raw_send_batch_fn fn) { cur()->raw_send_batch = fn; }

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
    knet_seg_encode(fin, knet_seg_hdr{sid, KNET_CMD_FIN, 0, 0, 0, 0, 0});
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
  int rc = knet_session_write(s, data, len);
  release(s);
  return rc;
}


int knet_peeksize(uint64_t sid) {
  knet_session *s = acquire(cur(), sid);
  if (!s) return -1;
  int size = knet_session_peeksize(s);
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

int64_t knet_waitsnd_bytes(uint64_t sid) {
  knet_session *s = acquire(cur(), sid);
  if (!s) return -1;
  pthread_mutex_lock(&s->snd_lock);
  int64_t waiting = static_cast<int64_t>(s->nsnd_bytes);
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
  int size = knet_session_read(s, buf, len);
  release(s);
  return size;
}

int knet_recv_raw(const char *data, int size) {
  knet_ctx *ctx = cur();
  if (!data || size < KNET_OVERHEAD) return KNET_ERR_FAIL;
  const uint32_t now = knet_clock();
  const char *p = data;
  long left = size;
  knet_input_state in;
  int rc = KNET_OK;
  list_head garbage;
  list_init(&garbage);

  knet_seg_hdr h;
  while (knet_seg_decode(p, left, &h) == KNET_OVERHEAD) {
    const uint64_t sid = h.sid;
    if (!in.s || in.s->h.sid != sid) {
      if (in.s) {
        knet_input_finish(&in);
        release(in.s);
        in = knet_input_state();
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
    in.s->idle_ts.store(now, std::memory_order_relaxed);
    const long rest = left - KNET_OVERHEAD;
    if (static_cast<int32_t>(h.len) < 0 || static_cast<long>(h.len) > rest) {
      KLOG(ctx, KNET_LOG_DETAIL, "[raw recv]: size %d, len %d", static_cast<int>(rest), static_cast<int32_t>(h.len));
      rc = KNET_ERR_LENGTH;
      break;
    }
    if (!knet_seg_valid_cmd(h.cmd)) {
      rc = KNET_ERR_COMMAND;
      break;
    }
    const char *payload = p + KNET_OVERHEAD;
    p += KNET_OVERHEAD + h.len;
    left -= KNET_OVERHEAD + static_cast<long>(h.len);
    knet_input_segment(&in, h, payload, &garbage);
  }

  if (in.s) {
    if (rc == KNET_OK) knet_input_finish(&in);
    release(in.s);
  }
  knet_free_seg_list(&garbage);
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
    knet_session_update(ctx->snap[i], now);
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

uint64_t knet_retransmissions(void) { return cur()->stat.retrans_pkt.load(std::memory_order_relaxed); }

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
