// The process exists only to run as the TamberHelperService service: it hands the service
// table to the control manager and stays in that call for the life of the service.
#include <string>

#include "platform/standard_error.hpp"
#include "service/windows/control_manager.hpp"

int main() {
  const std::optional<tamber::service_host::DispatchError> error =
      tamber::service_host::run_dispatcher();
  if (!error) {
    return 0;
  }
  // Raw bytes: exactly one line ending in LF, whatever the stream's text mode would add.
  tamber::platform::write_standard_error("Error: " + error->debug_form() + "\n");
  return 1;
}
