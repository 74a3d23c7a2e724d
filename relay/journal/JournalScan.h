// What a journal file's text holds when it is opened: the records still open,
// the id to go on from, and whether the file is whole and its tail kept
// (Journal::Found), which decides whether a record missing from it proves an
// MT row never sent. Called once by Journal::Open, before the flusher starts
// or any other thread sees the journal.
#pragma once
#include <cstdint>
#include <map>
#include <string_view>

#include "relay/journal/Journal.h"
#include "relay/journal/JournalLine.h"

namespace relay::journal {

struct Scan {
  Journal::Found found;               // keptAside is left to the caller
  std::map<uint64_t, Line> open;      // by id; the lines' hex points into the text
  uint64_t nextId = 1;                // above every id the text names
};

// `bootId` is this boot's ("" when unknown: then no file counts as this boot's).
Scan ScanText(std::string_view text, std::string_view bootId);

}  // namespace relay::journal
