// Session table of the transport: buckets, lookup, insert and removal.
#include "knet/hsession.h"

#include "knet/jhash.h"

// Keeps sessions in hash chains keyed by sid: get walks one bucket, add refuses a present sid and
// links at the head, unlink removes and lowers count; the caller holds the table lock throughout.
void hsession_table_init(hsession_table *t) {
  pthread_mutex_init(&t->lock, nullptr);
  for (auto &b : t->buckets) b.first = nullptr;
  t->count = 0;
}

void hsession_table_fini(hsession_table *t) { pthread_mutex_destroy(&t->lock); }

uint32_t hsession_bucket(uint64_t sid) {
  // Both halves of the sid feed the mix; the mask works because the bucket count is a power of
  // two.
  return jhash_2words(static_cast<uint32_t>(sid >> 32), static_cast<uint32_t>(sid), HSESSION_SEED) &
         (HSESSION_BUCKETS - 1);
}

hsession *hsession_get(hsession_table *t, uint64_t sid) {
  for (hlist_node *n = t->buckets[hsession_bucket(sid)].first; n; n = n->next) {
    // The cast holds because hnode is the first member of hsession.
    hsession *s = reinterpret_cast<hsession *>(n);
    if (s->sid == sid) return s;
  }
  return nullptr;
}

int hsession_add(hsession_table *t, hsession *s) {
  if (hsession_get(t, s->sid)) return -1;
  hlist_add_head(&s->hnode, &t->buckets[hsession_bucket(s->sid)]);
  ++t->count;
  return 0;
}

void hsession_unlink(hsession_table *t, hsession *s) {
  hlist_del(&s->hnode);
  --t->count;
}
