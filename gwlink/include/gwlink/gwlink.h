// Everything libgwlink.so offers: records, codec, client, server and helpers.
#pragma once
#include "gwlink/Cmpp.h"
#include "gwlink/CmppClient.h"
#include "gwlink/CmppDefs.h"
#include "gwlink/CmppServer.h"
#include "gwlink/Helpers.h"
#include "gwlink/MD5.h"
#include "gwlink/TCPSocket.h"
