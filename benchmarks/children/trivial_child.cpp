// The trivial program of the run-pattern benchmark: it starts and exits 0 at once, so that what is
// timed is the cost of starting, capturing and reaping a process, nothing the child does.

int main() {
    return 0;
}
