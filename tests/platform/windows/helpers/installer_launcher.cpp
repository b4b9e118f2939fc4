// Runs the install step's start of an installer from inside a job object that lets its
// children leave, as a shell started by a job-using launcher would:
//   installer_launcher <root> <downloaded installer>
// Prints "in_job=1" once it is in the job, then "started" or the error, and ends with 0, or
// 1 when the installer could not start, 3 when the job could not be set up.
#include <windows.h>

#include <cstdio>

#include "platform/windows/install_win.h"
#include "platform/windows/win_text.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: installer_launcher <root> <downloaded installer>\n");
    return 2;
  }
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job == nullptr || !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
    std::fprintf(stderr, "job: error %lu\n", ::GetLastError());
    return 3;
  }
  BOOL in_job = FALSE;
  ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job);
  std::printf("in_job=%d\n", in_job ? 1 : 0);
  auto started = nestora::platform::win::start_installer(argv[1], argv[2]);
  if (!started) {
    std::printf("%s\n", started.error_text().c_str());
    return 1;
  }
  std::printf("started\n");
  return 0;
}
