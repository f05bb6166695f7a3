// Internal to knet: the session table. Not part of the public interface.
//
// 4096 buckets of singly linked session lists, keyed by sid through the
// lookup3 final mix seeded with 1037. The table is shared by the receive
// thread (lookups and inserts of sessions created by input) and the owner
// thread (everything else), so every lookup, insert, removal and walk runs
// under `lock`; the hsession_* functions below require the caller to hold it.
//
// Lifetime: a session carries a reference count. The table owns one
// reference; a thread that uses a session outside the table lock takes its
// own (hsession_ref under the lock) and drops it with hsession_release. The
// last release calls the session's destroy function, so a session removed by
// the owner while the receive thread is still inside it is freed by whichever
// thread leaves last.
#ifndef VANTOR_KNET_HSESSION_H
#define VANTOR_KNET_HSESSION_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "knet/list.h"

#define HSESSION_BUCKETS 4096
#define HSESSION_SEED 1037

// Embedded as the first member of every knet session.
struct hsession {
  hlist_node hnode;              // link in the bucket list; guarded by the table lock
  uint64_t sid;                  // immutable
  std::atomic<int> refs;         // the table's reference plus one per user
  void (*destroy)(hsession *);   // frees the whole session on the last release
};

struct hsession_table {
  pthread_mutex_t lock;
  hlist_head buckets[HSESSION_BUCKETS];  // guarded by lock
  uint32_t count;                        // sessions linked; guarded by lock
};

void hsession_table_init(hsession_table *t);
void hsession_table_fini(hsession_table *t);

uint32_t hsession_bucket(uint64_t sid);

// Requires: t->lock held (for all four).
hsession *hsession_get(hsession_table *t, uint64_t sid);
// Links s at the head of its bucket, taking over the caller's initial
// reference; returns -1 (and links nothing) when the sid is present.
int hsession_add(hsession_table *t, hsession *s);
// Unlinks s. The table's reference passes to the caller, who releases it
// once the lock is dropped.
void hsession_unlink(hsession_table *t, hsession *s);
// Calls fn on every session, bucket 0 to 4095, each bucket from its head.
// fn must not add or remove sessions.
template <typename Fn>
void hsession_walk(hsession_table *t, Fn fn) {
  for (uint32_t b = 0; b < HSESSION_BUCKETS; ++b)
    for (hlist_node *n = t->buckets[b].first; n; n = n->next) fn(reinterpret_cast<hsession *>(n));
}

static inline void hsession_ref(hsession *s) { s->refs.fetch_add(1, std::memory_order_relaxed); }
static inline void hsession_release(hsession *s) {
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) s->destroy(s);
}

#endif  // VANTOR_KNET_HSESSION_H
