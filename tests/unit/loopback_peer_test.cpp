// The Linux lookup of who holds the other end of a loopback connection: made here, between
// two sockets of this very process, it finds this process's user and process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "platform/loopback_peer.hpp"

namespace tamber::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(LoopbackPeer, FindsTheUserAndProcessHoldingTheClientsEnd) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  const Requester found = loopback_peer(server.local_endpoint(), server.remote_endpoint());
  ASSERT_TRUE(found.uid.has_value());
  EXPECT_EQ(*found.uid, ::geteuid());
  ASSERT_TRUE(found.pid.has_value());
  EXPECT_EQ(*found.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(found.program, std::filesystem::read_symlink("/proc/self/exe").string());

  // Seen from the other end, it is the listener's socket: this process again.
  const Requester server_side = loopback_peer(client.local_endpoint(), client.remote_endpoint());
  EXPECT_EQ(server_side.pid, found.pid);
}

TEST(LoopbackPeer, TellsNothingOfAConnectionThatIsNotThere) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  const tcp::endpoint local = server.local_endpoint();
  const tcp::endpoint remote = server.remote_endpoint();
  // A port nobody uses on the client's side: no such socket.
  const tcp::endpoint elsewhere(remote.address(), static_cast<unsigned short>(remote.port() ^ 1));
  const Requester none = loopback_peer(local, elsewhere);
  EXPECT_FALSE(none.uid.has_value());
  EXPECT_FALSE(none.pid.has_value());
  EXPECT_EQ(platform::describe(none), "an unknown requester");
}

}  // namespace
}  // namespace tamber::platform
