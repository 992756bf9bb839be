// Windows launching. Process creation loads the image by the final path of the held program
// file (see program_file_win.cpp). The child inherits its three standard handles through an
// explicit handle list and nothing else. It runs in a job object of its own, which every
// process it starts joins, so that a stop ends them all. The job is not killed when its last
// handle closes: a running child outlives the service.
//
// The job has a name in the global namespace, by which a restarted service opens it again and
// so takes back the child its earlier instance left. A name lasts only while some handle to
// its object is open, so the child itself holds one: a handle without any access right,
// duplicated into it (not inherited, so its handle list stays the three standard handles).
// Only SYSTEM and Administrators may use the job, and a job of that name is trusted only when
// its owner is one of them and nobody else is granted anything: otherwise whoever made it
// first could hand the service a process of their choosing to wait for, or keep the name from
// it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "platform/handle.hpp"

// After windows.h (through handle.hpp), which they need.
#include <aclapi.h>
#include <sddl.h>

#include "platform/os_string.hpp"
#include "platform/process.hpp"
#include "platform/process_win.hpp"
#include "platform/program_image_win.hpp"
#include "platform/system_error.hpp"
#include "platform/windows_command_line.hpp"

namespace tamber::platform {
namespace {

constexpr UINT TERMINATION_EXIT_CODE = 1;

// An inheritable duplicate of one of our handles, for one child's handle list.
Result<UniqueHandle> inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return last_os_error();
  }
  return UniqueHandle(copy);
}

// The service's own standard input or output, if it has one, as an inheritable copy.
UniqueHandle inherited_standard_handle(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) {
    return UniqueHandle();
  }
  Result<UniqueHandle> copy = inheritable_copy(own);
  // A handle that cannot be duplicated (a closed one, say) is as good as none.
  return copy ? std::move(copy).value() : UniqueHandle();
}

struct AttributeListTraits {
  using Value = LPPROC_THREAD_ATTRIBUTE_LIST;
  static Value invalid() { return nullptr; }
  static void free(Value list) { ::DeleteProcThreadAttributeList(list); }
};

// A process-thread attribute list in storage of its own.
class AttributeList {
 public:
  static Result<AttributeList> create(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    AttributeList list;
    list.storage_.resize(size);
    auto* raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.storage_.data());
    if (!::InitializeProcThreadAttributeList(raw, count, 0, &size)) {
      return last_os_error();
    }
    list.list_.reset(raw);
    return list;
  }
  AttributeList(AttributeList&&) noexcept = default;
  // Assigning would free the old storage before the old list is deleted.
  AttributeList& operator=(AttributeList&&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_.get(); }

 private:
  AttributeList() = default;
  std::vector<unsigned char> storage_;  // a move keeps the buffer, so the list stays valid
  Scoped<AttributeListTraits> list_;    // declared last: deleted before its storage goes
};

// Ends the process itself, as a stop asks: a refusal for a process that has ended already
// is no failure.
Result<void> terminate_process(HANDLE process) {
  if (::TerminateProcess(process, TERMINATION_EXIT_CODE)) {
    return {};
  }
  const DWORD code = ::GetLastError();
  if (code != ERROR_ACCESS_DENIED) {
    return os_error(code);
  }
  // Windows also refuses to terminate a process that has already ended.
  switch (::WaitForSingleObject(process, 0)) {
    case WAIT_OBJECT_0: {
      DWORD exit_code = 0;
      if (!::GetExitCodeProcess(process, &exit_code)) {
        return last_os_error();
      }
      return {};
    }
    case WAIT_TIMEOUT:
      // Still running and refused: the caller decides how long to wait for it.
      return os_error(ERROR_ACCESS_DENIED);
    default:
      return last_os_error();
  }
}

struct LocalTraits {
  using Value = HLOCAL;
  static HLOCAL invalid() { return nullptr; }
  static void free(HLOCAL memory) { ::LocalFree(memory); }
};
using LocalMemory = Scoped<LocalTraits>;

