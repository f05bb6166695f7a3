/*
 * sdk_get: a small host of the vantor client SDK, built against an installed
 * SDK through pkg-config (see Makefile). It downloads the file a URL names
 * into OUTPUT:
 *
 *   sdk_get [URL [OUTPUT [TIMEOUT_S [MAX_SIZE]]]]
 *
 * Defaults: http://cdn.example/movies/clip.mp4, clip.out, 30 s, no size
 * limit. The SDK writes its state file (./user.ini) and its log directory
 * (./log, set here) in the working directory.
 *
 * What every host has to get right, shown here:
 * - The callbacks run on the SDK's scheduler thread while main() polls: what
 *   both touch is under a mutex, and the callbacks only write and record.
 * - There is no completion callback. main() polls the statistics text until
 *   its status is DONE or FAILED (the error code itself comes from
 *   error_cb), or until its own flag or time limit ends the wait.
 * - A host may stop its task from inside a callback: here on a failed write,
 *   or when the file is larger than MAX_SIZE. No callback follows.
 * - The caller (struct host) outlives the task: its resources go only after
 *   vantor_stop_task has returned.
 *
 * It prints the SDK version, the task's last statistics text, "released" and
 * "result: ...". Exit status: 0 complete, 1 usage or a local error (the
 * output file, the size limit), 2 the task failed, 3 the time limit passed.
 */
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vantor_sdk.h>

struct host {
  const char* url;
  int fd;
  uint64_t max_size; /* 0: no limit */
  pthread_mutex_t mutex;
  /* Guarded by mutex: */
  uint64_t received;
  uint64_t filesize;
  int stopped;     /* this host stopped the task from a callback */
  char why[160];   /* and why */
  int error_code;  /* from error_cb */
  char error_text[128];
};

/* Scheduler thread: each block goes to its own offset (blocks come in any
 * order, each byte once). A failed write stops the task from here. */
static int32_t on_data(void* caller, uint64_t offset, const char* data, uint64_t len, uint32_t check_code) {
  struct host* h = (struct host*)caller;
  uint64_t left = len;
  (void)check_code;
  while (left > 0) {
    ssize_t n = pwrite(h->fd, data, (size_t)left, (off_t)offset);
    if (n <= 0) break;
    data += n;
    offset += (uint64_t)n;
    left -= (uint64_t)n;
  }
  pthread_mutex_lock(&h->mutex);
  h->received += len - left;
  if (left > 0 && !h->stopped) {
    h->stopped = 1;
    snprintf(h->why, sizeof(h->why), "writing at offset %llu failed", (unsigned long long)offset);
  }
  const int stop = left > 0;
  pthread_mutex_unlock(&h->mutex);
  /* Returns at once from a callback; no callback of the task follows. */
  if (stop) vantor_stop_task(h->url);
  return 0; /* return values of callbacks are ignored */
}

/* Scheduler thread: the size, once a node told it. */
static int32_t on_filesize(void* caller, uint64_t filesize) {
  struct host* h = (struct host*)caller;
  int stop = 0;
  pthread_mutex_lock(&h->mutex);
  h->filesize = filesize;
  if (h->max_size != 0 && filesize > h->max_size && !h->stopped) {
    h->stopped = 1;
    stop = 1;
    snprintf(h->why, sizeof(h->why), "the file has %llu bytes, more than %llu", (unsigned long long)filesize,
             (unsigned long long)h->max_size);
  }
  pthread_mutex_unlock(&h->mutex);
  if (stop) vantor_stop_task(h->url);
  return 0;
}

/* Scheduler thread: the task failed (at most once per vantor_get_data). */
static int32_t on_error(void* caller, int errcode, const char* errmsg) {
  struct host* h = (struct host*)caller;
  pthread_mutex_lock(&h->mutex);
  h->error_code = errcode;
  snprintf(h->error_text, sizeof(h->error_text), "%s", errmsg != NULL ? errmsg : "");
  pthread_mutex_unlock(&h->mutex);
  return 0;
}

