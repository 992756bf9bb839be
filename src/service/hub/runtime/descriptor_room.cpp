#include "service/hub/runtime/descriptor_room.hpp"

#include <optional>
#include <string>

#include "platform/socket.hpp"

namespace tamber::runtime {

Result<void> check_descriptor_room(std::size_t still_to_open) {
  const std::optional<platform::DescriptorTable> table = platform::descriptor_table();
  if (!table) {
    return {};
  }
  const std::size_t needed = table->in_use + still_to_open + DESCRIPTOR_RESERVE + MIN_CONNECTIONS;
  if (table->limit >= needed) {
    return {};
  }
  std::string counts = std::to_string(table->in_use) + " in use by the service, ";
  if (still_to_open > 0) {
    counts += std::to_string(still_to_open) + " for its event loops and listener, ";
  }
  return Error("the limit on open descriptors is " + std::to_string(table->limit) +
               ", too low to serve: at least " + std::to_string(needed) + " are needed (" + counts +
               std::to_string(DESCRIPTOR_RESERVE) + " kept for starting programs, " +
               std::to_string(MIN_CONNECTIONS) +
               " for connections); raise it (ulimit -n, or LimitNOFILE= in a systemd unit)");
}

}  // namespace tamber::runtime