// All access for SYSTEM and Administrators, none for anyone else; owned by Administrators, or
// where the system refuses that owner to the caller, by the caller's default owner (for SYSTEM,
// SYSTEM or Administrators), which the check of the new job then vets.
constexpr const wchar_t* CHILD_JOB_SDDLS[] = {L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)",
                                              L"D:P(A;;GA;;;SY)(A;;GA;;;BA)"};

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) {
    return "an unreadable SID";
  }
  LocalMemory owned(text);
  return to_text_lossy(text);
}

bool is_system_or_administrators(PSID sid) {
  return sid != nullptr && ::IsValidSid(sid) &&
         (::IsWellKnownSid(sid, WinLocalSystemSid) ||
          ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

// Whether the job `job` is ours: owned by SYSTEM or Administrators, with a DACL that grants
// nothing to anyone else.
Result<void> check_ours(HANDLE job) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetSecurityInfo(job, SE_KERNEL_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    return Error("reading its owner and access rights", os_error(status));
  }
  LocalMemory owned(descriptor);
  if (!is_system_or_administrators(owner)) {
    return Error("its owner is " + sid_text(owner) + ", not SYSTEM or Administrators");
  }
  if (dacl == nullptr) {
    return Error("it has no DACL, which lets everyone use it");
  }
  for (DWORD k = 0; k < dacl->AceCount; ++k) {
    void* entry = nullptr;
    if (!::GetAce(dacl, k, &entry)) {
      return Error("reading its access rights", last_os_error());
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      return Error("its DACL holds an entry of a kind it never gets from the service");
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = &allowed->SidStart;
    if (!is_system_or_administrators(sid)) {
      return Error("its DACL grants access to " + sid_text(sid));
    }
  }
  return {};
}

std::string job_label(const std::wstring& name) {
  return "the child's job '" + to_text_lossy(name) + "'";
}

// The job a child is launched into, and whether it has the name.
struct ChildJob {
  UniqueHandle handle;
  bool named = false;
};

// The named job, when it can be had: new, or the one of that name already there when it is
// ours (then whatever still runs in it is ended along with the new child by a stop, which is
// what a stop is for). Otherwise a job without a name: the child is as well kept while this
// instance runs, only a restart cannot find it.
Result<ChildJob> child_job(const std::wstring& name) {
  for (const wchar_t* sddl : CHILD_JOB_SDDLS) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw,
                                                                nullptr)) {
      continue;
    }
    LocalMemory descriptor(raw);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
    // A job of that name already there comes back as it is, whatever descriptor is given here.
    UniqueHandle job(::CreateJobObjectW(&attributes, name.c_str()));
    if (job && check_ours(job.get())) {
      return ChildJob{std::move(job), true};
    }
    if (job) {
      break;  // the name belongs to someone else's object
    }
  }
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    return last_os_error();
  }
  return ChildJob{std::move(job), false};
}

// How many processes of the job still run.
Result<DWORD> active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
    return last_os_error();
  }
  return info.ActiveProcesses;
}

// The ids of the job's processes, in the order they joined it.
Result<std::vector<DWORD>> process_ids(HANDLE job) {
  std::size_t capacity = 16;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // ULONG_PTR storage keeps the list aligned as the structure wants.
    const std::size_t header = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList);
    std::vector<ULONG_PTR> storage(header / sizeof(ULONG_PTR) + capacity + 1);
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
    const DWORD size = static_cast<DWORD>(storage.size() * sizeof(ULONG_PTR));
    if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, size, nullptr)) {
      std::vector<DWORD> ids;
      for (DWORD k = 0; k < list->NumberOfProcessIdsInList; ++k) {
        ids.push_back(static_cast<DWORD>(list->ProcessIdList[k]));
      }
      return ids;
    }
    if (::GetLastError() != ERROR_MORE_DATA) {
      return last_os_error();
    }
    // Processes joined in between: ask again with room for them and a few more.
    capacity = std::max<std::size_t>(capacity * 2, list->NumberOfAssignedProcesses + 16);
  }
  return os_error(ERROR_MORE_DATA);
}

