// statusdump: prints the relay service's status block, one "name value" per line.
//   statusdump [name]   (default: the service's own block)
#include <cstdio>

#include "relay/status/ServiceStatusBlock.h"

// Opens the status block through StatusBlockReader, prints its start time and then one labelled
// counter per row of the table below; the exit status is 1 when opening fails and 0 otherwise.
int main(int argc, char** argv) {
  relay::StatusBlockReader reader;
  // With an argument, the block of that name is opened, otherwise the reader's default one; any
  // nonzero result counts as failure and is printed as the error number.
  int rc = argc > 1 ? reader.Open(argv[1]) : reader.Open();
  if (rc != 0) {
    std::fprintf(stderr, "statusdump: the status block cannot be opened (error %d)\n", rc);
    return 1;
  }
  // Each row pairs a printed label with the offset handed to Read, and the rows print in the order
  // listed here.
  struct Row {
    const char* name;
    uint32_t offset;
  } rows[] = {
      {"MO received", relay::kStatMOReceived},        {"MO stored", relay::kStatMOStored},
      {"MT rows marked", relay::kStatMTMarked},       {"submits sent", relay::kStatSubmitSent},
      {"submits not sent", relay::kStatSubmitNotSent}, {"responses OK", relay::kStatResponseOK},
      {"responses failed", relay::kStatResponseFailed}, {"outcomes stored", relay::kStatSubmitOutcomeStored},
      {"reports received", relay::kStatReportReceived}, {"reports stored", relay::kStatReportStored},
      {"query connection", relay::kStatQueryConnection}, {"MT connection", relay::kStatMTConnection},
      {"MO connection", relay::kStatMOConnection},     {"SR connection", relay::kStatSRConnection},
      {"gateway", relay::kStatGateway},                {"reports delivered", relay::kStatReportDelivered},
      {"reports not delivered", relay::kStatReportNotDelivered}, {"MO forwarded", relay::kStatMOForwarded},
      {"MO forwarding failed", relay::kStatMOForwardFailed}, {"journal", relay::kStatJournal},
  };
  std::printf("%-24s %lld\n", "start time", static_cast<long long>(reader.StartTime()));
  for (const Row& r : rows) std::printf("%-24s %u\n", r.name, reader.Read(r.offset));
  return 0;
}
