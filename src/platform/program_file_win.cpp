// The program file on Windows. It stays open from hashing until process creation has
// returned, shared for reading only, so nobody can rewrite, rename or delete it in between;
// process creation loads the image by the final path of that very handle.
#include <span>
#include <string_view>

#include "platform/handle.hpp"
#include "platform/program_file.hpp"
#include "platform/program_image_win.hpp"
#include "platform/sha256.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {
namespace {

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

// Win32's own reading of `path`, as process creation would resolve it; empty on failure.
std::wstring full_path_name(const std::wstring& path) {
  std::wstring full(path.size() + 1, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) {
      return {};
    }
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);  // the size needed, terminating NUL included
  }
}

}  // namespace

std::wstring plain_launch_path(std::wstring_view final_path) {
  constexpr std::wstring_view VERBATIM = L"\\\\?\\";
  constexpr std::wstring_view VERBATIM_UNC = L"\\\\?\\UNC\\";
  std::wstring plain;
  if (final_path.starts_with(VERBATIM_UNC)) {
    plain = L"\\\\";
    plain += final_path.substr(VERBATIM_UNC.size());
  } else if (final_path.starts_with(VERBATIM) && final_path.size() >= VERBATIM.size() + 3 &&
             final_path[VERBATIM.size() + 1] == L':' && final_path[VERBATIM.size() + 2] == L'\\') {
    plain = final_path.substr(VERBATIM.size());
  } else {
    return std::wstring(final_path);  // a volume without a drive letter, or no \\?\ at all
  }
  // The plain form goes through Win32's path rules, which drop trailing dots and spaces and
  // turn device names into devices: only where they leave it as it is does it still name the
  // held file. Longer than MAX_PATH it would not load at all.
  if (plain.size() >= MAX_PATH || full_path_name(plain) != plain) {
    return std::wstring(final_path);
  }
  return plain;
}

// ---- ProgramFile -------------------------------------------------------------------------

struct ProgramFile::State {
  UniqueHandle file;
  std::string digest;  // of the content, once sha256() has run
};

ProgramFile::ProgramFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramFile::ProgramFile(ProgramFile&&) noexcept = default;
ProgramFile& ProgramFile::operator=(ProgramFile&&) noexcept = default;
ProgramFile::~ProgramFile() = default;

// The sharing mode keeps the file as it is on every path, so `from` changes nothing here.
Result<ProgramFile> ProgramFile::open(const OsString& path, LaunchFrom /*from*/) {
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

Result<std::string> ProgramFile::sha256(const std::stop_token& abandoned) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(state_->file.get(), start, nullptr, FILE_BEGIN)) {
    return last_os_error();
  }
  const HANDLE file = state_->file.get();
  const ReadPiece read = [file](std::span<char> buffer) -> Result<std::size_t> {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return last_os_error();
    }
    return got;
  };
  auto hashed = sha256_stream(read, abandoned);
  if (!hashed) {
    return std::move(hashed).error();
  }
  state_->digest = std::move(hashed->text);
  return state_->digest;
}

// ---- ProgramImage ------------------------------------------------------------------------

struct ProgramImage::State {
  UniqueHandle file;  // held, without write or delete sharing, until the launch has returned
  std::wstring final_path;
  std::string digest;
};

ProgramImage::ProgramImage(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramImage::ProgramImage(ProgramImage&&) noexcept = default;
ProgramImage& ProgramImage::operator=(ProgramImage&&) noexcept = default;
ProgramImage::~ProgramImage() = default;

const std::string& ProgramImage::sha256() const {
  return state_->digest;
}

bool ProgramImage::runs_own_file() const {
  return true;
}

const std::wstring& ProgramImageAccess::launch_path(const ProgramImage& image) {
  return image.state_->final_path;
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
  // The child's own module path then reads as it would after a start by hand.
  image->final_path = plain_launch_path(*path);
  image->digest = state_->digest;
  return ProgramImage(std::move(image));
}

}  // namespace tamber::platform
