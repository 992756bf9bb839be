// Windows launching. The program file stays open from hashing until process creation has
// returned, shared for reading only, so nobody can rewrite, rename or delete it in between;
// process creation loads the image by the final path of that very handle. The child inherits
// its three standard handles through an explicit handle list and nothing else.
#include <algorithm>
#include <array>
#include <vector>

#include "platform/handle.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "platform/system_error.hpp"
#include "platform/windows_command_line.hpp"

namespace tamber::platform {
namespace {

constexpr std::size_t READ_SIZE = 4096;
constexpr UINT TERMINATION_EXIT_CODE = 1;

// The final path of an open file, in the \\?\ form that names it without any reparsing.
Result<std::wstring> final_path(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      return last_os_error();
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);  // the size needed, terminating NUL included
  }
}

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
    list.initialized_ = true;
    return list;
  }
  AttributeList(AttributeList&& o) noexcept
      : storage_(std::move(o.storage_)), initialized_(std::exchange(o.initialized_, false)) {}
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  AttributeList& operator=(AttributeList&&) = delete;
  ~AttributeList() {
    if (initialized_) {
      ::DeleteProcThreadAttributeList(get());
    }
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  AttributeList() = default;
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

}  // namespace

// ---- ProgramFile -------------------------------------------------------------------------

struct ProgramFile::State {
  UniqueHandle file;
  std::string digest;  // of the content, once sha256() has run
};

ProgramFile::ProgramFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramFile::ProgramFile(ProgramFile&&) noexcept = default;
ProgramFile& ProgramFile::operator=(ProgramFile&&) noexcept = default;
ProgramFile::~ProgramFile() = default;

Result<ProgramFile> ProgramFile::open(const OsString& path) {
  if (path.empty() || path.find(L'\0') != OsString::npos) {
    return os_error(ERROR_INVALID_NAME);
  }
  // Read sharing only: while this handle is open nobody can write to the file, rename it or
  // delete it, so the bytes hashed are the bytes that run. A file that someone holds open
  // for writing cannot be opened like this, and is refused as unverifiable.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return last_os_error();
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    // Pipes and devices are no programs, and reading one might never end.
    return os_error(ERROR_ACCESS_DENIED);
  }
  auto state = std::make_unique<State>();
  state->file = std::move(file);
  return ProgramFile(std::move(state));
}

Result<std::string> ProgramFile::sha256() {
  auto hash = Sha256::create();
  if (!hash) {
    return std::move(hash).error();
  }
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(state_->file.get(), start, nullptr, FILE_BEGIN)) {
    return last_os_error();
  }
  std::array<char, READ_SIZE> buffer{};
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(state_->file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read,
                    nullptr)) {
      return last_os_error();
    }
    if (read == 0) {
      break;
    }
    if (auto fed = hash->update(std::string_view(buffer.data(), read)); !fed) {
      return std::move(fed).error();
    }
  }
  auto digest = hash->finish();
  if (!digest) {
    return std::move(digest).error();
  }
  state_->digest = digest_text(*digest);
  return state_->digest;
}

// ---- ProgramImage ------------------------------------------------------------------------

struct ProgramImage::State {
  UniqueHandle file;  // held, without write or delete sharing, until the launch has returned
  std::wstring final_path;
  std::string digest;
};

struct ImageAccess {
  static const std::wstring& path(const ProgramImage& image) { return image.state_->final_path; }
};

ProgramImage::ProgramImage(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramImage::ProgramImage(ProgramImage&&) noexcept = default;
ProgramImage& ProgramImage::operator=(ProgramImage&&) noexcept = default;
ProgramImage::~ProgramImage() = default;

const std::string& ProgramImage::sha256() const {
  return state_->digest;
}

Result<ProgramImage> ProgramFile::freeze() {
  auto image = std::make_unique<ProgramImage::State>();
  if (state_->digest.empty()) {
    // Not hashed yet: the digest has to be of these very bytes, so hash them now.
    if (auto hashed = sha256(); !hashed) {
      return ProgramImage(std::move(image));  // unreadable: an empty digest, never run
    }
  }
  auto path = final_path(state_->file.get());
  if (!path) {
    return std::move(path).error();
  }
  // The sharing mode already keeps the content fixed, so the digest taken through this
  // handle is the digest of what will run.
  image->file = std::move(state_->file);
  image->final_path = std::move(path).value();
  image->digest = state_->digest;
  return ProgramImage(std::move(image));
}

// ---- ChildProcess ------------------------------------------------------------------------

struct ChildProcess::State {
  // Released in reverse order: the process handle first, then the primary thread's.
  UniqueHandle thread;
  UniqueHandle process;
  DWORD id = 0;
};

struct ChildAccess {
  static ChildProcess make(const PROCESS_INFORMATION& info) {
    auto state = std::make_unique<ChildProcess::State>();
    state->thread.reset(info.hThread);
    state->process.reset(info.hProcess);
    state->id = info.dwProcessId;
    return ChildProcess(std::move(state));
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::int64_t ChildProcess::id() const {
  return state_->id;
}

Result<void> ChildProcess::terminate() {
  const HANDLE process = state_->process.get();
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
  const std::wstring& application = ImageAccess::path(image);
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

  // The child sees `program_path` as received; the image comes from the verified handle.
  std::wstring command_line = windows_command_line(program_path, arg);
  PROCESS_INFORMATION info{};
  const BOOL created =
      ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                       &startup.StartupInfo, &info);
  if (!created) {
    return last_os_error();
  }
  return SpawnedChild{ChildAccess::make(info), std::move(pipe->read_end)};
}

}  // namespace tamber::platform
