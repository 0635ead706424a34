#include "job_child_windows.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

#include "command_line.hpp"
#include "live_jobs_windows.hpp"
#include "spawn_error.hpp"
#include "wide_text_windows.hpp"

namespace support {
namespace {

/// Exit code of every process the runner ends: the outcome then says it hit the limit, and the
/// code itself is not reported.
constexpr UINT k_killed_exit_code = 1;

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

/// A job whose processes all end when its last handle closes, that none of them may leave, and
/// where a process with an unhandled exception ends at once instead of waiting on an error
/// report.
UniqueHandle make_job() {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        throw last_windows_error("cannot create a job object");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // No JOB_OBJECT_LIMIT_BREAKAWAY_OK nor SILENT_BREAKAWAY_OK: a process that asks to leave
    // the job is refused.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        throw last_windows_error("cannot set up a job object");
    }
    return job;
}

/// A completion port that `job` posts its messages to, among them the end of its last process.
UniqueHandle watch_job(HANDLE job) {
    UniqueHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!port) {
        throw last_windows_error("cannot create a completion port");
    }
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT watch{job, port.get()};
    if (!::SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &watch,
                                   sizeof watch)) {
        throw last_windows_error("cannot watch a job object");
    }
    return port;
}

/// PROC_THREAD_ATTRIBUTE_HANDLE_LIST with the child's three standard handles: of all the
/// inheritable handles of this process (those of other runs on other threads among them), the
/// child gets only these.
class InheritedHandles {
  public:
    explicit InheritedHandles(const JobSpawnRequest& request) {
        for (HANDLE handle : {request.stdin_handle, request.stdout_handle, request.stderr_handle}) {
            // Listing a handle twice is refused: one output pipe may serve both streams.
            if (std::find(m_handles.begin(), m_handles.end(), handle) == m_handles.end()) {
                m_handles.push_back(handle);
            }
        }
        SIZE_T size = 0;
        // Asks for the size: fails with ERROR_INSUFFICIENT_BUFFER by design.
        static_cast<void>(::InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
        m_storage = std::make_unique<char[]>(size);
        m_list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.get());
        if (!::InitializeProcThreadAttributeList(m_list, 1, 0, &size)) {
            m_list = nullptr;
            throw last_windows_error("cannot set up the inherited handles");
        }
        if (!::UpdateProcThreadAttribute(m_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         m_handles.data(), m_handles.size() * sizeof(HANDLE),
                                         nullptr, nullptr)) {
            throw last_windows_error("cannot set up the inherited handles");
        }
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (m_list != nullptr) {
            ::DeleteProcThreadAttributeList(m_list);
        }
    }

    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST list() const noexcept { return m_list; }

  private:
    std::vector<HANDLE> m_handles;
    std::unique_ptr<char[]> m_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
};

/// The program's path as text, for the command line and for error messages.
std::string utf8_of(const std::filesystem::path& path) {
    return narrow(path.native());
}

}  // namespace

JobChild JobChild::spawn(const JobSpawnRequest& request) {
    const std::optional<std::string> line =
        windows_command_line(utf8_of(request.program), request.args);
    if (!line) {
        throw spawn_error(std::make_error_code(std::errc::invalid_argument), request.program,
                          request.working_dir);
    }
    std::wstring command_line = widen(*line);
    std::wstring environment = request.environment_block;
    const InheritedHandles inherited(request);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = request.stdin_handle;
    startup.StartupInfo.hStdOutput = request.stdout_handle;
    startup.StartupInfo.hStdError = request.stderr_handle;
    startup.lpAttributeList = inherited.list();
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
    // Registered while still locked: an interrupt between the start and the registration would
    // leave the child running.
    const live_jobs::Lock held = live_jobs::lock();
    UniqueHandle job = make_job();
    UniqueHandle port = watch_job(job.get());
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(request.program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          flags, environment.data(),
                          request.working_dir ? request.working_dir->c_str() : nullptr,
                          &startup.StartupInfo, &started)) {
        throw spawn_error(last_error(), request.program, request.working_dir);
    }
    UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
        const std::error_code error = last_error();
        // Still suspended, it has run nothing yet; ending it cannot fail in a way that matters.
        static_cast<void>(::TerminateProcess(process.get(), k_killed_exit_code));
        throw spawn_error(error, request.program, request.working_dir);
    }
    live_jobs::add(held, job.get());
    JobChild child(std::move(job), std::move(port), std::move(process), started.dwProcessId);
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        throw spawn_error(last_error(), request.program, request.working_dir);
    }
    return child;
}

JobChild::JobChild(UniqueHandle job, UniqueHandle port, UniqueHandle process,
                   ProcessId pid) noexcept
    : m_job(std::move(job)), m_port(std::move(port)), m_process(std::move(process)), m_pid(pid) {}

JobChild::~JobChild() {
    if (!m_job) {
        return;  // moved from
    }
    kill();
    live_jobs::remove(m_job.get());
}

void JobChild::kill() const noexcept {
    // Fails only once the job has no process left to end; then there is nothing to do.
    static_cast<void>(::TerminateJobObject(m_job.get(), k_killed_exit_code));
}

std::vector<ProcessId> JobChild::processes() const {
    // Room for a generous number of processes; a job with more says ERROR_MORE_DATA, and the
    // list then grows.
    for (std::size_t room = 64;; room *= 4) {
        const std::size_t size = sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + room * sizeof(ULONG_PTR);
        const auto storage = std::make_unique<ULONG_PTR[]>(size / sizeof(ULONG_PTR) + 1);
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.get());
        if (::QueryInformationJobObject(m_job.get(), JobObjectBasicProcessIdList, list,
                                        static_cast<DWORD>(size), nullptr)) {
            std::vector<ProcessId> ids;
            for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
                ids.push_back(static_cast<ProcessId>(list->ProcessIdList[i]));
            }
            return ids;
        }
        if (::GetLastError() != ERROR_MORE_DATA) {
            throw last_windows_error("cannot list the processes of a job");
        }
    }
}

bool JobChild::wait_until_empty(std::chrono::milliseconds bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!m_empty) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(
            until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
        DWORD message = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED detail = nullptr;
        if (!::GetQueuedCompletionStatus(m_port.get(), &message, &key, &detail,
                                         static_cast<DWORD>(left.count()))) {
            return false;  // the bound passed (or the port broke): processes may be left
        }
        // The other messages (a process started or ended, a limit met) only say that the job
        // lives on.
        m_empty = message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO;
    }
    return true;
}

std::int32_t JobChild::exit_code() const {
    DWORD code = 0;
    if (!::GetExitCodeProcess(m_process.get(), &code)) {
        throw last_windows_error("cannot read the exit code of a child");
    }
    return static_cast<std::int32_t>(code);
}

}  // namespace support
