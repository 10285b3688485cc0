/* Runs one program and reports what it cost, from a launcher small enough
 * not to be counted in it: the kernel carries the high-water mark of the
 * memory a process had before exec into its peak, so a child spawned
 * straight from the benchmark (which holds a model server and its own
 * libraries) would be charged for the benchmark's memory.
 *
 *   kv_spawn_probe FD PROGRAM [ARG...]
 *
 * Writes to descriptor FD the line "pid <pid>" once the program runs, and
 * "done <exit-status> <wall-ns> <user-us> <system-us> <peak-KiB>" when it
 * has ended (exit status -1 when it did not exit normally). Linked
 * statically, so its own start-up costs next to nothing. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int fd = atoi(argv[1]);
  FILE* out = fdopen(fd, "w");
  if (out == NULL || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return 2;
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  if (posix_spawnp(&pid, argv[2], NULL, NULL, argv + 2, environ) != 0) return 3;
  fprintf(out, "pid %d\n", (int)pid);
  fflush(out);
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return 4;
  clock_gettime(CLOCK_MONOTONIC, &end);
  long long wall_ns =
      (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  fprintf(out, "done %d %lld %lld %lld %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          wall_ns, (long long)ru.ru_utime.tv_sec * 1000000LL + ru.ru_utime.tv_usec,
          (long long)ru.ru_stime.tv_sec * 1000000LL + ru.ru_stime.tv_usec, ru.ru_maxrss);
  fclose(out);
  return 0;
}
