#include "relay/journal/JournalScan.h"

#include <algorithm>
#include <string>

namespace relay::journal {

Scan ScanText(std::string_view text, std::string_view bootId) {
  Scan scan;
  Journal::Found& found = scan.found;
  const bool checked = IsChecked(text);
  found.unchecked = !checked && !text.empty();
  char lastKind = 0;         // of the last line that passed
  std::string_view bootHex;  // the boot the file was written in
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
    const std::string_view line = text.substr(pos, nl - pos);
    if (pos == 0 && checked && text.substr(0, Journal::kHeader.size()) == Journal::kHeader) continue;
    Line l;
    if (!ParseLine(line, checked, l)) {
      ++found.damaged;
      continue;
    }
    scan.nextId = std::max<uint64_t>(scan.nextId, l.id + 1);
    lastKind = l.kind;
    if (l.kind == kClose)
      scan.open.erase(l.id);
    else if (l.kind == kBoot)
      bootHex = l.hex;
    else if (l.kind != kEnd)
      scan.open[l.id] = l;
  }
  if (pos < text.size()) found.cut = 1;
  std::string bootHexNow;
  AppendHex(bootHexNow, bootId);
  // A run that ended cleanly wrote its end last; one killed in this boot left
  // every line it wrote in the kernel's keeping. Otherwise (a power cut, a
  // crash of the machine) the last lines may be gone without a trace.
  found.tailKept = text.empty() || (lastKind == kEnd && !found.cut) || (!bootId.empty() && bootHex == bootHexNow);
  return scan;
}

}  // namespace relay::journal
