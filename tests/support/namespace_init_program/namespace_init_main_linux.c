/* The program a contained product's init and the product's parent run once they are started:
 * the runner starts both in its own memory, sharing it until their exec of this program, so no
 * copy of the runner is ever made for them. Freestanding (no C library, no C++ run-time): its
 * start costs an exec and little else. Every step is one function with its system call and
 * what it does on failure.
 *
 *   namespace_init init <status fd> <control fd> <parent pid> <product pid>
 *   namespace_init parent <status fd> <product pid>
 *
 * The parent waits for the product alone and writes its end on the status pipe. The init reaps
 * every process that ends in the namespace; when the parent ended without reporting (it was
 * killed first), it goes on until the product ends and reports that itself. The control
 * pipe's end (the runner closed it, or died) ends the init whenever it comes, before the
 * product's end or after it, and the kernel then ends whatever is left in the namespace. */

#include <asm/signal.h>
#include <linux/poll.h>
#include <linux/resource.h>

#include "../product_end.h"
#include "raw_syscalls_linux.h"

enum {
    k_eintr = 4,
    k_bad_usage = 2,   /* not started as the runner starts it */
    k_wait_failed = 3, /* the product is gone without a status */
    k_wnohang = 1,
    k_sfd_flags = 04000 | 02000000, /* SFD_NONBLOCK | SFD_CLOEXEC */
};

/* What rt_sigaction takes, as the kernel lays it out on both architectures. */
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    unsigned long mask;
};

__attribute__((noreturn)) static void exit_with(int code) {
    for (;;) {
        raw_syscall3(__NR_exit_group, code, 0, 0);
    }
}

/* Parses a non-negative decimal number that fits an int; -1 for anything else. */
static long parse_number(const char* text) {
    long value = 0;
    if (text == 0 || *text == '\0') {
        return -1;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' || value > 0x7fffffffL / 10) {
            return -1;
        }
        value = value * 10 + (*text - '0');
    }
    return value <= 0x7fffffffL ? value : -1;
}

static int same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/* A write after the runner stopped listening must fail with EPIPE rather than end us, and no
 * file-size limit of the runner's may end us either. Only an invalid signal fails. */
static void ignore_signal(int signal) {
    struct kernel_sigaction ignore = {SIG_IGN, 0, 0, 0};
    raw_syscall4(__NR_rt_sigaction, signal, (long)&ignore, 0, sizeof ignore.mask);
}

/* A child's end must leave a status to wait for: a runner that ignores SIGCHLD passes that on
 * across the exec, and its children would then be reaped unseen. */
static void default_child_signal(void) {
    struct kernel_sigaction fallback = {SIG_DFL, 0, 0, 0};
    raw_syscall4(__NR_rt_sigaction, SIGCHLD, (long)&fallback, 0, sizeof fallback.mask);
}

static struct product_end_record product_end(int status, const struct rusage* usage) {
    struct product_end_record end = {product_end_exited, (status >> 8) & 0xff, usage->ru_maxrss};
    if ((status & 0x7f) != 0) {
        end.kind = product_end_signalled;
        end.value = status & 0x7f;
    }
    return end;
}

/* Writes the product's end on the status pipe, once. A failure (the runner gone) leaves nothing
 * to report it to. */
static void report_end(int status_fd, const struct product_end_record* end) {
    while (raw_syscall3(__NR_write, status_fd, (long)end, sizeof *end) == -k_eintr) {
    }
}

/* The product's parent: waits for the product and reports how it ended. */
__attribute__((noreturn)) static void wait_for_product(int status_fd, int product) {
    int status = 0;
    struct rusage usage = {0};
    for (;;) {
        const long reaped = raw_syscall4(__NR_wait4, product, (long)&status, 0, (long)&usage);
        if (reaped == product) {
            const struct product_end_record end = product_end(status, &usage);
            report_end(status_fd, &end);
            exit_with(0);
        }
        if (reaped != -k_eintr) {
            exit_with(k_wait_failed); /* the init reports what it knows */
        }
    }
}

/* What the init knows of the two processes it reports on. */
struct reaping {
    int parent;
    int product;
    int status_fd;
    int parent_ended;
};

/* Takes note of one reaped process; 1 once nothing is left to report: the parent exited 0 (it
 * reported), or the product ended after it (reported here). */
static int note_reaped(struct reaping* r, long reaped, int status, const struct rusage* usage) {
    if (reaped == r->parent) {
        r->parent_ended = 1;
        return (status & 0xffff) == 0;
    }
    if (reaped == r->product && r->parent_ended) {
        const struct product_end_record end = product_end(status, usage);
        report_end(r->status_fd, &end);
        return 1;
    }
    return 0;
}

/* Reaps whatever has ended, without waiting; 1 once nothing is left to report, or no child is
 * left (ECHILD: the product is gone without a status; the runner sees none). */
