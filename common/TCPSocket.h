// The socket wrapper shared by the relay service and libgwlink.so. Its one
// declaration is the library's public header, so the installed library and
// the relay compile the same class.
#pragma once
#include "gwlink/TCPSocket.h"
