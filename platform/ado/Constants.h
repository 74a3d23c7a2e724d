// The ADO enumeration values the layer's callers use.
#pragma once

namespace platform::ado {

// A Recordset reports State as 1 when open and 0 when closed, the same numbers as these two
// values.
enum ObjectStateEnum : long { adStateClosed = 0, adStateOpen = 1 };
// adUseServer is the cursor location a new Connection starts with.
enum CursorLocationEnum : long { adUseNone = 1, adUseServer = 2, adUseClient = 3 };
// Execute takes adCmdText when no options are given.
enum CommandTypeEnum : long { adCmdUnspecified = -1, adCmdText = 1, adCmdStoredProc = 4, adCmdUnknown = 8 };
enum DataTypeEnum : long { adInteger = 3, adBSTR = 8 };
enum ParameterDirectionEnum : long { adParamUnknown = 0, adParamInput = 1 };
enum ConnectOptionEnum : long { adConnectUnspecified = -1 };

}  // namespace platform::ado