/* The "status" field of the statistics text; -1 for an empty text (no task). */
static int status_of(const char* stat) {
  const char* at = strstr(stat, "\"status\":");
  return at != NULL ? atoi(at + 9) : -1;
}

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  const char* url = argc > 1 ? argv[1] : "http://cdn.example/movies/clip.mp4";
  const char* output = argc > 2 ? argv[2] : "clip.out";
  const double timeout_s = argc > 3 ? atof(argv[3]) : 30;
  char version[16];
  char stat[4096];
  struct host h;
  task_info info;
  int rc = 0;
  int status = -1;
  double deadline;

  if (argc > 5 || timeout_s <= 0) {
    fprintf(stderr, "usage: sdk_get [URL [OUTPUT [TIMEOUT_S [MAX_SIZE]]]]\n");
    return 1;
  }
  if (vantor_get_version(version, (int)sizeof(version)) != 0) {
    fprintf(stderr, "vantor_get_version failed\n");
    return 1;
  }
  printf("sdk version: %s\n", version);

  memset(&h, 0, sizeof(h));
  h.url = url;
  h.max_size = argc > 4 ? strtoull(argv[4], NULL, 10) : 0;
  h.fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (h.fd < 0) {
    perror(output);
    return 1;
  }
  pthread_mutex_init(&h.mutex, NULL);

  mkdir("log", 0755);
  vantor_set_opt(VANTOR_OPT_LOG_PATH, "log");
  vantor_set_opt(VANTOR_OPT_LOG_LEVEL, "2");
  vantor_init();
  vantor_create_task(url, TASK_MODE_P2P);
  memset(&info, 0, sizeof(info));
  info.filesize = 0; /* unknown: the first node tells it (on_filesize) */
  info.start = 0;
  info.end = UINT64_MAX; /* to the end of the file */
  info.caller = &h;
  info.recv_cb = on_data;
  info.filesize_cb = on_filesize;
  info.error_cb = on_error;
  vantor_get_data(url, &info); /* info is copied: it may go now */

  /* Done, failed, stopped by a callback, or out of time. The text query
   * waits at most 2 s for the SDK's answer. */
  deadline = now_s() + timeout_s;
  for (;;) {
    const struct timespec pause = {0, 200 * 1000 * 1000};
    int stopped;
    nanosleep(&pause, NULL);
    vantor_get_task_stat(url, stat, (int)sizeof(stat));
    status = status_of(stat);
    pthread_mutex_lock(&h.mutex);
    stopped = h.stopped;
    pthread_mutex_unlock(&h.mutex);
    if (stopped || status == VANTOR_TASK_STATUS_DONE || status == VANTOR_TASK_STATUS_FAILED) break;
    if (now_s() >= deadline) break;
  }
  printf("task stat: %s\n", stat);

  /* Once this returns no callback runs: h is main()'s alone. */
  vantor_stop_task(url);
  vantor_release();
  printf("released\n");

  if (close(h.fd) != 0 && !h.stopped) {
    h.stopped = 1;
    snprintf(h.why, sizeof(h.why), "closing %s failed", output);
  }
  if (h.stopped) {
    printf("result: stopped: %s; %llu bytes kept in %s\n", h.why, (unsigned long long)h.received, output);
    rc = 1;
  } else if (status == VANTOR_TASK_STATUS_DONE) {
    printf("result: complete: %llu bytes in %s\n", (unsigned long long)h.received, output);
  } else if (status == VANTOR_TASK_STATUS_FAILED) {
    printf("result: failed: %d %s\n", h.error_code, h.error_text);
    rc = 2;
  } else {
    printf("result: timeout after %g s (status %d), %llu bytes kept in %s\n", timeout_s, status,
           (unsigned long long)h.received, output);
    rc = 3;
  }
  pthread_mutex_destroy(&h.mutex);
  return rc;
}
