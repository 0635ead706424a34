#include "write_confinement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "containment.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* k_precious = "outside the confinement: must stay as it is\n";
constexpr const char* k_no_landlock =
    "the kernel offers no Landlock (before Linux 5.13, or not enabled at boot), or "
    "FILE_DROP_SUITE_CONTAINMENT_OFF turns it off";

/// One thing a confined child tries.
enum class Op {
    create,         // open O_CREAT (following a symbolic link), write a byte
    append,         // open O_APPEND, write a byte
    open_truncate,  // open O_WRONLY | O_TRUNC
    truncate_path,  // truncate(2)
    read,           // open read-only, read a byte
    mkdir,
    rmdir,
    unlink,
    rename,   // path to other
    link,     // path to other
    symlink,  // path made, pointing at other
    mkfifo,
    mknod_char,   // a character device with /dev/null's numbers
    mknod_block,  // a block device with /dev/loop0's numbers
    bind_socket,  // a Unix socket bound at path
};

/// A step of a confined child's script and the errno it must end with (0: it must work).
struct Step {
    std::string what;
    Op op;
    fs::path path;
    fs::path other{};
    int expected = 0;
};

/// 0 when the descriptor is open and a byte can be written through it, otherwise the errno.
int write_byte(int fd) noexcept {
    if (fd < 0) {
        return errno;
    }
    const int result = ::write(fd, "x", 1) == 1 ? 0 : errno;
    ::close(fd);  // a test file: the write already said what there is to know
    return result;
}

int close_open(int fd) noexcept {
    if (fd < 0) {
        return errno;
    }
    ::close(fd);  // as above
    return 0;
}

int zero_or_errno(int result) noexcept {
    return result == 0 ? 0 : errno;
}

