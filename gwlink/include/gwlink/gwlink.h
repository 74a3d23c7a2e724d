// Everything libgwlink.so offers: records, codec, client, server and helpers.
#pragma once
#include "common/MD5.h"
#include "common/TCPSocket.h"
#include "gwlink/Cmpp.h"
#include "gwlink/CmppClient.h"
#include "gwlink/CmppDefs.h"
#include "gwlink/CmppServer.h"
#include "gwlink/Helpers.h"
