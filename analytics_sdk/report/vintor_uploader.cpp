/*
 * Carries out one upload attempt over a blocking TCP socket whose operations give up once the
 * transport reports it is exiting. Wait limits come from GetTransportTimings, and the stopping
 * variants are chosen when the transport is not running.
 */
#include "analytics_sdk/report/vintor_uploader.h"

#include <cstdio>

#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/transport_mgr.h"
#include "platform/tcp/tcp_socket.h"

namespace Vintor {

bool TcpUploader::Upload(const std::string& host, int port, const std::string& body, std::string& response) {
  auto& transport = TransportMgr::GetInstance();
  const TransportTimings timings = GetTransportTimings();
  const bool running = transport.running();
  const auto connect_wait = running ? timings.connect_wait : timings.stopping_connect_wait;
  const auto receive_timeout = running ? timings.receive_timeout : timings.stopping_receive_timeout;

  platform::tcp::TcpSocket socket([&transport] { return transport.exiting(); });
  if (!socket.Connect(host, port, connect_wait)) return false;
  // An empty body is refused before anything is sent, even though the connection is already open.
  if (body.empty() || !socket.SendAll(body, connect_wait)) return false;
  // Half-closing tells the server the request is complete; the reply is then read until the server
  // closes its side.
  socket.ShutdownSend();
  int error = 0;
  if (!socket.ReceiveUntilClosed(response, receive_timeout, timings.max_reply_time, timings.max_reply_bytes,
                                 &error)) {
    std::printf("recv failed with error: %d\n", error);
    return false;
  }
  return true;
}

}  // namespace Vintor
