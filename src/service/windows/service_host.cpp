#include "service/windows/service_host.hpp"

#include <cstdio>

#include "platform/command_line.hpp"
#include "platform/exit.hpp"
#include "platform/process.hpp"
#include "platform/standard_error.hpp"
#include "service/hub/handlers/service_handlers.hpp"
#include "service/hub/runtime/runtime.hpp"
#include "service/hub/supervisor/supervisor.hpp"
#include "service/windows/auth_token_file.hpp"
#include "service/windows/control_manager.hpp"

namespace tamber::service_host {
namespace {

// The operating-system error somewhere in the chain, for the exit code of a failed service.
std::uint32_t os_code_of(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->os_code()) {
      return static_cast<std::uint32_t>(*e->os_code());
    }
  }
  return 1;
}

// What the service keeps for the whole process: the log, the child's slot and the one
// supervisor over them, made here on first use and passed down to what serves the routes.
// Never destroyed: a child's capture thread is detached and may still append to the log
// while the process exits.
struct ProcessState {
  supervisor::LogRing log;
  supervisor::ChildSlot slot;
  supervisor::Supervisor supervisor{log, slot};
};

supervisor::Supervisor& process_supervisor() {
  static ProcessState* const state = new ProcessState();
  return state->supervisor;
}

// The child an earlier instance left running becomes this one's, before any request can ask
// for a start or a stop. Failing that, the service serves all the same, as if there were none.
void take_back_left_child(supervisor::Supervisor& supervisor) {
  Result<std::optional<platform::LeftChild>> left = platform::take_back_child();
  if (!left) {
    platform::write_standard_error(
        "<4>TamberHelperService could not take back the program an earlier instance left "
        "running: " +
        left.error().describe() + "\n");
    return;
  }
  if (left.value()) {
    supervisor.take_back(std::move(*left.value()));
  }
}

// Registers with the control manager, reports running, then serves until the process ends.
boost::asio::awaitable<void> run_service(control_api::AuthToken token, runtime::Runtime& runtime) {
  Result<StatusHandle> handle = register_control_handler();
  if (!handle) {
    co_return;
  }
  if (!report_running(handle.value())) {
    co_return;
  }
  const StatusHandle& status = handle.value();
  // The child left running is taken back once this instance holds the port, before the
  // first connection is taken: an instance that cannot serve never takes it from one that does.
  supervisor::Supervisor& supervisor = process_supervisor();
  std::optional<handlers::ServeError> failed =
      co_await handlers::run_server(std::move(token), supervisor, runtime, [&status, &supervisor] {
        take_back_left_child(supervisor);
        report_listening(status);
      });
  if (failed) {
    // Without its port, or room for connections, the service can do nothing: say so to the
    // control manager, whose recovery settings can then act, instead of claiming to run.
    const bool port = failed->failure == handlers::ServeFailure::cannot_listen;
    report_stopped(status, os_code_of(failed->error), port, failed->error.describe());
    platform::exit_process(startup_exit_code(port ? StartupFailure::cannot_listen
                                                  : StartupFailure::too_few_descriptors));
  }
}

}  // namespace

ControlAnswer answer_control(std::uint32_t control_code) {
  // Any 32-bit value may arrive; the cast names the ones we know and keeps the rest.
  switch (static_cast<ControlCode>(control_code)) {
    case ControlCode::stop:
      return ControlAnswer::exit_process;
    case ControlCode::interrogate:
      return ControlAnswer::no_error;
    default:
      return ControlAnswer::not_implemented;
  }
}

std::uint32_t handle_control(std::uint32_t control_code) {
  switch (answer_control(control_code)) {
    case ControlAnswer::exit_process:
      platform::exit_process(0);
    case ControlAnswer::no_error:
      return static_cast<std::uint32_t>(ControlResult::no_error);
    case ControlAnswer::not_implemented:
      break;
  }
  return static_cast<std::uint32_t>(ControlResult::call_not_implemented);
}

std::optional<StartupError> run_service_main(
    const std::vector<platform::OsString>& service_arguments) {
  Result<control_api::AuthToken> token = load_auth_token(service_arguments);
  if (!token) {
    token = load_auth_token(platform::process_command_line());
    if (!token) {
      return StartupError{StartupFailure::no_token, std::move(token).error()};
    }
  }
  Result<std::unique_ptr<runtime::Runtime>> runtime = runtime::Runtime::start();
  if (!runtime) {
    return StartupError{StartupFailure::no_runtime, std::move(runtime).error()};
  }
  runtime::Runtime& rt = *runtime.value();
  rt.block_on(run_service(std::move(token).value(), rt));
  // The runtime shuts down here, dropping what is left of its tasks.
  return std::nullopt;
}

}  // namespace tamber::service_host
