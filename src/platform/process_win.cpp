// Windows verification and child handles. The file is opened with read sharing only, so
// while it is open nobody can write, rename or delete it: what was hashed through the
// handle is what a launch through that same handle runs.
//
// Not written yet: the launch itself (CreateProcessW with the final path of the verified
// handle, the quoted command line of windows_command_line.hpp and an explicit inherited
// handle list). Until then spawn() fails with ERROR_CALL_NOT_IMPLEMENTED.
#include "platform/handle.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "platform/system_error.hpp"

#include <array>

namespace tamber::platform {
namespace {

constexpr DWORD READ_SIZE = 4096;

}  // namespace

struct ProgramFile::State {
  UniqueHandle file;
  std::string digest;  // of the last completed sha256()
};

ProgramFile::ProgramFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramFile::ProgramFile(ProgramFile&&) noexcept = default;
ProgramFile& ProgramFile::operator=(ProgramFile&&) noexcept = default;
ProgramFile::~ProgramFile() = default;

Result<ProgramFile> ProgramFile::open(const OsString& path) {
  if (path.find(L'\0') != OsString::npos) {
    return os_error(ERROR_INVALID_NAME);  // the name would be cut short at the NUL
  }
  // A file that another process holds open for writing cannot be opened so; it then gets
  // the mismatch reply with the empty digest, which is the safe answer.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return last_os_error();
  }
  auto state = std::make_unique<State>();
  state->file = std::move(file);
  return ProgramFile(std::move(state));
}

Result<std::string> ProgramFile::sha256() {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(state_->file.get(), start, nullptr, FILE_BEGIN)) {
    return last_os_error();
  }
  auto hash = Sha256::create();
  if (!hash) {
    return std::move(hash).error();
  }
  std::array<char, READ_SIZE> buffer{};
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(state_->file.get(), buffer.data(), READ_SIZE, &read, nullptr)) {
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

struct ProgramImage::State {
  UniqueHandle file;
  std::string digest;
};

ProgramImage::ProgramImage(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramImage::ProgramImage(ProgramImage&&) noexcept = default;
ProgramImage& ProgramImage::operator=(ProgramImage&&) noexcept = default;
ProgramImage::~ProgramImage() = default;

const std::string& ProgramImage::sha256() const {
  return state_->digest;
}

Result<ProgramImage> ProgramFile::freeze() {
  // Nobody could write the file since it was hashed: the digest of sha256() stands.
  auto image = std::make_unique<ProgramImage::State>();
  image->file = std::move(state_->file);
  image->digest = state_->digest;
  return ProgramImage(std::move(image));
}

struct ChildProcess::State {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD id = 0;
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::int64_t ChildProcess::id() const {
  return state_->id;
}

Result<void> ChildProcess::terminate() {
  if (!::TerminateProcess(state_->process.get(), 1)) {
    return last_os_error();
  }
  return {};
}

Result<bool> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  DWORD limit = INFINITE;
  if (timeout) {
    limit = static_cast<DWORD>(std::min<std::int64_t>(timeout->count(), INFINITE - 1));
  }
  switch (::WaitForSingleObject(state_->process.get(), limit)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      return last_os_error();
  }
}

Result<SpawnedChild> spawn(const ProgramImage&, const OsString&, const OsString&) {
  return os_error(ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace tamber::platform
