// The relay's database layer: connections, procedure calls, column readers.
#pragma once
#include "relay/db/DbCalls.h"
#include "relay/db/DbConnect.h"
#include "relay/db/DbFields.h"
#include "relay/db/ServiceDatabase.h"
