// The job object by whose name a restarted service finds the child an earlier instance left
// running (see process_win.cpp). spawn and take_back_child use the service's own name; the
// forms here take another one, so that tests never meet a running service's child.
#pragma once

#include <optional>
#include <string>

#include "platform/process.hpp"

namespace tamber::platform {

// Global, so that every session sees the same object; a service runs in session 0 anyway.
inline constexpr wchar_t CHILD_JOB_NAME[] = L"Global\\TamberHelperService-child";

// spawn, with the child in the job named `job_name`: a new one that SYSTEM and Administrators
// alone may use, or the one of that name already there when it is ours. When the name cannot
// be had (someone else's object holds it, or the caller may not create global names), the
// child goes into an unnamed job of its own instead, and a restart cannot find it.
Result<SpawnedChild> spawn_in_job(const std::wstring& job_name, const ProgramImage& image,
                                  const OsString& program_path, const OsString& arg);

// take_back_child, from the job named `job_name`.
Result<std::optional<LeftChild>> take_back_child_from(const std::wstring& job_name);

}  // namespace tamber::platform
