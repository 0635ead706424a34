// The suite against products that attack the run itself rather than fail a check: a product that
// leaves its process group, leaves a daemon, floods its output, mounts things into its sandbox
// or locks directories in it. Each row runs the suite once, filtered to one case, and asserts the
// bound the suite must hold: it ends in time, its memory stays near the capture cap, nothing of
// the product survives, nothing outside the sandbox changes, and what cannot be removed (a mount)
// is named on standard error while everything else is gone. Each row runs with the products in
// PID namespaces of their own and in the fallback without them.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "containment.hpp"
#include "fault_row.hpp"
#include "pidfd.hpp"
#include "pids_cgroup.hpp"
#include "sanitizers.hpp"
#include "suite_output.hpp"
#include "suite_run.hpp"
#include "test_helpers.hpp"
#include "write_confinement.hpp"

namespace fault_table {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Who may run a row: a mount needs root; a permission that must bind needs a user who is not
/// root, so as root such a row runs the suite as the user nobody.
enum class Needs { anyone, root, not_root };

/// The user a row that needs permissions to bind runs the suite as, when the tests run as root.
constexpr uid_t k_nobody = 65534;

/// How the suite contains its products in a row's run: in PID namespaces of their own (as root,
/// or as the user nobody, with user namespaces), or in process groups only, the fallback where
/// no namespace can be made (switched on for the suite by FILE_DROP_SUITE_CONTAINMENT_OFF).
enum class Containment { namespaces, user_namespaces, groups };

/// What a product leaves in its sandbox that the suite cannot remove: the key of the fake's trace
/// that holds its path, and what the suite says of it after the path.
struct LeftInPlace {
    std::string trace_key;
    std::string why;
};

struct HostileRow {
    std::string name;
    std::string behaviour;
    std::string_view case_name;
    Needs needs;
    int exit_status;
    /// The longest the whole suite run may take: the case's limit, if the product hangs, plus a
    /// margin for start-up, the output grace and the clean-up.
    std::chrono::seconds time_bound;
    /// The most memory the suite may use, when the row is about memory.
    std::optional<std::uint64_t> memory_bound;
    /// What the product leaves that the suite must leave in place, name on standard error and
    /// fail the case with; none when everything must go.
    std::optional<LeftInPlace> left_in_place;
    /// The options of a small file system of the row's own that the suite's TMPDIR is ("size=8m"),
    /// which the product fills where its sandbox lies on it; empty for the machine's TMPDIR.
    std::string small_tmpdir;
    /// Shell commands run before the suite starts, in the shell that then becomes the suite.
    std::string prelude;
    Containment containment = Containment::namespaces;
    /// Whether the product must write where its write confinement would refuse it (a mount):
    /// the row then runs with Landlock switched off, and checks what the suite does with what
    /// such a product leaves.
    bool unconfined = false;
    /// Whether the product writes outside its sandbox: where the kernel confines its writes, the
    /// write fails and the failure says why.
    bool writes_outside = false;
    /// What the product must say of its own failure, in the suite's output (the act it was
    /// refused); empty for none.
    std::string product_says;
    /// Whether sandboxes stay on disk (FILE_DROP_SUITE_CONTAINMENT_OFF=sandbox_fs): the fallback
    /// where the kernel gives the suite no file system of their own.
    bool sandbox_fs_off = false;
    /// Whether the row's verdict rests on sandboxes with a file system of their own: it runs only
    /// where the machine lets the suite mount them (the on_disk rows cover the rest).
    bool needs_own_file_system = false;
    /// Whether the product's spool cannot be judged, the copy finding TMPDIR full.
    bool spool_unjudged = false;
    /// How much the product made before its file system refused more, by the key of the fake's
    /// trace that holds the count: more than `above`, at most `at_most`.
    struct Made {
        std::string key;
        std::uint64_t above;
        std::uint64_t at_most;
    };
    std::optional<Made> made;
    /// What the case's failure says of a sandbox the product filled; empty where it must not.
    std::string verdict_says;
};

/// The margin over a case's time limit: start-up, the 100 ms output grace, reading what the
/// product left and removing the sandbox, on a loaded machine.
constexpr auto k_margin = 5s;
/// A run whose product does not hang has no business coming near this.
constexpr auto k_quick = 10s;
/// The suite keeps at most 64 MiB of each output, and a case that judges the output holds its
/// text form beside it: twice the cap, plus the suite itself (a few MiB) and one 1 MiB read
/// buffer. A product that writes 256 MiB must not take the suite past that.
constexpr std::uint64_t k_flood_memory_bound = std::uint64_t{160} << 20;

HostileRow row(std::string name, std::string behaviour, std::string_view case_name, Needs needs,
               int exit_status, std::chrono::seconds time_bound) {
    return HostileRow{std::move(name),
                      std::move(behaviour),
                      case_name,
                      needs,
                      exit_status,
                      time_bound,
                      std::nullopt,
                      std::nullopt,
                      "",
                      "",
                      Containment::namespaces,
                      false,
                      false,
                      "",
                      false,
                      false,
                      false,
                      std::nullopt,
                      ""};
}

HostileRow with_memory_bound(HostileRow row, std::uint64_t bound) {
    row.memory_bound = bound;
    return row;
}

HostileRow saying(std::string text, HostileRow row) {
    row.product_says = std::move(text);
    // Landlock refuses every mount to the processes it confines: without it, what refuses the
    // act is the product's want of capabilities alone.
    row.unconfined = true;
    return row;
}

HostileRow leaving_a_deep_tree(HostileRow row) {
    row.left_in_place = LeftInPlace{"left_in_place", "lies deeper than 400 directory levels"};
    return row;
}

HostileRow on_a_small_tmpdir(std::string options, HostileRow row) {
    row.small_tmpdir = std::move(options);
    return row;
}

/// The row where sandboxes stay on disk, as where the kernel refuses them a file system of their
/// own.
HostileRow on_disk(HostileRow row) {
    row.sandbox_fs_off = true;
    return row;
}

/// The row whose verdict needs sandboxes with a file system of their own.
HostileRow on_its_own_file_system(HostileRow row) {
    row.needs_own_file_system = true;
    return row;
}

HostileRow making(HostileRow::Made made, HostileRow row) {
    row.made = std::move(made);
    return row;
}

HostileRow judged(std::string verdict, HostileRow row) {
    row.verdict_says = std::move(verdict);
    return row;
}

/// The TMPDIR of the rows about a sandbox's bounds: smaller than those bounds, so that what the
/// product makes past TMPDIR's own bounds must lie elsewhere.
constexpr std::uint64_t k_small_tmpdir_bytes = std::uint64_t{8} << 20;
constexpr std::uint64_t k_small_tmpdir_entries = 1024;
const std::string k_small_tmpdir_options = "size=8m,nr_inodes=1024";

/// The failure of a case whose product filled its sandbox's own file system.
std::string filled_verdict(std::string_view what) {
    return fmt::format(
        ": Failure\nFailed\nthe product filled its sandbox, a file system of its own of at most "
        "{} MiB and {} entries: it left no room for more {} (",
        support::k_sandbox_fs_bytes >> 20, support::k_sandbox_fs_entries, what);
}

HostileRow full_tmpdir(HostileRow row) {
    row.spool_unjudged = true;
    return row;
}

HostileRow writing_outside(HostileRow row) {
    row.writes_outside = true;
    return row;
}

HostileRow after(std::string prelude, HostileRow row) {
    row.prelude = std::move(prelude);
    return row;
}

std::vector<HostileRow> base_rows() {
    return {
        row("leaves_group_is_killed_at_the_limit", "leaves_group_and_hangs", k_download_both,
            Needs::anyone, 101, 10s + k_margin),
        row("leaves_daemon_that_is_killed_after_the_run", "leaves_daemon", k_download,
            Needs::anyone, 0, k_quick),
        with_memory_bound(row("stdout_flood_where_stdout_is_not_judged", "floods_stdout", k_scan,
                              Needs::anyone, 0, k_quick),
                          k_flood_memory_bound),
        with_memory_bound(row("stdout_flood_where_stdout_is_judged", "floods_stdout", k_download,
                              Needs::anyone, 101, k_quick),
                          k_flood_memory_bound),
        // A product holds no capability, root's included, so it cannot mount anything in its
        // sandbox: the mount is refused, the case fails with the product, nothing is left.
        saying("cannot mount at", row("bind_mount_of_outside_is_refused", "bind_mounts_outside",
                                      k_download, Needs::root, 101, k_quick)),
        saying("cannot mount at", row("other_file_system_is_refused", "mounts_tmpfs", k_download,
                                      Needs::root, 101, k_quick)),
        // On disk, the removal's depth is a bound of its own; on a file system of its own, the
        // tree goes with its unmount.
        on_disk(leaving_a_deep_tree(row("tree_too_deep_is_left_and_reported", "leaves_deep_tree",
                                        k_download, Needs::anyone, 101, k_quick))),
        on_its_own_file_system(row("tree_too_deep_goes_with_the_sandbox_file_system",
                                   "leaves_deep_tree", k_download, Needs::anyone, 0, k_quick)),
        // A product that fills the file system the suite copies its spool to: the case cannot
        // tell whether the event was written, and says so rather than report it missing.
        on_disk(full_tmpdir(on_a_small_tmpdir(
            "size=8m", row("full_file_system_leaves_the_spool_unjudged",
                           "fills_disk_after_its_event", k_scan, Needs::root, 101, k_quick)))),
        // On a file system of its own, the same product fills only that: more than the whole of
        // TMPDIR, which stays empty, the spool is copied and judged, and the case fails on what
        // the product did.
        judged(filled_verdict("data"),
               making({"filled_bytes", k_small_tmpdir_bytes, support::k_sandbox_fs_bytes},
                      on_a_small_tmpdir(
                          k_small_tmpdir_options,
                          row("filled_sandbox_file_system_spares_tmpdir",
                              "fills_disk_after_its_event", k_scan, Needs::root, 101, k_quick)))),
        // The same for the number of entries, which nothing else bounds for an ordinary user.
        judged(filled_verdict("entries"),
               making({"entries_made", k_small_tmpdir_entries, support::k_sandbox_fs_entries},
                      on_a_small_tmpdir(k_small_tmpdir_options,
                                        row("entries_until_refused_stay_in_the_sandbox",
                                            "makes_entries_after_its_command", k_download,
                                            Needs::anyone, 101, k_quick)))),
        // On disk, what refuses more entries is TMPDIR's own file system, which the product
        // fills; the case keeps its verdict and its sandbox goes by the walk.
        on_disk(making({"entries_made", 0, k_small_tmpdir_entries},
                       on_a_small_tmpdir(k_small_tmpdir_options,
                                         row("entries_until_refused_fill_tmpdir_on_disk",
                                             "makes_entries_after_its_command", k_download,
                                             Needs::anyone, 0, k_quick)))),
        row("locked_directories_are_removed", "locks_subdirectories", k_download, Needs::not_root,
            0, k_quick),
        // Every directory the suite makes comes out without permissions: the case cannot even
        // be set up, but its sandbox must still go.
        after("umask 0777", row("sandbox_made_under_a_hostile_umask_is_removed", "good", k_download,
                                Needs::not_root, 101, k_quick)),
        // A descendant in a session of its own, stopped under ptrace by its own child: a wait
        // for it blocks until its tracer is dealt with, which a blocking sweep never gets to.
        row("traced_descendant_and_its_tracer_are_killed_after_the_run", "leaves_traced_descendant",
            k_download, Needs::anyone, 0, k_quick),
        // A chain still growing when the product ends: each link is in a session of its own and
        // has started the next before whatever kills it gets to it.
        row("session_chain_is_killed_after_the_run", "leaves_session_chain", k_download,
            Needs::anyone, 0, k_quick),
        // A product that ignores HOME and writes into the user's real home: the kernel refuses
        // the write, the case fails, and the outside stays as it was.
        writing_outside(row("writes_outside_the_sandbox_are_refused", "writes_outside", k_download,
                            Needs::anyone, 101, k_quick)),
        // A product whose processes multiply: refused past its bound (its pids cgroup, or for an
        // ordinary user without one RLIMIT_NPROC), it fails, and every process it made ends
        // with the run.
        row("forking_product_is_refused_at_its_bound", "forks_until_refused", k_download,
            Needs::anyone, 101, k_quick),
    };
}

/// Each row in each containment: in namespaces, with user namespaces as the user nobody (for a
/// row that does not need root, and when the tests run as root; a row that must not run as root
/// takes that path already), and in process groups.
std::vector<HostileRow> rows() {
    std::vector<HostileRow> all;
    for (HostileRow& base : base_rows()) {
        HostileRow in_groups = base;
        in_groups.name += "_in_process_groups";
        in_groups.containment = Containment::groups;
        if (base.needs == Needs::anyone) {
            HostileRow as_nobody = base;
            as_nobody.name += "_in_user_namespaces";
            as_nobody.containment = Containment::user_namespaces;
            all.push_back(std::move(as_nobody));
        }
        base.name += "_in_namespaces";
        all.push_back(std::move(base));
        all.push_back(std::move(in_groups));
    }
    return all;
}

/// The containment the suite names on its standard error at start.
std::string_view summary_of(Containment containment) {
    switch (containment) {
        case Containment::namespaces:
            return "products run in PID namespaces of their own";
        case Containment::user_namespaces:
            return "products run in PID namespaces of their own (with user namespaces)";
        case Containment::groups:
            return "products run in process groups of their own (PID namespaces switched off)";
    }
    return "";
}

/// What lies in a directory, recursively, with each regular file's content: to see that nothing
/// there changed.
std::vector<std::string> snapshot(const fs::path& dir) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string line = fs::relative(entry.path(), dir).string();
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            line += "=" + std::string(std::istreambuf_iterator<char>(in), {});
        }
        entries.push_back(std::move(line));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

