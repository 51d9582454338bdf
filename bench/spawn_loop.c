// The limit of the script path without HTTP: N threads, each running one
// command line through "/bin/sh -c" in a loop, the way the service runs a
// site's script (posix_spawn, output and errors on one pipe, descriptors
// from 3 closed, the pipe read to its end, then the shell waited for).
// It does not parse or log anything; it counts runs and times each one.
//
//   spawn_loop THREADS SECONDS COMMAND
//
// prints one line: "runs N seconds S rate R p50_us A p99_us B failures F
// hwm_kib H self_cpu_s C children_cpu_s D": H its own peak resident memory,
// C its own processor time, D that of the shells it waited for.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static char const* command;
static double deadline;

struct worker {
    pthread_t thread;
    long runs;
    long failures;
    double* latencies;  // microseconds, one per run
    size_t capacity;
};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void die(char const* operation, int error) {
    fprintf(stderr, "spawn_loop: unable to %s: %s\n", operation, strerror(error));
    exit(1);
}

// One run, as the service does it; returns the shell's wait status or -1.
static int run_once(void) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) die("pipe2", errno);
    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init(&actions);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (error != 0) die("set up the spawn's file actions", error);
    char* const argv[] = {"/bin/sh", "-c", (char*)command, NULL};
    pid_t pid;
    error = posix_spawn(&pid, "/bin/sh", &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (error != 0) {
        close(ends[0]);
        return -1;
    }
    char block[4096];
    for (;;) {
        ssize_t const got = read(ends[0], block, sizeof block);
        if (got > 0) continue;
        if (got == 0) break;
        if (errno != EINTR) die("read the shell's output", errno);
    }
    close(ends[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) die("waitpid", errno);
    return status;
}

static void* work(void* argument) {
    struct worker* self = argument;
    for (;;) {
        double const start = now();
        if (start >= deadline) break;
        int const status = run_once();
        double const end = now();
        if (status != 0) ++self->failures;
        if ((size_t)self->runs == self->capacity) {
            self->capacity = self->capacity ? 2 * self->capacity : 4096;
            self->latencies = realloc(self->latencies, self->capacity * sizeof(double));
            if (self->latencies == NULL) die("grow the latency list", ENOMEM);
        }
        self->latencies[self->runs++] = (end - start) * 1e6;
    }
    return NULL;
}

// VmHWM from /proc/self/status, in KiB; 0 when it cannot be read.
static long peak_resident(void) {
    FILE* status = fopen("/proc/self/status", "re");
    if (status == NULL) return 0;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof line, status) != NULL)
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    fclose(status);
    return kib;
}

static double cpu_seconds(int who) {
    struct rusage usage;
    getrusage(who, &usage);
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

static int ascending(void const* a, void const* b) {
    double const x = *(double const*)a, y = *(double const*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: spawn_loop THREADS SECONDS COMMAND\n");
        return 2;
    }
    int const threads = atoi(argv[1]);
    double const seconds = atof(argv[2]);
    command = argv[3];
    if (threads < 1 || seconds <= 0) {
        fprintf(stderr, "spawn_loop: THREADS and SECONDS must be positive\n");
        return 2;
    }
    struct worker* workers = calloc((size_t)threads, sizeof *workers);
    if (workers == NULL) die("allocate the workers", ENOMEM);
    double const start = now();
    deadline = start + seconds;
    for (int i = 0; i < threads; ++i) {
        int const error = pthread_create(&workers[i].thread, NULL, work, &workers[i]);
        if (error != 0) die("pthread_create", error);
    }
    long runs = 0, failures = 0;
    for (int i = 0; i < threads; ++i) {
        pthread_join(workers[i].thread, NULL);
        runs += workers[i].runs;
        failures += workers[i].failures;
    }
    // Runs that began before the deadline may end after it: the rate counts
    // them over the time they really took.
    double const elapsed = now() - start;
    double* all = malloc((size_t)(runs ? runs : 1) * sizeof(double));
    if (all == NULL) die("allocate the latency list", ENOMEM);
    size_t at = 0;
    for (int i = 0; i < threads; ++i) {
        memcpy(all + at, workers[i].latencies, (size_t)workers[i].runs * sizeof(double));
        at += (size_t)workers[i].runs;
    }
    qsort(all, at, sizeof(double), ascending);
    double const p50 = at ? all[at / 2] : 0;
    double const p99 = at ? all[(size_t)((double)(at - 1) * 0.99)] : 0;
    printf("runs %ld seconds %.3f rate %.1f p50_us %.1f p99_us %.1f failures %ld hwm_kib %ld "
           "self_cpu_s %.3f children_cpu_s %.3f\n",
           runs, elapsed, (double)runs / elapsed, p50, p99, failures, peak_resident(),
           cpu_seconds(RUSAGE_SELF), cpu_seconds(RUSAGE_CHILDREN));
    return 0;
}
