// The ADO-like database layer over unixODBC: Connection, Command with its
// Parameters, Recordset with its Fields, the Variant and the ComError.
#pragma once
#include "platform/ado/ComError.h"
#include "platform/ado/Command.h"
#include "platform/ado/Connection.h"
#include "platform/ado/Constants.h"
#include "platform/ado/Error.h"
#include "platform/ado/Recordset.h"
#include "platform/ado/Variant.h"