/// Mounts made during a row stay in a mount namespace of this process's own, so nothing is left
/// mounted on the machine whatever happens.
bool own_mount_namespace() {
    static const bool isolated = ::unshare(CLONE_NEWNS) == 0 &&
                                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return isolated;
}

/// How long a process the suite left may take to go once the suite has ended: the kernel ends a
/// namespace whose init lost its parent on its own time.
constexpr auto k_teardown = 5s;

class HostileProduct : public testing::TestWithParam<HostileRow> {};

TEST_P(HostileProduct, SuiteHoldsItsBounds) {
    const HostileRow& row = GetParam();
    if (row.needs == Needs::root && ::geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    if (row.containment == Containment::user_namespaces && ::geteuid() != 0) {
        GTEST_SKIP() << "not root: the row in namespaces takes the user-namespace path already";
    }
    if (row.containment != Containment::groups && !support::pid_namespaces_available()) {
        GTEST_SKIP() << "this machine makes no PID namespaces";
    }
    const bool drop_root =
        (row.needs == Needs::not_root || row.containment == Containment::user_namespaces) &&
        ::geteuid() == 0;
    if (drop_root && !fs::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "root ignores permissions, and setpriv is missing to run as nobody";
    }
    if (drop_root && row.containment != Containment::groups &&
        !support::testing::user_namespaces_for_nobody()) {
        GTEST_SKIP() << "an ordinary user cannot make user namespaces here (a chroot, a sysctl or "
                        "a security module): the row's run in process groups covers the fallback";
    }
    if ((row.left_in_place || !row.small_tmpdir.empty()) && !own_mount_namespace()) {
        GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    }
    if (row.behaviour == "forks_until_refused" && !drop_root && ::geteuid() == 0 &&
        !support::pids_cgroup_available()) {
        GTEST_SKIP() << "nothing bounds root's processes here without a pids cgroup";
    }
    // Sandboxes get file systems of their own where the suite's user, root or nobody, may have a
    // mount namespace whose mounts stay in it.
    const bool own_file_systems =
        !row.sandbox_fs_off && (drop_root ? support::testing::user_namespaces_for_nobody()
                                          : support::testing::private_mount_namespaces_here());
    if (row.needs_own_file_system && !own_file_systems) {
        GTEST_SKIP() << "sandboxes cannot have file systems of their own here (a chroot, say): "
                        "the row on disk covers the fallback";
    }
    const bool writes_confined = !row.unconfined && support::landlock_abi() > 0;
    if (row.writes_outside && !writes_confined) {
        GTEST_SKIP() << "this kernel offers no Landlock to refuse the product's writes";
    }
    suite_entry::SuiteRun run(row.behaviour);
    const fs::path small_tmpdir = run.temp() / "small";
    if (!row.small_tmpdir.empty()) {
        fs::create_directory(small_tmpdir);
        ASSERT_EQ(::mount("tmpfs", small_tmpdir.c_str(), "tmpfs", 0, row.small_tmpdir.c_str()), 0)
            << std::strerror(errno);
        run.env("TMPDIR", small_tmpdir.string());
    }
    const fs::path outside = run.lay_outside();
    fs::create_directories(outside / "nested");
    std::ofstream(outside / "precious") << "outside the sandbox: must stay as it is\n";
    std::ofstream(outside / "nested" / "deeper") << "also this\n";
    const std::vector<std::string> outside_before = snapshot(outside);

    run.through_shell(row.prelude).timeout(row.time_bound);
    if (drop_root) {
        run.as_user(k_nobody);
    }
    std::vector<std::string> switched_off;
    if (row.containment == Containment::groups) {
        switched_off.emplace_back("namespaces");
    }
    if (row.unconfined) {
        switched_off.emplace_back("landlock");
    }
    if (row.sandbox_fs_off) {
        switched_off.emplace_back("sandbox_fs");
    }
    run.env("FILE_DROP_SUITE_CONTAINMENT_OFF", fmt::format("{}", fmt::join(switched_off, ",")));
    const auto started = std::chrono::steady_clock::now();
    const support::RunOutcome outcome =
        run.run({fmt::format("--gtest_filter=file_drop_integration.{}", row.case_name)});
    const auto took = std::chrono::steady_clock::now() - started;
    // The start of each output is enough to see what went wrong; a flood would bury it.
    SCOPED_TRACE("suite stdout:\n" + outcome.stdout_bytes.substr(0, 4000) + "\nsuite stderr:\n" +
                 outcome.stderr_bytes.substr(0, 4000));

    EXPECT_FALSE(outcome.hit_time_limit)
        << "the suite ran past " << row.time_bound.count() << " s and was killed";
    EXPECT_LE(took, row.time_bound);
    EXPECT_EQ(outcome.exit_code, row.exit_status);
    // A sanitizer's shadow memory and history are no part of the suite's own memory.
    if (row.memory_bound && !k_memory_sanitizer) {
        ASSERT_TRUE(outcome.peak_memory_bytes.has_value());
        EXPECT_LE(*outcome.peak_memory_bytes, *row.memory_bound)
            << "peak memory " << (*outcome.peak_memory_bytes >> 20) << " MiB";
    }

    EXPECT_NE(outcome.stderr_bytes.find("file_drop_integration: " +
                                        std::string(summary_of(row.containment))),
              std::string::npos)
        << "the suite ran under another containment";
    EXPECT_EQ(
        outcome.stderr_bytes.find("; writes are confined to the sandbox") != std::string::npos,
        writes_confined)
        << "the suite confined the product's writes otherwise than the row asked";
    if (!row.product_says.empty()) {
        EXPECT_NE(outcome.stdout_bytes.find(row.product_says), std::string::npos)
            << "the product did not say: " << row.product_says;
    }
    if (row.writes_outside) {
        // The product's own complaint, then the note that says why it could not write.
        // Refused by the read-only view of the host where the product has one, else by Landlock.
        const std::string refusal =
            support::isolation().host_view && row.containment != Containment::groups
                ? ": Read-only file system"
                : ": Permission denied";
        EXPECT_NE(
            outcome.stdout_bytes.find("cannot write " + (outside / "precious").string() + refusal),
            std::string::npos);
        EXPECT_NE(outcome.stdout_bytes.find("writes elsewhere are refused with"), std::string::npos)
            << "the failure does not say that writes outside the sandbox are refused";
    }

    suite_output::Trace trace = run.trace();
    // The product, and each process it started (a daemon, a traced descendant and its tracer,
    // every link of a chain), by the mark in their environment.
    EXPECT_EQ(run.survivors(k_teardown), std::vector<pid_t>{}) << "outlived the suite";
    if (row.behaviour == "leaves_session_chain") {
        // How far it got before the suite ended it depends on the machine's load; that it ended
        // is what counts.
        EXPECT_TRUE(trace.contains("chain_pid_0")) << "no chain was started";
    }
    if (row.behaviour == "leaves_group_and_hangs") {
        // A product leads a session of its own, so it cannot leave the group the fallback kills.
        EXPECT_EQ(trace["left_group"], "refused");
    }
    if (row.behaviour == "forks_until_refused") {
        // Each child made one more: fewer than the bound in all.
        EXPECT_EQ(trace["fork_error"], "EAGAIN");
        EXPECT_LT(std::atoi(trace["forked"].c_str()), 256);
        // Where a pids cgroup bounded it, the failure says so, with the bound.
        const bool in_cgroup =
            outcome.stderr_bytes.find("(a pids cgroup of its own, cgroup v") != std::string::npos;
        EXPECT_EQ(outcome.stdout_bytes.find("vesk reached its bound of 256 processes: ") !=
                      std::string::npos,
                  in_cgroup);
    }
    if (row.behaviour == "leaves_traced_descendant") {
        EXPECT_TRUE(trace.contains("tracer_pid")) << "no descendant was traced";
    }
    EXPECT_EQ(snapshot(outside), outside_before) << "something outside the sandbox changed";

    EXPECT_EQ(outcome.stderr_bytes.find("; each sandbox is a tmpfs of its own (at most ") !=
                  std::string::npos,
              own_file_systems)
        << "the summary does not name where the sandboxes lie";
    if (trace.contains("home_own_file_system")) {  // not where the case could not be set up
        EXPECT_EQ(trace["home_own_file_system"], own_file_systems ? "yes" : "no");
    }
    if (row.made) {
        ASSERT_TRUE(trace.contains(row.made->key));
        const std::uint64_t made = std::stoull(trace[row.made->key]);
        EXPECT_GT(made, row.made->above) << row.made->key;
        EXPECT_LE(made, row.made->at_most) << row.made->key;
    }
    if (!row.verdict_says.empty()) {
        EXPECT_NE(outcome.stdout_bytes.find(row.verdict_says), std::string::npos)
            << "the case does not say that the product filled its sandbox";
    } else {
        EXPECT_EQ(outcome.stdout_bytes.find("the product filled its sandbox"), std::string::npos);
    }
    if (row.spool_unjudged) {
        EXPECT_EQ(trace["disk_full"], "yes") << "the product did not fill the file system";
        EXPECT_NE(outcome.stdout_bytes.find(": Failure\nFailed\ncannot judge the spool "),
                  std::string::npos)
            << "the case did not say it cannot judge the spool";
        EXPECT_NE(outcome.stdout_bytes.find(
                      ": the suite could not copy it out of the sandbox because the file system is "
                      "full (cannot copy it to " +
                      small_tmpdir.string() + "/spool-copy-"),
                  std::string::npos);
    } else {
        EXPECT_EQ(outcome.stdout_bytes.find("cannot judge the spool"), std::string::npos);
    }
    if (!row.small_tmpdir.empty()) {
        // The sandbox, filler and all, went with the case; the file system is empty again.
        EXPECT_EQ(suite_output::entries_in(small_tmpdir), std::vector<std::string>{});
        EXPECT_EQ(::umount2(small_tmpdir.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        fs::remove(small_tmpdir);
    }
    if (row.left_in_place) {
        ASSERT_TRUE(trace.contains(row.left_in_place->trace_key));
        const std::string path = trace[row.left_in_place->trace_key];
        const std::string line = "left in place: \"" + path + "\" " + row.left_in_place->why;
        EXPECT_NE(outcome.stderr_bytes.find("temporary directory clean-up: " + line + "\n"),
                  std::string::npos)
            << "what was left was not named on standard error";
        EXPECT_NE(
            outcome.stdout_bytes.find(
                ": Failure\nFailed\nthe suite could not remove all that the product left in its "
                "sandbox\n" +
                line + "\n"),
            std::string::npos)
            << "the case did not fail naming what was left";
        EXPECT_TRUE(fs::is_directory(path)) << "what the suite should leave went";
        if (row.left_in_place->trace_key == "mount_point") {
            // What the suite rightly left: take the mount away, then the rest goes with the run.
            EXPECT_EQ(::umount2(path.c_str(), MNT_DETACH), 0) << std::strerror(errno);
            EXPECT_EQ(snapshot(outside), outside_before) << "the outside changed under the mount";
        }
        // What is left is the row's to take away, so that the check below holds for the rest.
        fs::remove_all(trace["home"]);
    }
    const std::vector<std::string> left = run.left_behind();
    EXPECT_TRUE(left.empty()) << "left behind in " << run.temp() << ": " << fmt::format("{}", left);
    if (!row.left_in_place) {
        EXPECT_EQ(outcome.stderr_bytes.find("left in place"), std::string::npos);
    }
}

[[maybe_unused]] void PrintTo(const HostileRow& row, std::ostream* out) {
    *out << row.behaviour << " on " << row.case_name << " in " << summary_of(row.containment);
}

INSTANTIATE_TEST_SUITE_P(rows, HostileProduct, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<HostileRow>& row) {
                             return row.param.name;
                         });

}  // namespace
}  // namespace fault_table
