// The waker on Windows: a TCP connection with itself over the loopback interface. Winsock waits
// on sockets only, so a wake has to arrive as data on one.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net/conn.h"
#include "platform/net/waker.h"

namespace vorn::platform::net {

namespace {

void closeIfOpen(SOCKET s) {
  if (s != INVALID_SOCKET) ::closesocket(s);
}

}  // namespace

Waker::Waker() {
  StartWinsock();
  SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  SOCKET writer = INVALID_SOCKET, reader = INVALID_SOCKET;
  // Only this process may take the other end: the listening socket is exclusive, lives for the
  // one accept, and the accepted peer must be the socket just connected.
  BOOL on = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ::listen(listener, 1) == 0) {
    writer = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (writer != INVALID_SOCKET && ::connect(writer, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      sockaddr_in peer{}, mine{};
      int peerLen = sizeof peer, mineLen = sizeof mine;
      reader = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
      if (reader != INVALID_SOCKET &&
          (::getsockname(writer, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0 ||
           mine.sin_port != peer.sin_port || mine.sin_addr.s_addr != peer.sin_addr.s_addr)) {
        ::closesocket(reader);
        reader = INVALID_SOCKET;
      }
    }
  }
  ::closesocket(listener);
  if (reader == INVALID_SOCKET) {
    closeIfOpen(writer);
    return;
  }
  u_long nb = 1;
  ::ioctlsocket(reader, FIONBIO, &nb);
  ::ioctlsocket(writer, FIONBIO, &nb);
  BOOL noDelay = TRUE;
  ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  read_ = static_cast<NativeSocket>(reader);
  write_ = static_cast<NativeSocket>(writer);
}

Waker::~Waker() {
  if (read_ != kNone) ::closesocket(static_cast<SOCKET>(read_));
  if (write_ != kNone) ::closesocket(static_cast<SOCKET>(write_));
}

void Waker::Signal() {
  if (write_ == kNone) return;
  // A full buffer means a wake is already pending: the byte may be dropped.
  char c = 1;
  (void)::send(static_cast<SOCKET>(write_), &c, 1, 0);
}

void Waker::Drain() {
  if (read_ == kNone) return;
  char buf[64];
  while (::recv(static_cast<SOCKET>(read_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace vorn::platform::net
