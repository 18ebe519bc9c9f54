/* LD_PRELOAD shim for bench/profile: counts heap allocations and writes the
 * totals to the file named by MALLOC_COUNT_OUT when the process exits. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Totals for the whole process. They are atomic because threads allocate at the same time, and
   relaxed order is enough since nothing else is synchronised through them. bytes sums the sizes
   asked for and free takes nothing off, so it is not the heap in use. */
static atomic_ulong n_malloc, n_calloc, n_realloc, n_free, bytes;
static void *(*real_malloc)(size_t);
static void *(*real_calloc)(size_t, size_t);
static void *(*real_realloc)(void *, size_t);
static void (*real_free)(void *);

/* dlsym itself may call calloc before real_calloc is known. */
static char bootstrap[4096];
static size_t bootstrap_used;

/* RTLD_NEXT finds the definition after this library's own, so the wrappers do not call themselves.
   real_calloc is set last: a calloc made by dlsym during these lookups still goes to bootstrap. */
static void init(void) {
    real_malloc = dlsym(RTLD_NEXT, "malloc");
    real_realloc = dlsym(RTLD_NEXT, "realloc");
    real_free = dlsym(RTLD_NEXT, "free");
    real_calloc = dlsym(RTLD_NEXT, "calloc");
}

void *malloc(size_t n) {
    if (!real_malloc) init();
    atomic_fetch_add_explicit(&n_malloc, 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&bytes, n, memory_order_relaxed);
    return real_malloc(n);
}

void *calloc(size_t a, size_t b) {
    if (!real_calloc) {
        /* Rounds up to a multiple of 16 so that the next block starts at an aligned offset: 20
           bytes take 32. */
        size_t n = (a * b + 15) & ~(size_t)15;
        if (bootstrap_used + n > sizeof bootstrap) return NULL;
        void *p = bootstrap + bootstrap_used;
        bootstrap_used += n;
        memset(p, 0, n);
        return p;
    }
    atomic_fetch_add_explicit(&n_calloc, 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&bytes, a * b, memory_order_relaxed);
    return real_calloc(a, b);
}

void *realloc(void *p, size_t n) {
    if (!real_realloc) init();
    atomic_fetch_add_explicit(&n_realloc, 1, memory_order_relaxed);
    /* Adds the whole new size, not the growth: going from 100 to 150 bytes adds 150. */
    atomic_fetch_add_explicit(&bytes, n, memory_order_relaxed);
    return real_realloc(p, n);
}

void free(void *p) {
    /* Blocks handed out from bootstrap are unknown to the real allocator, so they are neither
       passed on, counted nor reused. */
    if ((char *)p >= bootstrap && (char *)p < bootstrap + sizeof bootstrap) return;
    if (!real_free) init();
    if (p) atomic_fetch_add_explicit(&n_free, 1, memory_order_relaxed);
    real_free(p);
}

__attribute__((destructor)) static void report(void) {
    const char *path = getenv("MALLOC_COUNT_OUT");
    if (!path) return;
    FILE *f = fopen(path, "w");
    if (!f) return;
    fprintf(f, "{\"malloc\":%lu,\"calloc\":%lu,\"realloc\":%lu,\"free\":%lu,\"bytes\":%lu}\n",
            atomic_load(&n_malloc), atomic_load(&n_calloc), atomic_load(&n_realloc), atomic_load(&n_free),
            atomic_load(&bytes));
    fclose(f);
}
