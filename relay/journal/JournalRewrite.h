// Rewriting the journal file: the open records' lines read back for a
// compaction, and new content put in the file's place so that a kill or a
// power cut at any point leaves the old file or the new one whole. Called
// under the journal's lock: by Open before the flusher starts, and by a
// compaction on whichever thread's write or close asked for it.
#pragma once
#include <string>
#include <string_view>

#include "relay/journal/OpenRecords.h"

namespace relay::journal {

// Writes `content` to "<path>.tmp", syncs it, renames it over `path` and syncs
// the folder. The new file's descriptor (appending), or -1 with errno, the old
// file then untouched.
int WriteReplacement(const std::string& path, std::string_view content);
// The open records' lines, read from `fd` where `open` says they lie, in id
// order. False when one is not found there (after a failed write).
bool ReadOpenLines(int fd, OpenRecords& open, std::string& out);

}  // namespace relay::journal
