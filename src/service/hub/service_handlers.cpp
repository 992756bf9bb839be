// The product's wiring of the routes to the supervisor and the process-wide log.
#include "service/hub/log_ring.hpp"
#include "service/hub/route_table.hpp"
#include "service/hub/supervisor.hpp"

namespace tamber::hub {

Handlers service_handlers() {
  return Handlers{
      .start = [](StartParams params) { return start_process(std::move(params)); },
      .stop = [] { return stop_process(); },
      .logs = [] { return log_ring().text(); },
  };
}

}  // namespace tamber::hub