int bind_socket(const char* path) noexcept {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        return ENAMETOOLONG;
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    const int result =
        zero_or_errno(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    ::close(fd);  // the socket file stays; the descriptor has nothing more to say
    return result;
}

/// Does the step: 0 or its errno. System calls only, for a child forked from a process that may
/// have other threads.
int perform(const Step& step) noexcept {
    const char* path = step.path.c_str();
    const char* other = step.other.c_str();
    switch (step.op) {
        case Op::create:
            return write_byte(::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        case Op::append:
            return write_byte(::open(path, O_WRONLY | O_APPEND | O_CLOEXEC));
        case Op::open_truncate:
            return close_open(::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
        case Op::truncate_path:
            return zero_or_errno(::truncate(path, 0));
        case Op::read: {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return errno;
            }
            char byte = 0;
            const int result = ::read(fd, &byte, 1) == 1 ? 0 : errno;
            ::close(fd);  // read-only: nothing to lose
            return result;
        }
        case Op::mkdir:
            return zero_or_errno(::mkdir(path, 0755));
        case Op::rmdir:
            return zero_or_errno(::rmdir(path));
        case Op::unlink:
            return zero_or_errno(::unlink(path));
        case Op::rename:
            return zero_or_errno(::rename(path, other));
        case Op::link:
            return zero_or_errno(::link(path, other));
        case Op::symlink:
            return zero_or_errno(::symlink(other, path));
        case Op::mkfifo:
            return zero_or_errno(::mkfifo(path, 0644));
        case Op::mknod_char:
            return zero_or_errno(::mknod(path, S_IFCHR | 0644, makedev(1, 3)));
        case Op::mknod_block:
            return zero_or_errno(::mknod(path, S_IFBLK | 0644, makedev(7, 0)));
        case Op::bind_socket:
            return bind_socket(path);
    }
    return EINVAL;
}

std::string errno_name(int error) {
    if (error == 0) {
        return "0";
    }
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

/// Forks a child that confines itself and then performs the steps in order, and checks that each
/// ended as expected. The child reports each step's errno through a pipe.
void expect_confined_steps(const WriteConfinement& confinement, const std::vector<Step>& steps) {
    PipeEnds pipe = make_cloexec_pipe();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        pipe.read.reset();
        const int error = confinement.restrict_self();
        if (error != 0) {
            // The child's exit code says it; the errno goes through the pipe.
            (void)!::write(pipe.write.get(), &error, sizeof error);
            ::_exit(2);
        }
        for (const Step& step : steps) {
            const int result = perform(step);
            if (::write(pipe.write.get(), &result, sizeof result) != sizeof result) {
                ::_exit(3);
            }
        }
        ::_exit(0);
    }
    pipe.write.reset();
    std::vector<int> results;
    int result = 0;
    for (;;) {
        const ssize_t got = ::read(pipe.read.get(), &result, sizeof result);
        if (got == sizeof result) {
            results.push_back(result);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        ASSERT_EQ(errno, EINTR) << std::strerror(errno);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    ASSERT_NE(WEXITSTATUS(status), 2)
        << "restrict_self failed: " << (results.empty() ? "?" : errno_name(results.front()));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(results.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(errno_name(results[i]), errno_name(steps[i].expected)) << steps[i].what;
    }
}

std::string contents(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

/// A temporary directory with a writable "inside" and an "outside" that holds a precious file
/// and an empty directory.
class WriteConfinementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (landlock_abi() == 0) {
            GTEST_SKIP() << k_no_landlock;
        }
        fs::create_directory(inside());
        fs::create_directory(outside());
        fs::create_directory(outside() / "empty");
        testing::write_file(outside() / "precious", k_precious);
    }

    fs::path inside() const { return m_dir.path() / "inside"; }
    fs::path outside() const { return m_dir.path() / "outside"; }

    /// The outside as it was made: nothing added, nothing removed, the file unchanged.
    void expect_outside_untouched() const {
        EXPECT_EQ(names_in(outside()), (std::set<std::string>{"empty", "precious"}));
        EXPECT_EQ(contents(outside() / "precious"), k_precious);
    }

    const TempDir m_dir = TempDir::create("support-confinement-");
};

TEST_F(WriteConfinementTest, ChildWritesBeneathItsDirectoryAndTheDevicesOnly) {
    const auto confinement = WriteConfinement::build({inside()});
    ASSERT_TRUE(confinement.has_value());
    EXPECT_EQ(confinement->abi(), landlock_abi());
    // Linking or renaming into another directory needs REFER, which ABI 1 cannot grant.
    const int refer = confinement->abi() >= 2 ? 0 : EXDEV;
    const fs::path in = inside();
    const fs::path out = outside();

    std::vector<Step> steps = {
        // Beneath the directory, in order: each step builds on the ones before.
        {"create a file", Op::create, in / "file"},
        {"make a directory", Op::mkdir, in / "a"},
        {"make a nested directory", Op::mkdir, in / "a" / "b"},
        {"create a nested file", Op::create, in / "a" / "b" / "deep"},
        {"append to it", Op::append, in / "a" / "b" / "deep"},
        {"rename it in its directory", Op::rename, in / "a" / "b" / "deep",
         in / "a" / "b" / "renamed"},
        {"rename into a nested directory", Op::rename, in / "file", in / "a" / "b" / "moved",
         refer},
        {"rename back", Op::rename, in / "a" / "b" / "moved", in / "file", refer},
        {"open with O_TRUNC", Op::open_truncate, in / "file"},
        {"truncate", Op::truncate_path, in / "a" / "b" / "renamed"},
        {"hard link into another directory", Op::link, in / "file", in / "a" / "hard", refer},
        {"symbolic link", Op::symlink, in / "a" / "sym", "../file"},
        {"FIFO", Op::mkfifo, in / "a" / "fifo"},
        {"Unix socket", Op::bind_socket, in / "a" / "sock"},
        // Only root may make a device at all; outside, Landlock refuses it before that check.
        {"character device", Op::mknod_char, in / "a" / "null", {}, ::geteuid() == 0 ? 0 : EPERM},
        {"block device", Op::mknod_block, in / "a" / "loop", {}, ::geteuid() == 0 ? 0 : EPERM},
        {"remove a file", Op::unlink, in / "a" / "b" / "renamed"},
        {"remove a directory", Op::rmdir, in / "a" / "b"},
        {"a symbolic link out of it", Op::symlink, in / "escape", out / "escaped"},
        // The devices.
        {"/dev/null with O_TRUNC", Op::open_truncate, "/dev/null"},
        {"write /dev/zero", Op::append, "/dev/zero"},
        {"/dev/full with O_TRUNC", Op::open_truncate, "/dev/full"},
        // Reading stays free.
        {"read outside", Op::read, out / "precious"},
        // Outside: every write refused.
        {"create outside", Op::create, out / "new", {}, EACCES},
        {"create outside through a symbolic link", Op::create, in / "escape", {}, EACCES},
        {"write outside", Op::append, out / "precious", {}, EACCES},
        {"open outside with O_TRUNC", Op::open_truncate, out / "precious", {}, EACCES},
        {"make a directory outside", Op::mkdir, out / "dir", {}, EACCES},
        {"remove a directory outside", Op::rmdir, out / "empty", {}, EACCES},
        {"remove a file outside", Op::unlink, out / "precious", {}, EACCES},
        {"symbolic link outside", Op::symlink, out / "sym", "precious", EACCES},
        {"FIFO outside", Op::mkfifo, out / "fifo", {}, EACCES},
        {"Unix socket outside", Op::bind_socket, out / "sock", {}, EACCES},
        {"character device outside", Op::mknod_char, out / "null", {}, EACCES},
        {"block device outside", Op::mknod_block, out / "loop", {}, EACCES},
        {"hard link from inside to outside", Op::link, in / "file", out / "hard", EACCES},
        {"rename from inside to outside", Op::rename, in / "file", out / "stolen", EACCES},
        {"rename from outside to inside", Op::rename, out / "precious", in / "taken", EACCES},
    };
    if (confinement->abi() >= 3) {
        // Truncation is a right of its own from ABI 3; before, truncate(2) is free everywhere.
        steps.push_back({"truncate outside", Op::truncate_path, out / "precious", {}, EACCES});
    }
    expect_confined_steps(*confinement, steps);

    expect_outside_untouched();
    std::set<std::string> in_a = {"sym", "fifo", "sock"};
    if (refer == 0) {
        in_a.insert("hard");
    }
    if (::geteuid() == 0) {
        in_a.insert({"null", "loop"});
    }
    EXPECT_EQ(names_in(in), (std::set<std::string>{"a", "escape", "file"}));
    EXPECT_EQ(names_in(in / "a"), in_a);
}

TEST_F(WriteConfinementTest, EachDirectoryGivenIsWritable) {
    const fs::path second = m_dir.path() / "second";
    fs::create_directory(second);
    const auto confinement = WriteConfinement::build({inside(), second});
    ASSERT_TRUE(confinement.has_value());
    const int refer = confinement->abi() >= 2 ? 0 : EXDEV;
    expect_confined_steps(
        *confinement, {
                          {"create in the first", Op::create, inside() / "file"},
                          {"create in the second", Op::create, second / "file"},
                          {"make a directory in the second", Op::mkdir, second / "dir"},
                          {"rename from the first into the second", Op::rename, inside() / "file",
                           second / "dir" / "moved", refer},
                          {"create outside both", Op::create, outside() / "new", {}, EACCES},
                      });
    expect_outside_untouched();
    EXPECT_EQ(names_in(second / "dir").size(), refer == 0 ? 1U : 0U);
}

TEST_F(WriteConfinementTest, DirectoryThatCannotBeUsedIsNamed) {
    const fs::path missing = m_dir.path() / "missing";
    EXPECT_SYSTEM_ERROR(WriteConfinement::build({inside(), missing}),
                        std::errc::no_such_file_or_directory, "'" + missing.string() + "'");
    EXPECT_SYSTEM_ERROR(WriteConfinement::build({outside() / "precious"}),
                        std::errc::not_a_directory, "'" + (outside() / "precious").string() + "'");
}

TEST(WritableDirs, ColonSeparatedAbsolutePathsWithoutEmptyEntries) {
    struct Row {
        std::string list;
        std::vector<fs::path> dirs;
    };
    const std::vector<Row> rows = {
        {"", {}},
        {":::", {}},
        {"/one", {"/one"}},
        {"/one:/two words/x", {"/one", "/two words/x"}},
        {":/one::/two:", {"/one", "/two"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(parse_writable_dirs(row.list), row.dirs) << row.list;
    }
}

TEST(WritableDirs, RelativeEntryIsRefusedByName) {
    for (const char* relative : {"build/objects", "./objects", "~/objects"}) {
        EXPECT_SYSTEM_ERROR(parse_writable_dirs(std::string("/fine:") + relative + ":/also"),
                            std::errc::invalid_argument, "FILE_DROP_SUITE_WRITABLE_DIRS",
                            std::string("'") + relative + "'");
    }
}

/// A run of report_write_confinement in a process of its own, with `env` added.
RunOutcome report(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env,
                  const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> all = prefix;
    all.emplace_back(REPORT_WRITE_CONFINEMENT_PATH);
    all.insert(all.end(), args.begin(), args.end());
    Command command(all.front());
    command.args({all.begin() + 1, all.end()}).timeout(60s);
    for (const auto& [name, value] : env) {
        command.env(name, value);
    }
    return command.run_and_capture();
}

TEST(WritableDirsSetting, IsReadFromTheEnvironment) {
    const RunOutcome listed = report({"dirs"}, {{"FILE_DROP_SUITE_WRITABLE_DIRS", ":/a/b::/c:"}});
    EXPECT_EQ(listed.exit_code, 0) << listed.stderr_bytes;
    EXPECT_EQ(listed.stdout_bytes, "/a/b\n/c\n");

    const RunOutcome refused = report({"dirs"}, {{"FILE_DROP_SUITE_WRITABLE_DIRS", "/a:rel/dir"}});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.stdout_bytes,
              "refused: FILE_DROP_SUITE_WRITABLE_DIRS: 'rel/dir' is not an absolute path: " +
                  std::make_error_code(std::errc::invalid_argument).message() + "\n");
}

TEST_F(WriteConfinementTest, SettingMakesItsDirectoriesWritable) {
    const fs::path extra = m_dir.path() / "extra";
    fs::create_directory(extra);
    const RunOutcome outcome = report({"confine", inside().string(), (extra / "file.gcda").string(),
                                       (outside() / "new").string()},
                                      {{"FILE_DROP_SUITE_WRITABLE_DIRS", extra.string()}});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, (extra / "file.gcda").string() + ": 0\n" +
                                        (outside() / "new").string() + ": EACCES\n");
    expect_outside_untouched();
}

TEST_F(WriteConfinementTest, BindsAnUnprivilegedUserAsWell) {
    if (!fs::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "setpriv is missing to run as nobody";
    }
    // Open to nobody, so that only the confinement can refuse it.
    fs::permissions(m_dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    fs::permissions(inside(), fs::perms::all);
    fs::permissions(outside(), fs::perms::all);
    const RunOutcome outcome = report(
        {"confine", inside().string(), (inside() / "file").string(), (outside() / "new").string()},
        {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes,
              (inside() / "file").string() + ": 0\n" + (outside() / "new").string() + ": EACCES\n");
    expect_outside_untouched();
}

TEST(LandlockSwitch, TurnsConfinementOff) {
    const TempDir dir = TempDir::create("support-confinement-");
    const fs::path outside = dir.path() / "outside";
    const std::pair<std::string, std::string> off{"FILE_DROP_SUITE_CONTAINMENT_OFF",
                                                  "namespaces,landlock"};

    const RunOutcome abi = report({"abi"}, {off});
    EXPECT_EQ(abi.exit_code, 0) << abi.stderr_bytes;
    EXPECT_EQ(abi.stdout_bytes, "abi 0\n");

    const RunOutcome confined = report({"confine", dir.path().string(), outside.string()}, {off});
    EXPECT_EQ(confined.exit_code, 0) << confined.stderr_bytes;
    EXPECT_EQ(confined.stdout_bytes, "unconfined\n" + outside.string() + ": 0\n");

    if (landlock_abi() > 0) {
        // Another kind switched off leaves Landlock as the kernel offers it.
        const RunOutcome on = report({"abi"}, {{"FILE_DROP_SUITE_CONTAINMENT_OFF", "namespaces"}});
        EXPECT_EQ(on.stdout_bytes, "abi " + std::to_string(landlock_abi()) + "\n");
    }
}

/// A value of the containment switch and what it turns off.
struct SwitchRow {
    const char* name;
    std::optional<std::string> value;  // unset without one
    const char* reported;              // for the kinds "namespaces" and "landlock"
};

void PrintTo(const SwitchRow& row, std::ostream* out) {
    *out << row.name;
}

class ContainmentSwitch : public ::testing::TestWithParam<SwitchRow> {};

// The switch turns off exactly the kinds it lists, comma-separated, and nothing when it is unset
// or empty: were containment off by default, every product would run uncontained and the
// fallbacks' tests would still pass.
TEST_P(ContainmentSwitch, TurnsOffExactlyTheKindsItLists) {
    const SwitchRow& row = GetParam();
    Command command(REPORT_WRITE_CONFINEMENT_PATH);
    command.args({"switched", "namespaces", "landlock"}).timeout(60s);
    if (row.value) {
        command.env("FILE_DROP_SUITE_CONTAINMENT_OFF", *row.value);
    } else {
        command.unset_env("FILE_DROP_SUITE_CONTAINMENT_OFF");
    }
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, row.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ContainmentSwitch,
    ::testing::Values(SwitchRow{"unset", std::nullopt, "namespaces: on\nlandlock: on\n"},
                      SwitchRow{"empty", "", "namespaces: on\nlandlock: on\n"},
                      SwitchRow{"namespaces", "namespaces", "namespaces: off\nlandlock: on\n"},
                      SwitchRow{"landlock", "landlock", "namespaces: on\nlandlock: off\n"},
                      SwitchRow{"both", "landlock,namespaces", "namespaces: off\nlandlock: off\n"},
                      SwitchRow{"stray_commas", ",landlock,", "namespaces: on\nlandlock: off\n"},
                      SwitchRow{"names_that_only_start_alike", "landlocks,namespace",
                                "namespaces: on\nlandlock: on\n"}),
    [](const ::testing::TestParamInfo<SwitchRow>& row) { return std::string(row.param.name); });

/// The ABI is the kernel's own answer: a suite that took a kernel with Landlock for one without
/// would run every product unconfined, and every confinement test above would skip.
TEST(LandlockSwitch, TheAbiIsTheOneTheKernelOffers) {
    if (containment_switched_off("landlock")) {
        GTEST_SKIP() << "FILE_DROP_SUITE_CONTAINMENT_OFF turns Landlock off";
    }
    const long offered =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0U, LANDLOCK_CREATE_RULESET_VERSION);
    EXPECT_EQ(landlock_abi(), offered > 0 ? offered : 0);
}

}  // namespace
}  // namespace support