static int reap_ended(struct reaping* r, int options) {
    int status = 0;
    struct rusage usage = {0};
    for (;;) {
        const long reaped = raw_syscall4(__NR_wait4, -1, (long)&status, options, (long)&usage);
        if (reaped == 0) {
            return 0; /* WNOHANG: none has ended yet */
        }
        if (reaped == -k_eintr) {
            continue;
        }
        if (reaped < 0 || note_reaped(r, reaped, status, &usage)) {
            return 1;
        }
    }
}

/* A child's end is read from a descriptor, beside the control pipe, rather than delivered:
 * SIGCHLD blocked, and a signalfd that does not block. Gives the descriptor, or a negative
 * errno. */
static long open_child_ends(void) {
    const unsigned long child = 1UL << (SIGCHLD - 1);
    const long blocked =
        raw_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, (long)&child, 0, sizeof child);
    if (blocked < 0) {
        return blocked;
    }
    return raw_syscall4(__NR_signalfd4, -1, (long)&child, sizeof child, k_sfd_flags);
}

/* Empties the signalfd, whose queued signals only say that some child has ended. */
static void drain(int child_ends) {
    char records[512];
    while (raw_syscall3(__NR_read, child_ends, (long)records, sizeof records) > 0) {
    }
}

/* Waits for the control pipe or a child's end; 1 when the pipe is at its end (or holds a byte,
 * which the runner never sends), 0 when a child may have ended, a negative errno when the wait
 * itself is refused. */
static long wait_for_control_or_child(int control, int child_ends) {
    struct pollfd watch[2] = {{control, POLLIN, 0}, {child_ends, POLLIN, 0}};
    const long ready = raw_syscall4(__NR_ppoll, (long)watch, 2, 0, 0);
    if (ready < 0) {
        return ready == -k_eintr ? 0 : ready;
    }
    if (watch[0].revents != 0) {
        return 1;
    }
    drain(child_ends);
    return 0;
}

/* Reaps every process of the namespace that ends, orphans included, until the product's parent
 * has ended; when it did not report the product's end (it was killed first), goes on until the
 * product itself ends, and reports that. Gives 1 when the control pipe reached its end first:
 * the runner is gone (or gave up), whenever that was, and the namespace goes with us. Where a
 * child's end cannot be watched beside the pipe, waits for the children alone. */
static int reap_until_reported(struct reaping* r, int control) {
    const long child_ends = open_child_ends();
    if (child_ends < 0) {
        reap_ended(r, 0);
        return 0;
    }
    while (!reap_ended(r, k_wnohang)) {
        const long woke = wait_for_control_or_child(control, (int)child_ends);
        if (woke == 1) {
            return 1;
        }
        if (woke < 0) {
            reap_ended(r, 0);
            return 0;
        }
    }
    return 0;
}

/* Until the runner has read what it wants of the outputs (it closes `control`), the rest of the
 * namespace lives on (a grandchild still writing gets the runner's grace). */
static void wait_for_release(int control) {
    char byte = 0;
    long got = 0;
    while ((got = raw_syscall3(__NR_read, control, (long)&byte, 1)) != 0) {
        if (got < 0 && got != -k_eintr) {
            break;
        }
    }
}

__attribute__((noreturn, used)) static void start_program(long* stack) {
    const long argc = stack[0];
    char** argv = (char**)(stack + 1);
    ignore_signal(SIGPIPE);
    ignore_signal(SIGXFSZ);
    default_child_signal();
    if (argc == 4 && same_text(argv[1], "parent")) {
        const long status_fd = parse_number(argv[2]);
        const long product = parse_number(argv[3]);
        if (status_fd >= 0 && product > 0) {
            wait_for_product((int)status_fd, (int)product);
        }
    } else if (argc == 6 && same_text(argv[1], "init")) {
        const long status_fd = parse_number(argv[2]);
        const long control = parse_number(argv[3]);
        const long parent = parse_number(argv[4]);
        const long product = parse_number(argv[5]);
        if (status_fd >= 0 && control >= 0 && parent > 0 && product > 0) {
            struct reaping r = {(int)parent, (int)product, (int)status_fd, 0};
            if (reap_until_reported(&r, (int)control) == 0) {
                wait_for_release((int)control);
            }
            exit_with(0);
        }
    }
    exit_with(k_bad_usage);
}

/* The entry point: the kernel leaves argc and argv on the stack; start_program gets their
 * address, on a stack aligned as the ABI wants it. */
#if defined(__x86_64__)
__asm__(
    ".text\n.global _start\n_start:\n xor %rbp, %rbp\n mov %rsp, %rdi\n and $-16, %rsp\n"
    " call start_program\n hlt\n");
#elif defined(__aarch64__)
__asm__(
    ".text\n.global _start\n_start:\n mov x29, #0\n mov x30, #0\n mov x0, sp\n"
    " and sp, x0, #-16\n bl start_program\n");
#endif
