// Windows launching. Process creation loads the image by the final path of the held program
// file (see program_file_win.cpp). The child inherits its three standard handles through an
// explicit handle list and nothing else. It runs in a job object of its own, which every
// process it starts joins, so that a stop ends them all. The job is not killed when its last
// handle closes: a running child outlives the service.
#include <algorithm>
#include <vector>

#include "platform/handle.hpp"
#include "platform/process.hpp"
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

}  // namespace

// ---- ChildProcess ------------------------------------------------------------------------

struct ChildProcess::State {
  // Released in reverse order: the process handle first, then the primary thread's, then
  // the job's (which leaves the processes in it running).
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
  Result<void> ended = terminate_process(state_->process.get());
  // Then the rest of its tree, with the same exit code; a job whose processes have all
  // ended has nothing left to end.
  (void)::TerminateJobObject(state_->job.get(), TERMINATION_EXIT_CODE);
  return ended;
}

Result<bool> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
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

  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    return last_os_error();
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
  ChildProcess child = ChildAccess::make(info, std::move(job));
  if (!::AssignProcessToJobObject(ChildAccess::job(child), info.hProcess) ||
      ::ResumeThread(ChildAccess::thread(child)) == static_cast<DWORD>(-1)) {
    // It has not run a single instruction of its own: end it as if it had never started.
    const Error error = last_os_error();
    (void)child.terminate();
    (void)child.wait(std::nullopt);
    return error;
  }
  return SpawnedChild{std::move(child), std::move(pipe->read_end)};
}

// Nothing is taken over yet on Windows: the service starts with an empty slot.
Result<std::optional<LeftChild>> take_back_child() {
  return std::optional<LeftChild>();
}

}  // namespace tamber::platform
