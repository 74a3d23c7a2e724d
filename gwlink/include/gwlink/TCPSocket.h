// Thin wrapper over one blocking IPv4 TCP socket. Send and Receive move an
// exact number of bytes; a step that finds the socket not ready waits for it
// with a time-out in whole seconds. Results: 0 done, 5 time-out, -1 peer closed,
// otherwise the Windows Sockets error code. Stream sockets that it creates or
// accepts have TCP_NODELAY set: every write goes out at once. Exported by libgwlink.so;
// the relay service compiles the same class (common/TCPSocket.h).
#pragma once
#include <string>

#include "gwlink/Export.h"

class GWLINK_API TCPSocket {
 public:
  static constexpr unsigned int kInvalidSocket = 0xFFFFFFFFu;
  static constexpr int kTimeout = 5;
  static constexpr int kPeerClosed = -1;

  TCPSocket();
  explicit TCPSocket(unsigned int handle);
  TCPSocket(const TCPSocket& other);
  TCPSocket& operator=(const TCPSocket& other);
  ~TCPSocket();  // leaves the socket open: only Close ends it

  operator unsigned int() const { return m_hSocket; }

  int Cleanup();
  int Create(int type);
  int Close();
  int Bind(unsigned short port, const char* address);
  int Listen(int backlog);
  int Connect(const char* address, unsigned short port);
  int Accept(TCPSocket* accepted);
  int Send(const char* data, int length, int timeoutSeconds);
  int Receive(char* buffer, int length, int timeoutSeconds);

  unsigned int m_hSocket;
  std::string m_strPeerAddress;
};
