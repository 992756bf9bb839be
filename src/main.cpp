// The process exists only to run as the TamberHelperService service: it hands the service
// table to the control manager and stays in that call for the life of the service.
#include <cstdio>
#include <string>

#include "service/windows/control_manager.hpp"

int main() {
  const std::optional<tamber::service::DispatchError> error = tamber::service::run_dispatcher();
  if (!error) {
    return 0;
  }
  const std::string line = "Error: " + error->debug_form() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}