// Waits until no process of the job runs. A job signals nothing when its processes end on
// their own, and the event-driven way, a completion port, can be given to a job only once in
// its life and reports only what happens after it: the next instance after another restart
// could not have one. The process handles of a snapshot of its ids miss what starts later and
// may name another process once an id is reused. So the count of active processes is asked
// again after a pause that grows from 1 ms to 50 ms: a stop, which has just ended them all,
// returns within a few milliseconds, and a long wait costs a query every 50 ms.
Result<bool> wait_for_empty_job(HANDLE job, std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::chrono::milliseconds pause(1);
  for (;;) {
    Result<DWORD> active = active_processes(job);
    if (!active) {
      return std::move(active).error();
    }
    if (*active == 0) {
      return true;
    }
    std::chrono::milliseconds next = pause;
    if (timeout) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      if (spent >= *timeout) {
        return false;
      }
      next = std::min(next, *timeout - spent);
    }
    std::this_thread::sleep_for(next);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

// ---- ChildProcess ------------------------------------------------------------------------

struct ChildProcess::State {
  // Released in reverse order: the process handle first, then the primary thread's, then
  // the job's (which leaves the processes in it running). A child taken back from an earlier
  // instance has the job alone: its processes are the job's.
  UniqueHandle job;
  UniqueHandle thread;
  UniqueHandle process;
  DWORD id = 0;
};

struct ChildAccess {
  static ChildProcess make(const PROCESS_INFORMATION& info, UniqueHandle job) {
    auto state = std::make_unique<ChildProcess::State>();
    state->job = std::move(job);
    state->thread.reset(info.hThread);
    state->process.reset(info.hProcess);
    state->id = info.dwProcessId;
    return ChildProcess(std::move(state));
  }
  static ChildProcess make_taken_back(UniqueHandle job, DWORD first_id) {
    auto state = std::make_unique<ChildProcess::State>();
    state->job = std::move(job);
    state->id = first_id;
    return ChildProcess(std::move(state));
  }
  static HANDLE job(const ChildProcess& child) { return child.state_->job.get(); }
  static HANDLE thread(const ChildProcess& child) { return child.state_->thread.get(); }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::int64_t ChildProcess::id() const {
  return state_->id;
}

Result<void> ChildProcess::terminate() {
  if (!state_->process) {
    // Taken back: ending the job is ending the child and its tree.
    if (!::TerminateJobObject(state_->job.get(), TERMINATION_EXIT_CODE)) {
      return last_os_error();
    }
    return {};
  }
  Result<void> ended = terminate_process(state_->process.get());
  // Then the rest of its tree, with the same exit code; a job whose processes have all
  // ended has nothing left to end.
  (void)::TerminateJobObject(state_->job.get(), TERMINATION_EXIT_CODE);
  return ended;
}

Result<bool> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (!state_->process) {
    return wait_for_empty_job(state_->job.get(), timeout);
  }
  DWORD millis = INFINITE;
  if (timeout) {
    millis = static_cast<DWORD>(
        std::clamp<std::int64_t>(timeout->count(), 0, static_cast<std::int64_t>(INFINITE) - 1));
  }
  switch (::WaitForSingleObject(state_->process.get(), millis)) {
    case WAIT_OBJECT_0: {
      DWORD exit_code = 0;
      if (!::GetExitCodeProcess(state_->process.get(), &exit_code)) {
        return last_os_error();
      }
      return true;
    }
    case WAIT_TIMEOUT:
      return false;
    default:
      return last_os_error();
  }
}

// ---- spawn -------------------------------------------------------------------------------

Result<SpawnedChild> spawn(const ProgramImage& image, const OsString& program_path,
                           const OsString& arg) {
  return spawn_in_job(CHILD_JOB_NAME, image, program_path, arg);
}

Result<SpawnedChild> spawn_in_job(const std::wstring& job_name, const ProgramImage& image,
                                  const OsString& program_path, const OsString& arg) {
  if (program_path.find(L'\0') != OsString::npos || arg.find(L'\0') != OsString::npos) {
    return os_error(ERROR_INVALID_PARAMETER);
  }
  const std::wstring& application = ProgramImageAccess::launch_path(image);
  if (application.empty()) {
    return os_error(ERROR_INVALID_HANDLE);
  }

  auto pipe = create_pipe();
  if (!pipe) {
    return std::move(pipe).error();
  }
  // The handles the child gets; ours are closed when this function returns, whatever
  // happened, so that the pipe reports its end once the child's side is gone.
  auto error_end = inheritable_copy(reinterpret_cast<HANDLE>(pipe->write_end.native()));
  if (!error_end) {
    return std::move(error_end).error();
  }
  pipe->write_end = PipeWriter();
  UniqueHandle input = inherited_standard_handle(STD_INPUT_HANDLE);
  UniqueHandle output = inherited_standard_handle(STD_OUTPUT_HANDLE);

  std::vector<HANDLE> inherited{error_end->get()};
  for (const UniqueHandle* h : {&input, &output}) {
    if (*h) {
      inherited.push_back(h->get());
    }
  }
  auto attributes = AttributeList::create(1);
  if (!attributes) {
    return std::move(attributes).error();
  }
  if (!::UpdateProcThreadAttribute(attributes->get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
    return last_os_error();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input ? input.get() : nullptr;
  startup.StartupInfo.hStdOutput = output ? output.get() : nullptr;
  startup.StartupInfo.hStdError = error_end->get();
  startup.lpAttributeList = attributes->get();

  Result<ChildJob> job = child_job(job_name);
  if (!job) {
    return std::move(job).error();
  }

  // The child sees `program_path` as received; the image comes from the verified handle. It
  // is created suspended and resumed once it is in its job, so that nothing it starts can
  // be outside the job.
  std::wstring command_line = windows_command_line(program_path, arg);
  PROCESS_INFORMATION info{};
  const BOOL created =
      ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                       nullptr, nullptr, &startup.StartupInfo, &info);
  if (!created) {
    return last_os_error();
  }
  ChildProcess child = ChildAccess::make(info, std::move(job->handle));
  // The child's own handle to its job, of no rights, keeps the name while the child runs,
  // whatever becomes of the service. It is the child's: nothing of ours to close.
  HANDLE kept_in_child = nullptr;
  if (!::AssignProcessToJobObject(ChildAccess::job(child), info.hProcess) ||
      (job->named && !::DuplicateHandle(::GetCurrentProcess(), ChildAccess::job(child),
                                        info.hProcess, &kept_in_child, 0, FALSE, 0)) ||
      ::ResumeThread(ChildAccess::thread(child)) == static_cast<DWORD>(-1)) {
    // It has not run a single instruction of its own: end it as if it had never started.
    const Error error = last_os_error();
    (void)child.terminate();
    (void)child.wait(std::nullopt);
    return error;
  }
  return SpawnedChild{std::move(child), std::move(pipe->read_end)};
}

// ---- take_back_child ---------------------------------------------------------------------

Result<std::optional<LeftChild>> take_back_child() {
  return take_back_child_from(CHILD_JOB_NAME);
}

Result<std::optional<LeftChild>> take_back_child_from(const std::wstring& job_name) {
  UniqueHandle job(::OpenJobObjectW(JOB_OBJECT_QUERY | JOB_OBJECT_TERMINATE | READ_CONTROL, FALSE,
                                    job_name.c_str()));
  if (!job) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<LeftChild>();  // no child of an earlier instance runs
    }
    return Error("opening " + job_label(job_name), os_error(code));
  }
  if (Result<void> ours = check_ours(job.get()); !ours) {
    return Error(job_label(job_name) + " is not the service's", std::move(ours).error());
  }
  Result<std::vector<DWORD>> ids = process_ids(job.get());
  if (!ids) {
    return Error("listing the processes of " + job_label(job_name), std::move(ids).error());
  }
  if (ids->empty()) {
    return std::optional<LeftChild>();  // its processes have all ended
  }
  // The read end of the child's standard error died with the instance that held it: what the
  // child writes now goes nowhere, and its writes fail without ending it.
  return std::optional<LeftChild>(
      LeftChild{ChildAccess::make_taken_back(std::move(job), ids->front()), std::nullopt});
}

}  // namespace tamber::platform
