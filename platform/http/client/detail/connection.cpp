#include "platform/http/client/detail/connection.hpp"

#include <boost/asio/post.hpp>

#include "platform/core/text.hpp"
#include "platform/http/client/detail/url.hpp"
#include "platform/io/receive_stamp.hpp"

namespace platform::http::detail {

void ClientConnection::abort() {
  if (resolver != nullptr) resolver->cancel();
  closeSocket(socket);
}

void askReceiveStampsOnThisThread(ClientConnection& conn) {
  if (conn.stampsAsked || !receivesStampedOnThisThread()) return;
  askReceiveStamps(conn.socket.native_handle());
  conn.stampsAsked = true;
}

void watchCancel(const std::shared_ptr<ClientConnection>& conn) {
  // Only the weak pointer is captured, so that the callback of each of many
  // thousands of waiting streams stays small; the executor is asked for when
  // the signal fires, as long as the connection is still there.
  conn->watch = conn->cancel.onFire([weak = std::weak_ptr<ClientConnection>(conn)] {
    auto alive = weak.lock();
    if (!alive) return;
    boost::asio::post(alive->socket.get_executor(), [weak] {
      if (auto c = weak.lock()) {
        c->canceled = true;
        c->abort();
      }
    });
  });
}

Error socketError(std::string_view op, const ClientConnection& conn, const boost::system::error_code& ec) {
  std::string text = std::string(op) + " tcp ";
  boost::system::error_code localError;
  auto local = conn.socket.local_endpoint(localError);
  if (!localError) text += endpointText(local) + "->";
  return Error(text + endpointText(conn.peer) + ": " + std::string(op) + ": " + systemMessage(ec));
}

// System messages read "Connection refused".
std::string systemMessage(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = lower(text[0]);
  return text;
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

void closeSocket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace platform::http::detail
