/* A pthread_create stand-in, preloaded into the real player by
 * thread_start_failure_test.sh: it logs every thread the process starts and
 * refuses the chosen one, as a process limit (ulimit -u) or a lack of memory
 * would.
 *
 * A thread is known by its body: the code it runs, as an offset into the
 * program. For a std::thread that is the _M_run of the state object it is
 * handed (whose name carries the enclosing function of the lambda); for a
 * plain start routine in the program, the routine itself. Threads started by
 * libraries for their own ends (Qt, the sound server's client) have no body
 * in the program and are never chosen.
 *
 * Environment:
 *   QUENDA_SHIM_LOG     file that gets one line per thread start:
 *                       "#N started|refused body=0xOFFSET" (or "body=-")
 *   QUENDA_SHIM_BODIES  "LO-HI,LO-HI,..." hexadecimal offset ranges into the
 *                       program: a start whose body lies in one of them matches
 *   QUENDA_SHIM_NTH     the matching start to refuse, counted from 1 (default 1)
 *   QUENDA_SHIM_AFTER   "all": every start after the refused one is refused
 *                       too, as when a limit has been reached
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*CreateFn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static atomic_int starts;
static atomic_int matches;
static atomic_int refusingAll;
static uintptr_t programBase;

static int firstObject(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    *(uintptr_t *)data = info->dlpi_addr; /* the program comes first */
    return 1;
}

/* The offset of `code` into the program, or 0 when it lies elsewhere. */
static uintptr_t programOffset(const void *code)
{
    Dl_info info;
    if (programBase == 0) dl_iterate_phdr(firstObject, &programBase);
    if (code == NULL || dladdr(code, &info) == 0 || (uintptr_t)info.dli_fbase != programBase) return 0;
    return (uintptr_t)code - programBase;
}

static uintptr_t bodyOf(void *(*routine)(void *), void *arg)
{
    Dl_info info;
    if (dladdr((const void *)routine, &info) != 0 && info.dli_fname != NULL &&
        strstr(info.dli_fname, "libstdc++") != NULL && arg != NULL) {
        /* std::thread: `arg` is its state object; slot 2 of its virtual
         * table, after the two destructors, is _M_run. */
        void **table = *(void ***)arg;
        return programOffset(table[2]);
    }
    return programOffset((const void *)routine);
}

static int matchesBodies(uintptr_t body)
{
    const char *ranges = getenv("QUENDA_SHIM_BODIES");
    if (body == 0 || ranges == NULL) return 0;
    for (const char *p = ranges;;) {
        char *end;
        const uintptr_t lo = (uintptr_t)strtoull(p, &end, 16);
        if (*end != '-') return 0;
        const uintptr_t hi = (uintptr_t)strtoull(end + 1, &end, 16);
        if (body >= lo && body < hi) return 1;
        if (*end != ',') return 0;
        p = end + 1;
    }
}

static void logStart(int number, int refused, uintptr_t body)
{
    const char *path = getenv("QUENDA_SHIM_LOG");
    if (path == NULL) return;
    char line[128];
    int n;
    if (body != 0)
        n = snprintf(line, sizeof line, "#%d %s body=0x%lx\n", number, refused ? "refused" : "started",
                     (unsigned long)body);
    else
        n = snprintf(line, sizeof line, "#%d %s body=-\n", number, refused ? "refused" : "started");
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)n) < 0) { /* nothing to be done */ }
    close(fd);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg)
{
    static CreateFn real;
    if (real == NULL) real = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
    const int number = atomic_fetch_add(&starts, 1) + 1;
    const uintptr_t body = bodyOf(routine, arg);

    int refuse = atomic_load(&refusingAll);
    if (!refuse && matchesBodies(body)) {
        const char *nth = getenv("QUENDA_SHIM_NTH");
        const int wanted = nth != NULL ? atoi(nth) : 1;
        if (atomic_fetch_add(&matches, 1) + 1 == wanted) {
            refuse = 1;
            const char *after = getenv("QUENDA_SHIM_AFTER");
            if (after != NULL && strcmp(after, "all") == 0) atomic_store(&refusingAll, 1);
        }
    }
    logStart(number, refuse, body);
    if (refuse) return EAGAIN;
    return real(thread, attr, routine, arg);
}
