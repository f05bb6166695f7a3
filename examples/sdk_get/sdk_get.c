/*
 * sdk_get: the smallest host of the vantor client SDK, built against an
 * installed SDK through pkg-config (see Makefile). It prints the SDK version,
 * starts the SDK, creates a download task for a URL, prints the task's
 * statistics text, stops the task and shuts the SDK down.
 *
 *   sdk_get [URL]
 *
 * The SDK writes its state file (./user.ini) and log directory (./log, set
 * here) in the working directory. A real host would also call
 * vantor_get_data with a task_info carrying its callbacks, and poll the
 * statistics text until the task is done (status 3) or failed (status 5).
 * Exit status 0 when every call succeeded.
 */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <vantor_sdk.h>

int main(int argc, char** argv) {
  const char* url = argc > 1 ? argv[1] : "http://cdn.example/movies/clip.mp4";
  char version[16];
  char stat[4096];

  if (vantor_get_version(version, (int)sizeof(version)) != 0) {
    fprintf(stderr, "vantor_get_version failed\n");
    return 1;
  }
  printf("sdk version: %s\n", version);

  mkdir("log", 0755);
  vantor_set_opt(VANTOR_OPT_LOG_PATH, "log");
  vantor_set_opt(VANTOR_OPT_LOG_LEVEL, "2");
  if (vantor_init() != 0) {
    fprintf(stderr, "vantor_init failed\n");
    return 1;
  }
  if (vantor_create_task(url, TASK_MODE_P2P) != 0) {
    fprintf(stderr, "vantor_create_task failed\n");
    vantor_release();
    return 1;
  }
  memset(stat, 0, sizeof(stat));
  vantor_get_task_stat(url, stat, (int)sizeof(stat));
  printf("task stat: %s\n", stat);
  if (vantor_stop_task(url) != 0 || vantor_release() != 0) {
    fprintf(stderr, "stopping the SDK failed\n");
    return 1;
  }
  printf("released\n");
  return 0;
}
